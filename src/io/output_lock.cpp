/*
 * Keeps two runs from writing the same outputs at once, and clears up after a run that was
 * interrupted. locks_to_take lists the lock files in an order common to all runs, take_lock waits
 * for one of them, and recover_set finishes or undoes a commit whose journal was left behind.
 * Recovery belongs under the set's lock: the journal of a run still at work looks just like that
 * of a dead one.
 */
#include "output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commit_journal.h"
#include "hidden_names.h"
#include "messages.h"

// The lock lasts as long as the returned descriptor stays open. On failure the result is -1, with
// the reason in errno.
int take_lock(int dir_fd, const std::string& lock, const std::string& what) {
    bool told = false;
    for (;;) {
        const int fd = openat(dir_fd, lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return -1;
        // Tried without waiting first, only to learn whether to tell the user why the run stands
        // still; the warning comes once, however often the loop goes round.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                if (!told) {
                    warn("the outputs " + what + " are being written by another run: waiting for it to finish");
                    told = true;
                }
                err = 0;
                while (flock(fd, LOCK_EX) != 0) {
                    // A signal that interrupts the wait does not end it.
                    if (errno != EINTR) {
                        err = errno;
                        break;
                    }
                }
            }
            if (err != 0) {
                close(fd);
                errno = err;
                return -1;
            }
        }
        // The run that held the lock removes its file before letting go:
        // holding the lock of a file no longer there guards nothing.
        struct stat held {}, named {};
        // Say this run waits on inode 10 while its holder removes the file and a third run creates
        // inode 11 under the name. The lock on 10 then excludes nobody, so it is let go and the
        // name is opened again.
        if (fstat(fd, &held) == 0 && fstatat(dir_fd, lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return fd;
        }
        close(fd);
    }
}

std::vector<WantedLock> locks_to_take(const struct stat& set_dir, const std::string& dir, const std::string& name,
                                      const std::vector<std::string>& suffixes, const std::vector<std::string>& also) {
    std::vector<WantedLock> wanted{{set_dir.st_dev, set_dir.st_ino, dir, name, hidden_name(name, ".lock"), true}};
    for (const std::string& path : also) {
        const auto s = path.find_last_of('/');
        // out/b.tif gives the folder out/ and the name b.tif; a bare b.tif is looked for in the
        // current folder.
        const std::string folder = s == std::string::npos ? std::string(".") : path.substr(0, s + 1);
        const std::string final_name = s == std::string::npos ? path : path.substr(s + 1);
        struct stat st {};
        if (final_name.empty() || stat(folder.c_str(), &st) != 0) continue;  // its create() says why
        const bool same_folder = st.st_dev == set_dir.st_dev && st.st_ino == set_dir.st_ino;
        bool covered = false;
        for (const std::string& suffix : suffixes) covered = covered || (same_folder && final_name == name + suffix);
        for (const WantedLock& w : wanted) {
            // Each lock file may be listed once only: flock treats a second opening of the same
            // file as a rival, even in one process, and the run would wait for itself.
            covered = covered || (w.dev == st.st_dev && w.ino == st.st_ino && w.lock == hidden_name(final_name, ".lock"));
        }
        if (!covered) wanted.push_back({st.st_dev, st.st_ino, folder, final_name, hidden_name(final_name, ".lock"), false});
    }
    // Sorted alike in every run, so that two runs with locks in common cannot each hold one the
    // other waits for. The set's own lock may end up anywhere in the list; its last field marks
    // it.
    std::sort(wanted.begin(), wanted.end(), [](const WantedLock& x, const WantedLock& y) {
        if (x.dev != y.dev) return x.dev < y.dev;
        if (x.ino != y.ino) return x.ino < y.ino;
        return x.lock < y.lock;
    });
    return wanted;
}

void recover_set(int dir_fd, const std::string& name, const std::vector<std::string>& suffixes,
                 const std::string& shown) {
    const std::string commit_name = hidden_name(name, ".commit");
    const std::string rollback_name = hidden_name(name, ".rollback");
    std::string text;
    std::vector<Step> steps;
    // Looked for before .commit, since an undoing once begun must be carried to its end. The
    // journal does not record how far the run came, so all steps are given.
    if (read_at(dir_fd, rollback_name, text)) {
        if (parse_journal(text, steps)) undo_steps(dir_fd, steps, steps.size());
        unlinkat(dir_fd, rollback_name.c_str(), 0);
        warn("the outputs " + shown + " of an interrupted run were put back as they were before it");
    } else if (read_at(dir_fd, commit_name, text)) {
        if (parse_journal(text, steps)) {
            if (redo_steps(dir_fd, steps)) {
                drop_links(dir_fd, steps);
                unlinkat(dir_fd, commit_name.c_str(), 0);
                warn("the outputs " + shown + " of an interrupted run were completed: its commit is finished");
            } else {
                // Renamed first, as in take_steps, so that another interruption leads to undoing
                // and not to a new attempt at completing.
                renameat(dir_fd, commit_name.c_str(), dir_fd, rollback_name.c_str());
                undo_steps(dir_fd, steps, steps.size());
                unlinkat(dir_fd, rollback_name.c_str(), 0);
                warn("the outputs " + shown + " of an interrupted run could not be completed (" + error_text() +
                     "): they were put back as they were before it");
            }
        } else {
            unlinkat(dir_fd, commit_name.c_str(), 0);
        }
    }
    unlinkat(dir_fd, hidden_name(name, ".journal").c_str(), 0);
    fsync(dir_fd);

    // Temporaries and links of this set's files.
    std::vector<std::string> finals;
    for (const std::string& suffix : suffixes) finals.push_back(name + suffix);
    // Last of all, because redoing needs the temporaries and undoing needs the links that this
    // removes.
    remove_hidden_of(dir_fd, finals);
}

