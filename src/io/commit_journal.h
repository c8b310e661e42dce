// The commit journal
//
// The renames that replace a set of earlier outputs cannot all happen at
// once, so the commit writes down what it is about to do, in a journal file
// beside the outputs, synced before the first rename:
//   talveron commit 2
//   R <temporary> <final> <link to the earlier file, or - if none, ! if none could be made>
//   D <final> <link>             (an earlier side file this run does not write)
//   end
// The journal appears whole or not at all (written as .NAME.journal, synced,
// renamed to .NAME.commit).  Before the first rename each earlier output is
// kept under a second hidden name (a hard link, .FINAL.old-XXXXXX).  If the
// process dies during the renames (a kill, a crash, a power cut), the next
// run on the same set finds the journal and finishes the renames: every
// temporary is complete and synced.  If a rename fails (a folder appeared
// under a final name), the journal is renamed .NAME.rollback and every step
// done is undone from the links; a run that dies during that is undone by
// the next run the same way.  A file of the set's folder is named by its
// name in it; an output in another folder (the command line's source map or
// relief) by its absolute path, its temporary and link beside it.  Each word
// is written with its white space, control characters and '%' as %XX
// (version 1, which had no such names, is still read).
#ifndef TALVERON_COMMIT_JOURNAL_H
#define TALVERON_COMMIT_JOURNAL_H

#include <cstddef>
#include <string>
#include <vector>

// One line of the journal.
struct Step {
    bool remove = false;  // D: an earlier side file removed
    std::string temp, final_name, backup;  // backup: "-" none existed, "!" none could be made
};

// Whether `name` exists in the folder (a link is not followed).
bool exists_at(int dir_fd, const std::string& name);

// The journal of `steps`, and its steps back; false when it is not a whole
// one.
std::string journal_text(const std::vector<Step>& steps);
bool parse_journal(const std::string& text, std::vector<Step>& steps);

// A small regular file of the folder read whole (a journal found by a later
// run); false when there is none.
bool read_at(int dir_fd, const std::string& name, std::string& text);
// `text` written to a new file of the folder and synced; false, with errno,
// when it could not be.
bool write_synced_at(int dir_fd, const std::string& name, const std::string& text);

// Steps 0 .. done - 1 undone (in reverse), and every step's temporary and
// link removed.  For a journal found by a later run, `done` is the number of
// steps: whether a step was done is told by its temporary being gone.
void undo_steps(int dir_fd, const std::vector<Step>& steps, std::size_t done);
// The steps a later run finds done or not, finished; false (errno set) when
// one cannot be.
bool redo_steps(int dir_fd, const std::vector<Step>& steps);
// The links that kept the earlier files removed.
void drop_links(int dir_fd, const std::vector<Step>& steps);

#endif
