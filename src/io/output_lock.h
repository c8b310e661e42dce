// The lock of an output set, and the recovery of what an earlier run on
// the set left.
//
// A set of outputs named BASE (a path without suffix) is guarded by an
// advisory lock on a hidden .NAME.lock beside it, held from the claim to
// the commit or the discard; every further output of the run outside that
// set has its own .NAME.lock beside it.  Under the set's lock, none of the
// hidden files of the set (temporaries, links, journals) belongs to a run
// still going: the one that holds the lock finishes or undoes the commit of
// a run that died during one (commit_journal.h), then removes them.
#ifndef TALVERON_OUTPUT_LOCK_H
#define TALVERON_OUTPUT_LOCK_H

#include <sys/stat.h>

#include <string>
#include <vector>

// Takes the lock file `lock` in a folder, waiting while another run holds
// it (saying so once, naming `what`).  Its descriptor, or -1 with errno.
int take_lock(int dir_fd, const std::string& lock, const std::string& what);

// A lock that a claim takes: its folder (device and inode, and the path as
// given, ending in '/'), the output it guards and the lock file's name.
struct WantedLock {
    dev_t dev;
    ino_t ino;
    std::string folder, final_name, lock;
    bool set;  // the set's own lock
};

// Every lock a claim takes, in the one order all runs take them in (by
// folder, then by name), so that two runs sharing files never wait for each
// other: the set's (`name` in the folder `dir`, `set_dir` its status), then
// one beside each path of `also` that is neither a file of the set
// (`name` + one of `suffixes` in the set's folder) nor guarded by a lock
// already listed.  A path whose folder cannot be seen is left out (its
// create() says why).
std::vector<WantedLock> locks_to_take(const struct stat& set_dir, const std::string& dir, const std::string& name,
                                      const std::vector<std::string>& suffixes, const std::vector<std::string>& also);

// What an earlier run on the set `name` of the folder left: its commit
// finished or undone from its journal (a warning naming `shown` says
// which), then the temporaries and links of the files `name` + suffix
// removed.  To be called under the set's lock.
void recover_set(int dir_fd, const std::string& name, const std::vector<std::string>& suffixes,
                 const std::string& shown);

#endif
