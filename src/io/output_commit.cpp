/*
 * Brings a run's finished temporary files to their final names, so that a set of outputs changes
 * as a whole or not at all. The files are first closed and synced; then a list of steps is built,
 * given links to the earlier files, written as a journal and carried out, each function working on
 * the list the one before has filled. Until the journal is in place a failure throws a Refusal
 * with the earlier files untouched; after that, take_steps undoes what it did and returns the
 * message. Names in the steps are resolved against the descriptor of the set's folder.
 */
#include "output_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hidden_names.h"
#include "messages.h"
#include "output_set.h"
#include "signal_cleanup.h"

namespace {

// One for the whole process; null means nothing runs between the steps.
void (*g_commit_hook)(int) = nullptr;

}  // namespace

void output_set_commit_hook(void (*after_step)(int steps_done)) { g_commit_hook = after_step; }

void commit_step_done(int steps_done) {
    if (g_commit_hook != nullptr) g_commit_hook(steps_done);
}

void close_for_commit(const std::vector<OutputFile*>& outputs) {
    for (OutputFile* f : outputs) {
        if (f->fp == nullptr && f->written_elsewhere && !f->temp_name.empty()) {
            // Closed by its writer: synced through a descriptor of our own.
            const int fd = openat(f->dir_fd, f->temp_name.c_str(), O_RDONLY | O_CLOEXEC);
            // The error is taken before close can change errno. EINVAL and EROFS say that this
            // file cannot be synced at all, not that data was lost, so they do not fail the
            // commit.
            const int err = fd < 0 ? errno : (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ? errno : 0;
            if (fd >= 0) close(fd);
            if (err != 0) {
                throw Refusal("cannot write the output " + f->path + ": " + error_text(err) +
                              "; no earlier output was replaced");
            }
        }
        if (f->fp == nullptr) continue;
        std::FILE* fp = f->fp;
        // Cleared before anything can throw, so that no later cleanup closes the stream a second
        // time.
        f->fp = nullptr;
        int err = f->write_error;
        // Cleared so that a stream whose error flag was set long ago, with no errno left to tell
        // why, is reported as EIO and not with a stale reason.
        errno = 0;
        if (err == 0 && (std::fflush(fp) != 0 || std::ferror(fp) != 0)) {
            // ferror: a flush failed earlier on and its bytes were dropped.
            err = errno != 0 ? errno : EIO;
        } else if (err == 0 && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) {
            err = errno;
        }
        // The stream is closed whatever happened before, but the first error is the one reported.
        if (std::fclose(fp) != 0 && err == 0) err = errno;
        if (err != 0) {
            throw Refusal("cannot write the output " + f->path + ": " + error_text(err) +
                          "; no earlier output was replaced");
        }
    }
}

// Possibly in several folders (the command line's DEM, source map and
// relief): no set to lock or journal, each moved into place in turn once
// all are on disk.
void move_one_by_one(const std::vector<OutputFile*>& outputs) {
    HoldSignals hold;
    for (OutputFile* f : outputs) {
        if (f->temp_name.empty()) continue;
        // Both names are in one folder, so the rename replaces an earlier file in a single step.
        // There is no journal here: when a later output fails, those already moved stay.
        if (renameat(f->dir_fd, f->temp_name.c_str(), f->dir_fd, f->final_name.c_str()) != 0) {
            throw Refusal("cannot move the finished output " + f->temp_path + " to " + f->path + ": " +
                          error_text());
        }
        f->forget_temporary();
    }
    for (OutputFile* f : outputs) {
        if (f->dir_fd >= 0) {
            // A rename is durable only once its folder is synced.
            fsync(f->dir_fd);
            close(f->dir_fd);
            f->dir_fd = -1;
        }
    }
}

std::vector<Step> commit_steps(int dir_fd, const std::string& name, const std::vector<std::string>& suffixes,
                               const std::vector<OutputFile*>& outputs, std::vector<OutputFile*>& renamed) {
    struct stat set_dir {};
    const bool set_dir_known = fstat(dir_fd, &set_dir) == 0;
    std::vector<Step> steps;
    for (OutputFile* f : outputs) {
        if (f->temp_name.empty()) continue;
        struct stat d {};
        // Folders are compared by device and inode, so another spelling or a symbolic link to the
        // set's folder still counts as the set's own.
        const bool here = set_dir_known && fstat(f->dir_fd, &d) == 0 && d.st_dev == set_dir.st_dev &&
                          d.st_ino == set_dir.st_ino;
        // In the set's folder the name stays bare, as dem.tif; an output in /maps becomes
        // /maps/dem.tif, and one in the root /dem.tif without a double slash. The *at calls ignore
        // the descriptor for absolute paths, so one descriptor serves all steps.
        const std::string prefix = here ? std::string() : (f->dir_path == "/" ? f->dir_path : f->dir_path + "/");
        Step st;
        st.temp = prefix + f->temp_name;
        st.final_name = prefix + f->final_name;
        steps.push_back(st);
        renamed.push_back(f);
    }
    for (const std::string& suffix : suffixes) {
        const std::string final_name = name + suffix;
        bool written = false;
        for (const Step& st : steps) written = written || st.final_name == final_name;
        struct stat old {};
        // Links are not followed, so a symbolic link to nothing still counts as an earlier file.
        if (written || fstatat(dir_fd, final_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) continue;
        Step st;
        st.remove = true;
        st.final_name = final_name;
        steps.push_back(st);
    }
    return steps;
}

void keep_earlier_files(int dir_fd, std::vector<Step>& steps, const ShownName& shown) {
    for (Step& st : steps) {
        struct stat old {};
        // The backup field has three forms: - when nothing had the name, ! when a file is there
        // but has no second name, otherwise the name of its link.
        st.backup.assign(1, '-');
        if (fstatat(dir_fd, st.final_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A rename cannot put a file over a folder. Found here, it costs only the links made so
        // far; found in take_steps, it would come halfway through.
        if (S_ISDIR(old.st_mode)) {
            drop_links(dir_fd, steps);
            throw Refusal("cannot move the finished output " + shown(st.final_name) +
                          " into place: a folder has that name; no earlier output was replaced");
        }
        st.backup.assign(1, '!');
        const auto slash = st.final_name.rfind('/');
        // The link goes beside its file, as hard links cannot cross file systems: /maps/dem.tif
        // splits into /maps/ and dem.tif, a bare name into an empty folder and itself.
        const std::string folder = slash == std::string::npos ? std::string() : st.final_name.substr(0, slash + 1);
        const std::string name = st.final_name.substr(folder.size());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string link = folder + temp_name_for(name, next_random(), ".old-");
            if (linkat(dir_fd, st.final_name.c_str(), dir_fd, link.c_str(), 0) == 0) {
                st.backup = link;
                break;
            }
            if (errno != EEXIST) break;  // no hard links here: this one cannot be put back
        }
    }
}

// The name of the journal is its state, and recover_set goes by it: a .commit is carried through,
// a .rollback undone, and a .journal merely deleted, since no step had begun.
JournalNames::JournalNames(const std::string& name)
    : journal(hidden_name(name, ".journal")), commit(hidden_name(name, ".commit")),
      rollback(hidden_name(name, ".rollback")) {}

void write_journal(int dir_fd, const JournalNames& names, const std::vector<Step>& steps,
                   const std::string& shown_set) {
    if (!write_synced_at(dir_fd, names.journal, journal_text(steps))) {
        // Taken first, as the cleanup below may change errno.
        const std::string why = error_text();
        unlinkat(dir_fd, names.journal.c_str(), 0);
        drop_links(dir_fd, steps);
        throw Refusal("cannot write the commit journal of " + shown_set + " beside the outputs: " + why +
                      "; no earlier output was replaced");
    }
}

void put_journal_in_place(int dir_fd, const JournalNames& names, const std::vector<Step>& steps,
                          const std::string& shown_set) {
    // The folder is synced before the first step, or a crash could leave outputs moved with no
    // journal on disk. When the sync is what failed, the journal already has its second name, so
    // both names are removed.
    if (renameat(dir_fd, names.journal.c_str(), dir_fd, names.commit.c_str()) != 0 || fsync(dir_fd) != 0) {
        const std::string why = error_text();
        unlinkat(dir_fd, names.journal.c_str(), 0);
        unlinkat(dir_fd, names.commit.c_str(), 0);
        drop_links(dir_fd, steps);
        throw Refusal("cannot write the commit journal of " + shown_set + " beside the outputs: " + why +
                      "; no earlier output was replaced");
    }
}

std::string take_steps(int dir_fd, const JournalNames& names, const std::vector<Step>& steps,
                       const ShownName& shown) {
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const Step& st = steps[n];
        // A file to be removed that is already gone counts as removed.
        const bool ok = st.remove ? unlinkat(dir_fd, st.final_name.c_str(), 0) == 0 || errno == ENOENT
                                  : renameat(dir_fd, st.temp.c_str(), dir_fd, st.final_name.c_str()) == 0;
        if (!ok) {
            const std::string why = error_text();
            // Renamed before the undoing starts: a run killed in the middle of it is then undone
            // further by the next one, not completed. When the third step fails, n is 2 and the
            // first two are undone.
            renameat(dir_fd, names.commit.c_str(), dir_fd, names.rollback.c_str());
            undo_steps(dir_fd, steps, n);
            unlinkat(dir_fd, names.rollback.c_str(), 0);
            fsync(dir_fd);
            return "cannot move the finished output " + shown(st.final_name) + " into place: " + why +
                   "; the earlier outputs were put back";
        }
        commit_step_done(static_cast<int>(n) + 1);
    }
    return "";
}

void finish_commit(int dir_fd, const JournalNames& names, const std::vector<Step>& steps,
                   const std::vector<OutputFile*>& outputs) {
    // The order matters: the renames reach the disk while the journal can still repeat them, and
    // the links go after the journal, which may need them to put files back.
    for (OutputFile* f : outputs) {
        if (f->dir_fd >= 0) fsync(f->dir_fd);
    }
    fsync(dir_fd);
    unlinkat(dir_fd, names.commit.c_str(), 0);
    drop_links(dir_fd, steps);
    fsync(dir_fd);
    for (OutputFile* f : outputs) {
        if (f->dir_fd >= 0) {
            close(f->dir_fd);
            f->dir_fd = -1;
        }
    }
}
