// The outputs of a run, written under temporary names in their final folder
// and moved to their real names only by commit(), once every one of them is
// complete and flushed; a run that stops early removes its temporary files
// and leaves any earlier results untouched.
#ifndef TALVERON_OUTPUT_SET_H
#define TALVERON_OUTPUT_SET_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// One output of the run.  It is created under a temporary name (a hidden
// ".NAME.tmp-XXXXXX" beside its final name) and written there; commit()
// moves it into place.
struct OutputFile {
    std::string path;       // final name on disk
    std::string temp_path;  // where it is written until commit(); empty once gone
    std::string shown;      // the name the dialogue shows
    std::FILE* fp = nullptr;
    // Written through its temporary path by another library (GDAL), whose
    // stream is not ours: commit() syncs it by name.
    bool written_elsewhere = false;
    // The first error of a flush that had no caller to report it to
    // (start_writeback): the buffer it could not write is gone, so the
    // commit must not take a later, empty flush for success.
    int write_error = 0;

    // Writes the bytes or throws a Refusal naming the file.
    void write(const void* data, std::size_t size);
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The file is complete: its bytes start on their way to the disk now,
    // while the run goes on, and the sync of commit() waits for less.  A
    // failure here shows there.
    void start_writeback();
    // The file was moved into place, or removed: its temporary name and its
    // place in the signal handler's table go.
    void forget_temporary();

    // The folder (open, for the renames and removals; its absolute path, for
    // a journal kept in another folder) and the two names in it.
    int dir_fd = -1;
    std::string dir_path;
    std::string temp_name, final_name;
    int slot = -1;  // entry in the list that the signal handler removes
};

class OutputSet {
public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();  // discards uncommitted outputs

    // The six outputs: the 1-, 2- and 4-byte rasters NAME_m1.raw,
    // NAME_m2.raw, NAME_m4.raw, then their descriptors NAME_m1.txt,
    // NAME_m2.txt, NAME_m4.txt.
    OutputFile m1_raster, m2_raster, m4_raster;
    OutputFile m1_descriptor, m2_descriptor, m4_descriptor;

    // Takes the set of outputs named `base` (a path without suffix) for
    // this run: waits while another run holds it (an advisory lock on a
    // hidden .NAME.lock beside it, from here to the commit or the discard),
    // then finishes or undoes the commit of a run that died during one, and
    // removes the temporaries left by killed runs.  False, with errno, when
    // the folder or the lock cannot be had.
    //
    // `set_suffixes` are the names of the set's files after `base` (by
    // default the dialogue's sixteen); an earlier file of one of these names
    // that this run does not write goes with the commit.  `also` are further
    // outputs of the run outside that set (the command line's source map and
    // relief, in any folder): each is locked as well (its own hidden
    // .NAME.lock beside it), the temporaries of killed runs beside it are
    // removed, and the journal moves it with the set.  Every lock is taken in
    // one order, so that two runs sharing files never wait for each other.
    bool claim(const std::string& base);
    bool claim(const std::string& base, const std::vector<std::string>& set_suffixes,
               const std::vector<std::string>& also);

    // Creates an output under a temporary name beside `path`.  False, with
    // errno telling why, when it cannot be created there, or when `path`
    // itself could not be replaced (a folder, or a file without write
    // permission).
    bool create(OutputFile& file, const std::string& path, const std::string& shown);

    // The outputs' path without "_m4.raw": files beside them are named
    // from it.
    std::string base() const;

    // An optional file beside the outputs, committed with them.  When it
    // cannot be created (a name too long for the file system, say) a warning
    // naming `what` and the path is written and null returned: the run goes
    // on without it.  A failing write to it still ends the run.
    OutputFile* add_optional(const std::string& path, const std::string& what);
    // A further output that the run cannot do without, committed with the
    // others.  Null, with errno telling why, when it cannot be created.
    OutputFile* add_required(const std::string& path);
    // Closes the stream of `file` and leaves its temporary file to another
    // writer (GDAL), which writes it at file.temp_path; commit() then syncs
    // and moves it like the others.
    static void write_elsewhere(OutputFile& file);
    // Whether an optional file of that path is part of the set.
    bool has_optional(const std::string& path) const;
    // A file that another writer (GDAL) made beside `file`'s temporary, named
    // after it with `suffix` (GDAL's ".aux.xml"): taken into the set, to be
    // committed as `file`'s final name with `suffix`.  Null when there is no
    // such file.
    OutputFile* adopt_side_file(const OutputFile& file, const std::string& suffix);

    // Flushes, syncs and closes every output, then moves each to its name
    // and removes the earlier files of the set that this run did not write
    // (a .prj from another input, a header that could not be written),
    // under the journal described in commit_journal.h: the set on disk is
    // the earlier one or the new one, even if the process dies on the way.
    // Throws a Refusal naming the file that fails, with the earlier set put
    // back.  Outputs created without claim() (files named one by one, in
    // any folders) are moved in turn, without lock or journal.  Signals
    // arriving during the renames take effect once they are done.
    void commit();
    // Closes and removes every uncommitted output, and lets the set go.
    void discard();

    // The suffixes of every file a run writes beside NAME.
    static const std::vector<std::string>& suffixes();

private:
    void recover();
    void unlock();
    // The set as messages name it: BASE_* for the dialogue's sixteen files,
    // else BASE.
    std::string shown_set() const;
    int lock_slot_ = -1;
    std::string base_, name_;
    std::vector<std::string> suffixes_;
    int dir_fd_ = -1;   // the set's folder
    int lock_fd_ = -1;  // the set's lock, held from claim() to the commit or the discard
    // The locks of the outputs outside the set: folder, lock name, descriptor.
    struct HeldLock {
        int dir_fd = -1;
        std::string name;
        int fd = -1;
        int slot = -1;
        std::string final_name;  // the output it guards
    };
    std::vector<HeldLock> also_locks_;

    std::vector<OutputFile*> all_outputs();
    static void discard_one(OutputFile& file);
    // Further files written beside the outputs, committed with them.
    std::vector<std::unique_ptr<OutputFile>> extras_;
};

// Test hook: called after each step of a commit's renames with the number
// of steps done (null: none).
void output_set_commit_hook(void (*after_step)(int steps_done));

#endif
