// How many threads a run uses when the user does not say.
//
// A grid of a few thousand pixels is done before extra threads have woken
// up; a large one can use every CPU the process is allowed, but a thread
// placed on a CPU that another program keeps busy makes every other thread
// wait for it at the next barrier.  So the default is the smallest of: what
// the grid's size is worth, the CPUs of the process's affinity mask and its
// cgroup's CPU quota, and the CPUs not running other tasks at the start of
// the run (but a large grid keeps up to half the usable CPUs).  OMP_NUM_THREADS,
// or the count a front end was given (the command line's --threads, a
// module's argument), is taken as given instead.  The results never depend
// on the count.
#ifndef TALVERON_THREAD_COUNT_H
#define TALVERON_THREAD_COUNT_H

#include <cstdint>
#include <optional>
#include <string>

// Grids below this many pixels per thread get fewer threads.
inline constexpr std::int64_t pixels_per_thread = std::int64_t{1} << 14;
// On a busy machine, a grid keeps at least one thread per this many pixels
// (up to half the usable CPUs).
inline constexpr std::int64_t pixels_under_load = std::int64_t{1} << 18;

// The CPUs this process may run on: its affinity mask, within the CPU quota
// of its cgroup (v2 cpu.max or v1 cfs_quota_us, up the hierarchy); at least 1.
int usable_cpus();

// The quota of a cgroup v2 `cpu.max` text ("max 100000", "150000 100000"),
// in CPUs rounded up; nothing when there is none or the text is malformed.
std::optional<int> cpu_max_quota(const std::string& text);

// The tasks running right now besides this one, from the text of
// /proc/loadavg ("0.52 0.58 0.59 3/421 12345": 3 running, this one among
// them); nothing when malformed.
std::optional<int> other_running_tasks(const std::string& loadavg);

// The thread count for a grid of `cells` pixels when `usable` CPUs are
// usable, `others` tasks of other programs run on the `online` CPUs of the
// machine: at most cells / pixels_per_thread (at least 1), at most
// `usable`, and at most the usable CPUs those tasks leave (they are taken
// to be spread evenly over the machine) or cells / pixels_under_load, at
// most half the usable CPUs (rounded up), whichever is more.
int threads_for(std::int64_t cells, int usable, int others, int online);

// Sets the calling thread's OpenMP thread count (omp_set_num_threads) for
// a run on a grid of `cells` pixels: `requested` when above 0 (the user's
// own count: --threads, a module's argument), the count OMP_NUM_THREADS
// gave when it is set, threads_for() of this machine otherwise, never more
// than the count in force before.  Returns the count in force.
int choose_thread_count(std::int64_t cells, int requested);

// The count chosen for one run, and the one before given back after it.
class RunThreads {
public:
    RunThreads(std::int64_t cells, int requested);
    ~RunThreads();
    RunThreads(const RunThreads&) = delete;
    RunThreads& operator=(const RunThreads&) = delete;
    int count() const { return count_; }

private:
    int before_;
    int count_;
};

#endif
