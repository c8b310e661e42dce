// The commit of an output set under a journal: a process killed at any step
// of the renames leaves a set that the next run on it completes, and a
// parallel region whose body throws hands the exception on instead of
// ending the process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <new>
#include <string>

#include "e2e_util.h"
#include "messages.h"
#include "output_set.h"
#include "parallel.h"

namespace {

namespace fs = std::filesystem;

int g_kill_after = -1;
void kill_at_step(int done) {
    if (done == g_kill_after) raise(SIGKILL);
}

const char* const kSix[] = {"_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt"};

// Writes a new set "out" over an earlier one (which also had a .prj that the
// new set does not write), in a child process killed after `step` steps of
// the commit (0: once the journal is in place).
void commit_killed_at(const fs::path& dir, int step) {
    const pid_t pid = fork();
    if (pid == 0) {
        g_kill_after = step;
        output_set_commit_hook(kill_at_step);
        OutputSet set;
        if (!set.claim((dir / "out").string())) _exit(3);
        OutputFile* files[] = {&set.m1_raster,     &set.m2_raster,     &set.m4_raster,
                               &set.m1_descriptor, &set.m2_descriptor, &set.m4_descriptor};
        for (int k = 0; k < 6; ++k) {
            const std::string path = (dir / (std::string("out") + kSix[k])).string();
            if (!set.create(*files[k], path, path)) _exit(4);
            files[k]->write("new", 3);
        }
        try {
            set.commit();
        } catch (...) {
            _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step << ": status " << status;
}

class KilledInCommit : public ::testing::TestWithParam<int> {};

TEST_P(KilledInCommit, TheNextRunOnTheSetCompletesIt) {
    const int step = GetParam();
    e2e::ScratchDir scratch;
    const fs::path dir = scratch.path();
    for (const char* s : kSix) e2e::write_file(dir / (std::string("out") + s), "old");
    e2e::write_file(dir / "out_m1.prj", "old");
    commit_killed_at(dir, step);
    EXPECT_TRUE(fs::exists(dir / ".out.commit")) << "killed after step " << step;

    OutputSet next;
    ASSERT_TRUE(next.claim((dir / "out").string()));
    for (const char* s : kSix) EXPECT_EQ(e2e::read_file(dir / (std::string("out") + s)), "new") << s;
    EXPECT_FALSE(fs::exists(dir / "out_m1.prj"));
    next.discard();
    for (const auto& name : e2e::listing(dir)) EXPECT_NE(name[0], '.') << name;
}

// Step 0: the journal in place, nothing renamed; 1 to 6: the six renames;
// 7: the earlier .prj removed.
INSTANTIATE_TEST_SUITE_P(Commit, KilledInCommit, ::testing::Range(0, 8));

// A folder appears under a final name while the renames are under way: the
// rename fails, and the steps already done are undone from the links.
fs::path g_folder_to_make;
void make_folder_at_step(int done) {
    if (done == 2) fs::create_directory(g_folder_to_make);
}

TEST(Commit, ARenameFailingHalfwayPutsTheEarlierSetBack) {
    e2e::ScratchDir scratch;
    const fs::path dir = scratch.path();
    for (int k = 0; k < 5; ++k) e2e::write_file(dir / (std::string("out") + kSix[k]), "old");  // no _m4.txt
    e2e::write_file(dir / "out_m1.prj", "old");
    g_folder_to_make = dir / "out_m4.txt";
    output_set_commit_hook(make_folder_at_step);
    {
        OutputSet set;
        ASSERT_TRUE(set.claim((dir / "out").string()));
        OutputFile* files[] = {&set.m1_raster,     &set.m2_raster,     &set.m4_raster,
                               &set.m1_descriptor, &set.m2_descriptor, &set.m4_descriptor};
        for (int k = 0; k < 6; ++k) {
            const std::string path = (dir / (std::string("out") + kSix[k])).string();
            ASSERT_TRUE(set.create(*files[k], path, path));
            files[k]->write("new", 3);
        }
        try {
            set.commit();
            ADD_FAILURE() << "the commit went through a folder";
        } catch (const Refusal& r) {
            EXPECT_NE(std::string(r.what()).find("out_m4.txt"), std::string::npos) << r.what();
            EXPECT_NE(std::string(r.what()).find("put back"), std::string::npos) << r.what();
        }
    }
    output_set_commit_hook(nullptr);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(e2e::read_file(dir / (std::string("out") + kSix[k])), "old") << kSix[k];
    EXPECT_EQ(e2e::read_file(dir / "out_m1.prj"), "old");
    EXPECT_TRUE(fs::is_directory(dir / "out_m4.txt"));
    for (const auto& name : e2e::listing(dir)) EXPECT_NE(name[0], '.') << name;
}

TEST(RegionErrors, AnExceptionInAParallelLoopIsThrownAgainAfterIt) {
    RegionErrors errors;
    int done = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(4) reduction(+ : done)
    for (int i = 0; i < 1000; ++i) {
        errors.guard([&] {
            if (i == 500) throw std::bad_alloc();
            ++done;
        });
    }
    EXPECT_TRUE(errors.failed());
    EXPECT_LT(done, 1000);
    EXPECT_THROW(errors.rethrow(), std::bad_alloc);
    EXPECT_NO_THROW(errors.rethrow());  // thrown once
}

}  // namespace
