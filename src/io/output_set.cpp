/*
 * Each output is written to a hidden temporary in its final folder, and its real name is touched
 * only at commit. The usual course is claim(), which takes the locks and clears up after an
 * earlier run, then create() or the add functions, then the writes, then commit() or discard().
 * Every OutputFile owns its stream, a folder descriptor and a slot in the signal handler's table,
 * while the set owns the locks. Without claim(), dir_fd_ stays -1 and commit() moves the files one
 * at a time.
 */
#include "output_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "hidden_names.h"
#include "messages.h"
#include "output_commit.h"
#include "output_lock.h"
#include "signal_cleanup.h"

// The early return matters for callers such as the PNG writer, whose last chunk passes a null
// pointer with size 0. Success means only that stdio took the bytes: a full disk may show later,
// at a flush.
void OutputFile::write(const void* data, std::size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, fp) != size) {
        throw Refusal("cannot write the output " + path + ": " + error_text() + "; no earlier output was replaced");
    }
}

void OutputFile::start_writeback() {
    if (fp == nullptr) return;
    if (std::fflush(fp) != 0) {
        // Only the first error is kept, and EIO stands in if errno is 0, since a zero here would
        // read as success.
        if (write_error == 0) write_error = errno != 0 ? errno : EIO;  // commit() reports it
        return;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // Offset 0 with length 0 covers the file to its end. The call only starts the writing, so its
    // result is ignored.
    sync_file_range(fileno(fp), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void OutputFile::print(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vfprintf(fp, fmt, args);
    va_end(args);
    if (n < 0) {
        throw Refusal("cannot write the output " + path + ": " + error_text() + "; no earlier output was replaced");
    }
}

OutputSet::~OutputSet() { discard(); }

// discard() also comes here for outputs that were never created, so slot may be -1. Clearing
// temp_name is what keeps a later discard_one() from unlinking that name again.
void OutputFile::forget_temporary() {
    release_temp_slot(slot);
    slot = -1;
    temp_name.clear();
    temp_path.clear();
}

// The list includes outputs that were never created, so its users must cope with a null fp and an
// empty temp_name.
std::vector<OutputFile*> OutputSet::all_outputs() {
    std::vector<OutputFile*> v{&m1_raster, &m2_raster, &m4_raster, &m1_descriptor, &m2_descriptor, &m4_descriptor};
    for (auto& e : extras_) v.push_back(e.get());
    return v;
}

// On false, the file may be half set up: after a failed fdopen() it still holds its temporary and
// its folder descriptor, which discard_one() gives back. Callers read errno, so it is saved across
// any cleanup.
bool OutputSet::create(OutputFile& file, const std::string& path, const std::string& shown) {
    install_cleanup_handlers();
    file.path = path;
    file.shown = shown;
    const auto slash = path.find_last_of('/');
    // The slash stays with the folder: "out/a_m4.raw" gives "out/" and "a_m4.raw", while a bare
    // "a_m4.raw" gives "." and itself.
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    file.final_name = slash == std::string::npos ? path : path.substr(slash + 1);

    // A plain create would fail on a folder or a write-protected file of
    // that name; so does this one, rather than failing at the rename or
    // replacing a file that its owner protected.
    struct stat st {};
    bool existed = false;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) return false;
        existed = S_ISREG(st.st_mode);
    } else if (errno != ENOENT) {
        // ENOENT is the ordinary case of a new output; any other error, such as a folder that may
        // not be searched, goes to the caller.
        return false;
    }

    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    std::error_code ec;
    // Normalising can leave a slash at the end, as in "/data/out/", which the loop strips; its
    // size test keeps the root "/" whole.
    file.dir_path = std::filesystem::absolute(std::filesystem::path(dir), ec).lexically_normal().string();
    while (file.dir_path.size() > 1 && file.dir_path.back() == '/') file.dir_path.pop_back();

    int fd = -1;
    int err = 0;
    {
        BlockSignals hold;  // the file is never on disk without being in the table
        const int slot = reserve_temp_slot();
        // O_EXCL makes openat() fail with EEXIST if the random name is taken, and only that error
        // is worth another name. The slot is renamed before each try so that it matches the file
        // about to be made.
        for (int attempt = 0; attempt < 100; ++attempt) {
            file.temp_name = temp_name_for(file.final_name, next_random());
            if (slot >= 0) name_temp_slot(slot, dir_fd, file.temp_name);
            fd = openat(dir_fd, file.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) break;
        }
        // Taken before the slot calls and the end of the signal block, which could change errno.
        err = errno;
        if (fd >= 0) {
            // Armed only once openat() has succeeded, because after EEXIST the name belongs to
            // some other file.
            if (slot >= 0) arm_temp_slot(slot);
            file.slot = slot;
        } else {
            release_temp_slot(slot);
        }
    }
    if (fd < 0) {
        close(dir_fd);
        file.temp_name.clear();
        errno = err;
        return false;
    }
    // The replacement keeps the permissions of the file it replaces, but
    // never its setuid, setgid or sticky bit: a result is not a program.
    if (existed) fchmod(fd, st.st_mode & 0777);
    // From here the OutputFile owns the descriptor, so the failure path below closes fd but not
    // dir_fd.
    file.dir_fd = dir_fd;
    file.temp_path = (slash == std::string::npos ? std::string() : dir) + file.temp_name;
    file.fp = fdopen(fd, "wb");
    if (file.fp == nullptr) {
        err = errno;
        close(fd);
        errno = err;
        return false;  // the caller's discard() removes the file
    }
    return true;
}

// Before a claim the base comes from the 4-byte raster, which must have been given its path:
// "out/a_m4.raw" has 12 characters, and dropping 7 leaves "out/a".
std::string OutputSet::base() const {
    if (!base_.empty()) return base_;
    std::string b = m4_raster.path;
    if (b.size() >= 7) b.resize(b.size() - 7);  // drop "_m4.raw"
    return b;
}

OutputFile* OutputSet::add_optional(const std::string& path, const std::string& what) {
    OutputFile* f = add_required(path);
    if (f == nullptr) {
        const int err = errno;
        warn("cannot create " + (what.empty() ? std::string() : what + " ") + path + " (" + error_text(err) +
             "): skipped");
    }
    return f;
}

// The entry is added before create() and taken out again on failure. Entries are held by pointer,
// so the returned address stays valid while extras_ grows.
OutputFile* OutputSet::add_required(const std::string& path) {
    extras_.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras_.back().get();
    if (!create(*f, path, path)) {
        const int err = errno;
        discard_one(*f);
        extras_.pop_back();
        errno = err;
        return nullptr;
    }
    return f;
}

// After this fp is null: write() and print() must not be called on the file, and start_writeback()
// returns at once.
void OutputSet::write_elsewhere(OutputFile& file) {
    if (file.fp != nullptr) std::fclose(file.fp);
    file.fp = nullptr;
    file.written_elsewhere = true;
}

// Must run while `file` still has its temporary, so before the commit. For a final name "a.tif",
// the side file ".a.tif.tmp-XXXXXX.aux.xml" becomes "a.tif.aux.xml". A symbolic link of that name
// is not adopted.
OutputFile* OutputSet::adopt_side_file(const OutputFile& file, const std::string& suffix) {
    if (file.temp_name.empty() || file.dir_fd < 0) return nullptr;
    const std::string temp = file.temp_name + suffix;
    struct stat st {};
    if (fstatat(file.dir_fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // A descriptor of its own, because discard_one() closes dir_fd for each output separately.
    const int dir_fd = dup(file.dir_fd);
    if (dir_fd < 0) return nullptr;
    extras_.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras_.back().get();
    f->path = file.path + suffix;
    f->shown = f->path;
    f->final_name = file.final_name + suffix;
    f->temp_name = temp;
    f->temp_path = file.temp_path + suffix;
    f->dir_fd = dir_fd;
    f->dir_path = file.dir_path;
    f->written_elsewhere = true;
    BlockSignals hold;
    f->slot = reserve_temp_slot();
    if (f->slot >= 0 && temp.size() <= NAME_MAX) {
        name_temp_slot(f->slot, dir_fd, temp);
        arm_temp_slot(f->slot);
    }
    return f;
}

// Compares the text of the paths, so "./a.png" does not match "a.png". Required and adopted files
// count too.
bool OutputSet::has_optional(const std::string& path) const {
    for (const auto& e : extras_) {
        if (e->path == path) return true;
    }
    return false;
}

bool OutputSet::claim(const std::string& base) { return claim(base, suffixes(), {}); }

// When this fails midway, the locks and descriptors already taken stay in the members until
// discard() or the destructor calls unlock().
bool OutputSet::claim(const std::string& base, const std::vector<std::string>& set_suffixes,
                      const std::vector<std::string>& also) {
    install_cleanup_handlers();
    base_ = base;
    suffixes_ = set_suffixes;
    const auto slash = base.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : base.substr(0, slash + 1);
    name_ = slash == std::string::npos ? base : base.substr(slash + 1);
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return false;
    struct stat set_dir {};
    if (fstat(dir_fd_, &set_dir) != 0) return false;

    // Every lock to take: the set's, then one beside each output outside it,
    // in the order of their folders and names.
    const std::vector<WantedLock> wanted = locks_to_take(set_dir, dir, name_, suffixes_, also);
    const std::string shown = shown_set();
    for (const WantedLock& w : wanted) {
        if (w.set) {
            lock_fd_ = take_lock(dir_fd_, w.lock, shown);
            if (lock_fd_ < 0) return false;
            lock_slot_ = register_lock(dir_fd_, w.lock);
            continue;
        }
        HeldLock held;
        held.dir_fd = open(w.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held.dir_fd < 0) return false;
        held.name = w.lock;
        held.fd = take_lock(held.dir_fd, w.lock, w.folder == "./" ? w.final_name : w.folder + w.final_name);
        if (held.fd < 0) {
            // `held` is not yet in also_locks_, so unlock() would not know of this descriptor.
            const int err = errno;
            close(held.dir_fd);
            errno = err;
            return false;
        }
        held.slot = register_lock(held.dir_fd, w.lock);
        held.final_name = w.final_name;
        also_locks_.push_back(held);
    }
    // The journal first: a killed run's complete temporaries may be its to
    // move into place.
    recover();
    for (const HeldLock& held : also_locks_) remove_hidden_of(held.dir_fd, {held.final_name});
    return true;
}

std::string OutputSet::shown_set() const { return suffixes_ == suffixes() ? base_ + "_*" : base_; }

// shown_set() compares against this whole list, order included.
const std::vector<std::string>& OutputSet::suffixes() {
    static const std::vector<std::string> all = {
        "_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt", "_source.raw", "_m1.hdr",
        "_m2.hdr", "_m4.hdr", "_source.hdr", "_m1.prj", "_m2.prj", "_m4.prj", "_source.prj", "_relief.png"};
    return all;
}

// What an earlier run on this set left: its commit finished or undone, then
// its temporaries and links removed.  Under the lock, none of them belongs
// to a run still going.
void OutputSet::recover() { recover_set(dir_fd_, name_, suffixes_, shown_set()); }

// The lock file is unlinked while its lock is still held: unlinking after the close could remove
// the file a waiting run had just locked, and a third run could then lock a new one. The resets
// make a second call do nothing.
void OutputSet::unlock() {
    if (lock_fd_ >= 0) {
        release_lock(lock_slot_);
        lock_slot_ = -1;
        unlinkat(dir_fd_, hidden_name(name_, ".lock").c_str(), 0);
        close(lock_fd_);  // lets a waiting run go on
        lock_fd_ = -1;
    }
    for (HeldLock& l : also_locks_) {
        release_lock(l.slot);
        unlinkat(l.dir_fd, l.name.c_str(), 0);
        close(l.fd);
        close(l.dir_fd);
    }
    also_locks_.clear();
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
}

// A Refusal thrown on the way skips the unlock() at the end; discard() then lets the locks go, at
// the latest from the destructor.
void OutputSet::commit() {
    const auto outputs = all_outputs();
    close_for_commit(outputs);

    // Outputs created without claim() have no set, no lock and no journal.
    if (dir_fd_ < 0) {
        move_one_by_one(outputs);
        unlock();
        return;
    }
    std::vector<OutputFile*> renamed;
    std::vector<Step> steps = commit_steps(dir_fd_, name_, suffixes_, outputs, renamed);
    // With base_ "out/a" and name_ "a" this is "out/", so the step name "a_m1.raw" is shown as
    // "out/a_m1.raw"; absolute names are shown as they are.
    const std::string set_folder = base_.substr(0, base_.size() - name_.size());
    const ShownName shown = [&set_folder](const std::string& name) {
        return name[0] == '/' ? name : set_folder + name;
    };
    keep_earlier_files(dir_fd_, steps, shown);
    const JournalNames names(name_);
    write_journal(dir_fd_, names, steps, shown_set());

    // From here on the journal finishes the commit whatever happens to this
    // process: the cleanup signals are held back until the last step, and
    // no handler removes a temporary.
    HoldSignals hold;
    put_journal_in_place(dir_fd_, names, steps, shown_set());
    commit_step_done(0);
    const std::string failure = take_steps(dir_fd_, names, steps, shown);
    // Done before the failure is thrown, so that a later discard() does not unlink these names.
    for (OutputFile* f : renamed) f->forget_temporary();
    if (!failure.empty()) throw Refusal(failure);
    finish_commit(dir_fd_, names, steps, outputs);
    unlock();
}

// The unlink comes before forget_temporary(), which clears the name it needs and frees the slot; a
// signal in between still finds the file listed.
void OutputSet::discard_one(OutputFile& f) {
    if (f.fp != nullptr) std::fclose(f.fp);
    f.fp = nullptr;
    if (!f.temp_name.empty() && f.dir_fd >= 0) unlinkat(f.dir_fd, f.temp_name.c_str(), 0);
    f.forget_temporary();
    if (f.dir_fd >= 0) close(f.dir_fd);
    f.dir_fd = -1;
}

// The temporaries go before the locks, while no other run can hold the set.
void OutputSet::discard() {
    for (OutputFile* f : all_outputs()) discard_one(*f);
    unlock();
}

