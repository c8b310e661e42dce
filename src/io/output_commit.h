// The commit of an output set, piece by piece: every output flushed,
// synced and closed; the steps that move the outputs to their names and
// remove the earlier files the run did not write; the earlier files kept
// under second names; the journal written and put in place
// (commit_journal.h); the steps taken, or undone on a failure; and the
// renames made durable before the journal and the links go.
#ifndef TALVERON_OUTPUT_COMMIT_H
#define TALVERON_OUTPUT_COMMIT_H

#include <functional>
#include <string>
#include <vector>

#include "commit_journal.h"

struct OutputFile;

// Flushes, syncs and closes every output (one closed by another writer is
// synced by name).  A Refusal naming the first that fails.
void close_for_commit(const std::vector<OutputFile*>& outputs);

// Outputs named one by one, without a set: each moved into place in turn.
// A Refusal naming the first that cannot be moved.
void move_one_by_one(const std::vector<OutputFile*>& outputs);

// The name of a step's file as messages give it: the set's folder before
// a name in it, an absolute path as it is.
using ShownName = std::function<std::string(const std::string&)>;

// The steps of the commit of the set `name` in its folder: every output
// to its name, then every earlier file of the set (`name` + one of
// `suffixes`) that this run did not write removed, so that nothing beside
// the outputs describes another run's.  An output outside the set's folder
// is named by its absolute path.  `renamed` gets the outputs the steps move.
std::vector<Step> commit_steps(int dir_fd, const std::string& name, const std::vector<std::string>& suffixes,
                               const std::vector<OutputFile*>& outputs, std::vector<OutputFile*>& renamed);

// Every earlier file a step replaces or removes kept under a second name
// (a hard link) until the set is whole, written into the step.  A Refusal
// when a folder has a final name.
void keep_earlier_files(int dir_fd, std::vector<Step>& steps, const ShownName& shown);

// The journal's names beside the set: written as .NAME.journal, put in
// place as .NAME.commit, renamed .NAME.rollback while it is undone.
struct JournalNames {
    explicit JournalNames(const std::string& name);
    std::string journal, commit, rollback;
};

// The journal of `steps` written and synced.  A Refusal naming the set
// (`shown_set`) when it cannot be, with the links dropped.
void write_journal(int dir_fd, const JournalNames& names, const std::vector<Step>& steps, const std::string& shown_set);
// The journal put in place: from here on it finishes the commit whatever
// happens to this process.  A Refusal as write_journal's.
void put_journal_in_place(int dir_fd, const JournalNames& names, const std::vector<Step>& steps,
                          const std::string& shown_set);

// The steps taken in order.  When one fails, those done are undone from
// the links and the journal goes: the message of the failure (naming the
// file), or "" when every step was taken.
std::string take_steps(int dir_fd, const JournalNames& names, const std::vector<Step>& steps, const ShownName& shown);

// The renames made durable (every output's folder and the set's synced),
// then the journal and the links removed and the outputs' folders closed.
void finish_commit(int dir_fd, const JournalNames& names, const std::vector<Step>& steps,
                   const std::vector<OutputFile*>& outputs);

// Calls the test hook of output_set_commit_hook, if any.
void commit_step_done(int steps_done);

#endif
