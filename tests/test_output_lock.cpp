// The lock of an output set: a run that waited for the lock while its
// holder removed the lock file and let go must not go on holding the lock
// of a file no longer there (a third run would take the new file's lock and
// write the same set at once); it takes the lock of the file now named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_util.h"
#include "output_set.h"

namespace {

namespace fs = std::filesystem;

// Whether /proc/locks shows a process waiting for a lock on inode `ino`
// (a line "N: -> FLOCK ... MAJOR:MINOR:INODE ...").
bool someone_waits_on(ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string tail = ":";
    tail += std::to_string(ino);
    tail += ' ';
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
    }
    return false;
}

TEST(OutputSetLock, AWaiterWokenOnARemovedLockFileTakesTheLockOfTheNewOne) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the waiter";
    e2e::ScratchDir root;
    const fs::path lock = root.path() / ".out.lock";
    // The run holding the set.
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct stat first {};
    ASSERT_EQ(fstat(held, &first), 0);

    bool claimed = false;
    int open_errno = 0, lock_errno = 0;
    std::thread waiter([&] {
        OutputSet set;
        claimed = set.claim((root.path() / "out").string());
        // While the set is claimed, the file named .out.lock is locked.
        const int probe = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (probe < 0) {
            open_errno = errno;
        } else {
            if (flock(probe, LOCK_EX | LOCK_NB) != 0) lock_errno = errno;
            close(probe);
        }
        set.discard();
    });
    // Not a timing: a bound on a wait that is otherwise endless.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!someone_waits_on(first.st_ino) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool waited = someone_waits_on(first.st_ino);
    // The holder removes its lock file, then lets go, as a run does.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    close(held);
    waiter.join();
    ASSERT_TRUE(waited) << "the claim never waited for the lock";
    EXPECT_TRUE(claimed);
    EXPECT_EQ(open_errno, 0) << "no lock file while the set was claimed";
    EXPECT_EQ(lock_errno, EWOULDBLOCK) << "the lock file named was not locked while the set was claimed";
}

}  // namespace
