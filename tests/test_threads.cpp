// The default thread count (by grid size, affinity, cgroup quota and the
// tasks running), the user's own count taken as given, and the short waits
// the program sets for its runtime unless the user set its wait variables.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <omp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "hostile_util.h"
#include "thread_count.h"
#include "wait_policy.h"

namespace {

// One text in the form of a cgroup v2 cpu.max file, quota then period in microseconds, and the CPU
// count expected from it. An empty optional means that the text yields no limit, which is
// different from a limit of some number of CPUs.
struct QuotaCase {
    const char* name;
    const char* text;
    std::optional<int> cpus;
};

class CpuMaxQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CpuMaxQuota, ReadsCpus) {
    EXPECT_EQ(cpu_max_quota(GetParam().text), GetParam().cpus);
}

// The count is quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 10000 / 100000
// is 0.1 and gives 1, so a tiny quota never becomes zero threads. "max", a missing or zero period
// and text that is no number all give no limit. The lambda turns the name field into the test's
// name, so names must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, CpuMaxQuota,
    ::testing::Values(QuotaCase{"unlimited", "max 100000\n", std::nullopt},
                      QuotaCase{"two_cpus", "200000 100000\n", 2},
                      QuotaCase{"one_and_a_half_rounds_up", "150000 100000\n", 2},
                      QuotaCase{"a_tenth_is_one", "10000 100000\n", 1},
                      QuotaCase{"empty_file", "", std::nullopt},
                      QuotaCase{"no_period", "200000\n", std::nullopt},
                      QuotaCase{"zero_period", "200000 0\n", std::nullopt},
                      QuotaCase{"not_a_number", "lots 100000\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One line in the form of /proc/loadavg and the number of other tasks expected from it. An empty
// optional stands for an unusable line, kept apart from 0, which means this task runs alone.
struct LoadCase {
    const char* name;
    const char* text;
    std::optional<int> others;
};

class OtherRunningTasks : public ::testing::TestWithParam<LoadCase> {};

TEST_P(OtherRunningTasks, ExcludesThisOne) {
    EXPECT_EQ(other_running_tasks(GetParam().text), GetParam().others);
}

// The fourth field holds runnable over existing tasks, and the task that reads it is itself
// running, so one is taken off: 13/801 gives 12 and 1/250 gives 0. For the same reason 0/13 is
// treated as unusable instead of giving -1.
INSTANTIATE_TEST_SUITE_P(
    Texts, OtherRunningTasks,
    ::testing::Values(LoadCase{"alone", "0.00 0.01 0.05 1/250 4242\n", 0},
                      LoadCase{"twelve_others", "12.10 9.00 4.31 13/801 999\n", 12},
                      LoadCase{"empty", "", std::nullopt},
                      LoadCase{"no_slash", "1.0 1.0 1.0 13 999\n", std::nullopt},
                      LoadCase{"zero_running", "1.0 1.0 1.0 0/13 999\n", std::nullopt},
                      LoadCase{"short", "1.0 1.0\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs of threads_for in the order it takes them, then the expected count. The field others may
// exceed online, as with 40 busy tasks on 15 CPUs, and the CPU fields may all be 0; the result is
// still at least one thread.
struct CountCase {
    const char* name;
    std::int64_t cells;
    int usable, others, online;
    int threads;
};

class ThreadsFor : public ::testing::TestWithParam<CountCase> {};

TEST_P(ThreadsFor, SmallestOfSizeCpusAndIdleCpus) {
    const CountCase& c = GetParam();
    EXPECT_EQ(threads_for(c.cells, c.usable, c.others, c.online), c.threads);
}

// The sizes near a limit are written as multiples of the program's own constants, so these cases
// follow when the constants are tuned: 2 * P - 1 is one pixel short of the second thread.
constexpr std::int64_t P = pixels_per_thread;
constexpr std::int64_t L = pixels_under_load;

// Idle CPUs are the usable ones less the busy tasks: 15 - 4 gives 11. On a large grid the count
// does not drop below half the usable CPUs, rounded up: 12 busy of 15 leave 3, yet 8 are expected.
// That floor is itself limited by size, one thread per L pixels, so 4 * L gives 4 while 8 * P
// stays at the 3 idle ones. Busy tasks are spread over the online CPUs: with 8 usable of 16, 4
// tasks count as 2 and leave 6; 12 count as 6 and leave 2, so the floor of 4 applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadsFor,
    ::testing::Values(CountCase{"tiny_grid_one_thread", 100, 15, 0, 15, 1},
                      CountCase{"empty_grid_one_thread", 0, 15, 0, 15, 1},
                      CountCase{"below_two_threads_worth", 2 * P - 1, 15, 0, 15, 1},
                      CountCase{"two_threads_worth", 2 * P, 15, 0, 15, 2},
                      CountCase{"large_grid_every_cpu", 16000000, 15, 0, 15, 15},
                      CountCase{"affinity_caps", 16000000, 4, 0, 15, 4},
                      CountCase{"four_busy", 16000000, 15, 4, 15, 11},
                      CountCase{"six_busy", 16000000, 15, 6, 15, 9},
                      CountCase{"small_grid_busy_machine", 8 * P, 15, 12, 15, 3},
                      CountCase{"small_grid_every_cpu_busy", 8 * P, 15, 40, 15, 1},
                      CountCase{"four_mpx_busy_machine", 4 * L, 15, 14, 15, 4},
                      CountCase{"one_cpu_busy", 16000000, 1, 5, 15, 1},
                      CountCase{"twelve_busy_half", 16000000, 15, 12, 15, 8},
                      CountCase{"every_cpu_busy_half", 16000000, 15, 40, 15, 8},
                      CountCase{"busy_spread_over_the_machine", 16000000, 8, 12, 16, 4},
                      CountCase{"busy_spread_leaves_more", 16000000, 8, 4, 16, 6},
                      CountCase{"idle_below_size", 12 * P, 15, 5, 15, 10},
                      CountCase{"size_below_idle", 3 * P, 15, 4, 15, 3},
                      CountCase{"no_cpu_reported", 16000000, 0, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The affinity mask is what the process may use.
TEST(UsableCpus, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const int all = usable_cpus();
    EXPECT_GE(all, 1);
    // An upper bound and not an equality: an answer below the mask's size is accepted here.
    EXPECT_LE(all, CPU_COUNT(&saved));
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU is picked from the saved mask, because the kernel refuses a mask that holds no CPU
    // the process is allowed to use.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int pinned = usable_cpus();
    // The mask is put back before the result is compared, so a wrong count does not leave later
    // tests pinned to one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1);
}

// Restores OMP_NUM_THREADS and the thread count.
class ThreadChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv and unsetenv calls of the tests.
        if (const char* v = std::getenv("OMP_NUM_THREADS")) saved_env_ = v;
        saved_threads_ = omp_get_max_threads();
    }
    void TearDown() override {
        // An unset variable is restored as unset, not as an empty string; the optional keeps the
        // two apart.
        if (saved_env_) {
            setenv("OMP_NUM_THREADS", saved_env_->c_str(), 1);
        } else {
            unsetenv("OMP_NUM_THREADS");
        }
        omp_set_num_threads(saved_threads_);
    }
    std::optional<std::string> saved_env_;
    int saved_threads_ = 1;
};

TEST_F(ThreadChoice, DefaultFollowsTheGrid) {
    unsetenv("OMP_NUM_THREADS");
    // The second argument is the requested count, 0 for none. The 4096 pixels are too few for a
    // second thread, so the result is 1 on whatever machine runs the test.
    EXPECT_EQ(choose_thread_count(64 * 64, 0), 1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    // With 2^40 pixels the size no longer limits the count, only the machine does. Its load is
    // unknown here, so the test checks a range. The 64-bit operand is needed because shifting an
    // int by 40 is undefined.
    const int large = choose_thread_count(std::int64_t{1} << 40, 0);
    EXPECT_EQ(omp_get_max_threads(), large);
    EXPECT_GE(large, 1);
    EXPECT_LE(large, usable_cpus());
}

// The grid is one that gets a single thread by default, so a result of 5 can come only from the
// user's setting.
TEST_F(ThreadChoice, EnvironmentIsTakenAsGiven) {
    setenv("OMP_NUM_THREADS", "5", 1);
    omp_set_num_threads(5);  // what the runtime read from it when it loaded
    EXPECT_EQ(choose_thread_count(64 * 64, 0), 5);
    EXPECT_EQ(omp_get_max_threads(), 5);
}

TEST_F(ThreadChoice, RequestedCountIsTakenAsGiven) {
    // The empty string stands for an unset variable. The second round shows that a requested 7
    // wins over the 5 in the environment.
    for (const char* env : {"", "5"}) {
        if (*env) {
            setenv("OMP_NUM_THREADS", env, 1);
        } else {
            unsetenv("OMP_NUM_THREADS");
        }
        EXPECT_EQ(choose_thread_count(64 * 64, 7), 7);
        EXPECT_EQ(omp_get_max_threads(), 7);
    }
}

// A run's count is its own: the one before is given back.
TEST_F(ThreadChoice, GivenBackAfterTheRun) {
    unsetenv("OMP_NUM_THREADS");
    // The starting count of 6 differs from both counts used below, so a run that failed to restore
    // it would show.
    omp_set_num_threads(6);
    {
        // The inner scope ends the object's life, and its destructor is what gives the count back
        // before the next check.
        const RunThreads run(64 * 64, 0);
        EXPECT_EQ(run.count(), 1);
        EXPECT_EQ(omp_get_max_threads(), 1);
    }
    EXPECT_EQ(omp_get_max_threads(), 6);
    {
        const RunThreads run(64 * 64, 3);
        EXPECT_EQ(omp_get_max_threads(), 3);
    }
    EXPECT_EQ(omp_get_max_threads(), 6);
}

// The environment of a running process, as NAME=value entries.
std::vector<std::string> environment_of(int pid) {
    // Linux shows here the environment the process was given at its last exec; a later setenv
    // inside it does not appear. Entries end in a null byte, hence the delimiter below. If the
    // file cannot be opened, the list is empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string e; std::getline(in, e, '\0');) entries.push_back(e);
    return entries;
}

bool has(const std::vector<std::string>& env, const std::string& entry) {
    for (const std::string& e : env) {
        if (e == entry) return true;
    }
    return false;
}

int count_named(const std::vector<std::string>& env, const std::string& name) {
    int n = 0;
    // The "=" keeps a longer name that starts the same way from matching, and rfind at position 0
    // tests the prefix alone.
    for (const std::string& e : env) n += e.rfind(name + "=", 0) == 0;
    return n;
}

const std::string kFolderPrompt = "\n\n Nombre de la carpeta (en C:images) : ";

bool wait_variables_set() {
    for (const char* v : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"}) {
        // A variable set to an empty value counts as set.
        if (std::getenv(v) != nullptr) return true;
    }
    return false;
}

// Looks the symbol up among the loaded libraries: LLVM's OpenMP runtime exports it, GNU's does
// not.
bool llvm_runtime() { return dlsym(RTLD_DEFAULT, "kmp_set_blocktime") != nullptr; }

// Waiting at its first question, the program runs with GNU's short wait
// (the tests are linked with the same runtime): it executed itself again
// with the variable set, so its environment shows it.
TEST(WaitPolicy, ShortWaitSetWhenTheUserSetNone) {
    if (wait_variables_set()) GTEST_SKIP() << "the tests' environment sets a wait variable";
    if (llvm_runtime()) GTEST_SKIP() << "LLVM's runtime: see ShortWaitSetInProcessUnderLlvm";
    e2e::ScratchDir root;
    hostile::Proc p(root.path());
    ASSERT_TRUE(p.read_until(kFolderPrompt));
    // The environment must be read while the program still waits for input; once it has ended and
    // been waited for, its /proc entry is gone.
    const std::vector<std::string> env = environment_of(p.pid());
    p.close_in();
    p.wait();
    EXPECT_TRUE(has(env, "GOMP_SPINCOUNT=1000"));
    EXPECT_EQ(count_named(env, "KMP_BLOCKTIME"), 0);
    EXPECT_EQ(count_named(env, "OMP_WAIT_POLICY"), 0);
}

// LLVM's runtime reads its variables at the first parallel region: they are
// set in the process, which goes on without executing itself again.
TEST(WaitPolicy, ShortWaitSetInProcessUnderLlvm) {
    if (!llvm_runtime()) GTEST_SKIP() << "GNU's runtime: see ShortWaitSetWhenTheUserSetNone";
    // The work is done in a child so that the changed variables do not reach the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const char* v : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"}) unsetenv(v);
        char name[] = "talveron";
        char* argv[] = {name, nullptr};
        wait_without_spinning(argv);
        const char* block = std::getenv("KMP_BLOCKTIME");
        // The verdict travels in the exit status, and _exit leaves without running the exit
        // handlers inherited from the test program. getenv is used because values set in the
        // process do not show in /proc.
        _exit(block != nullptr && std::string(block) == "0" && std::getenv("GOMP_SPINCOUNT") == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here too, since WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct UserWait {
    const char* name;
    const char* entry;
};

class WaitPolicyOfTheUser : public ::testing::TestWithParam<UserWait> {};

TEST_P(WaitPolicyOfTheUser, LeftAsSet) {
    if (wait_variables_set()) GTEST_SKIP() << "the tests' environment sets a wait variable";
    e2e::ScratchDir root;
    hostile::Options o;
    o.env = {GetParam().entry};
    hostile::Proc p(root.path(), o);
    ASSERT_TRUE(p.read_until(kFolderPrompt));
    const std::vector<std::string> env = environment_of(p.pid());
    p.close_in();
    p.wait();
    EXPECT_TRUE(has(env, GetParam().entry));
    // The three counts must add up to one: the user's own entry, with no second wait variable put
    // beside it.
    EXPECT_EQ(count_named(env, "OMP_WAIT_POLICY") + count_named(env, "GOMP_SPINCOUNT") +
                  count_named(env, "KMP_BLOCKTIME"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Variables, WaitPolicyOfTheUser,
                         ::testing::Values(UserWait{"active", "OMP_WAIT_POLICY=active"},
                                           UserWait{"spin_count", "GOMP_SPINCOUNT=5"},
                                           UserWait{"block_time", "KMP_BLOCKTIME=7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run's thread count, reported with the phase times: one thread for a
// small grid whatever the machine, the user's count as given.
TEST(ThreadCount, SmallRunUsesOneThreadUnlessTold) {
    e2e::ScratchDir root;
    hostile::contour_input(root.path(), "valle");
    const std::string images = "TALVERON_IMAGES=" + root.path().string();
    // Each setting is an argument of the env command: -u removes the variable a tester may have
    // set, the other form sets it to 3. The newline in the expected text keeps "threads 1" from
    // matching a count such as 12.
    for (const auto& [setting, expected] : std::vector<std::pair<std::string, std::string>>{
             {"-uOMP_NUM_THREADS", "talveron: threads 1\n"}, {"OMP_NUM_THREADS=3", "talveron: threads 3\n"}}) {
        const e2e::Result r = e2e::run_command({"env", setting, TALVERON_BINARY}, "demo valle 0 100 120 20 1\n",
                                               {images, "TALVERON_TIMINGS=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(expected), std::string::npos) << setting << "\n" << r.err;
    }
}

}  // namespace
