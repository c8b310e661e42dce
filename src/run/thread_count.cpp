#include "thread_count.h"

#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// The CPUs of the affinity mask, for any number of CPUs.
int affinity_cpus() {
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(size));
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(size));
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count;
        }
        CPU_FREE(set);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// The smallest CPU quota of the cgroups that hold this process, in CPUs.
std::optional<int> cgroup_quota() {
    std::optional<int> quota;
    const auto keep = [&quota](std::optional<int> q) {
        if (q && (!quota || *q < *quota)) quota = q;
    };
    std::istringstream lines(file_text("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (controllers.empty()) {
            for (;;) {  // the group and each of its parents
                keep(cpu_max_quota(file_text("/sys/fs/cgroup" + path + "/cpu.max")));
                if (path.empty() || path == "/") break;
                path = path.substr(0, path.rfind('/'));
            }
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            const std::string dir = "/sys/fs/cgroup/cpu" + (path == "/" ? std::string() : path);
            const long long q = std::atoll(file_text(dir + "/cpu.cfs_quota_us").c_str());
            const long long p = std::atoll(file_text(dir + "/cpu.cfs_period_us").c_str());
            if (q > 0 && p > 0) keep(static_cast<int>(std::max<long long>(1, (q + p - 1) / p)));
        }
    }
    return quota;
}

}  // namespace

std::optional<int> cpu_max_quota(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || period <= 0 || quota == "max") return std::nullopt;
    char* end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    if (end == quota.c_str() || *end != '\0' || q <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>((q + period - 1) / period, 1 << 20));
}

std::optional<int> other_running_tasks(const std::string& loadavg) {
    std::istringstream in(loadavg);
    std::string a, b, c, tasks;
    if (!(in >> a >> b >> c >> tasks)) return std::nullopt;
    const std::size_t slash = tasks.find('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    char* end = nullptr;
    const long running = std::strtol(tasks.c_str(), &end, 10);
    if (end != tasks.c_str() + slash || running < 1) return std::nullopt;
    return static_cast<int>(std::min<long>(running - 1, 1 << 20));
}

int usable_cpus() {
    int cpus = affinity_cpus();
    if (const std::optional<int> quota = cgroup_quota()) cpus = std::min(cpus, *quota);
    return std::max(cpus, 1);
}

int threads_for(std::int64_t cells, int usable, int others, int online) {
    const std::int64_t by_size = std::max<std::int64_t>(1, cells / pixels_per_thread);
    usable = std::max(usable, 1);
    online = std::max(online, usable);
    // The other tasks' share of the usable CPUs, rounded to the nearest.
    // However busy the machine, a large grid keeps a thread per
    // pixels_under_load pixels, up to half the usable CPUs: the scheduler
    // shares a busy CPU between its tasks, so more threads still get more of
    // the machine, and with threads that sleep when they wait a thread that
    // loses its CPU for a while delays the others only until the next
    // barrier.  A small grid's passes are too short for that: a lost CPU
    // costs more than the thread brings.
    const std::int64_t busy = (static_cast<std::int64_t>(std::max(others, 0)) * usable + online / 2) / online;
    const std::int64_t floor =
        std::clamp<std::int64_t>(cells / pixels_under_load, 1, (static_cast<std::int64_t>(usable) + 1) / 2);
    const std::int64_t free = std::max<std::int64_t>(floor, usable - busy);
    return static_cast<int>(std::min({by_size, static_cast<std::int64_t>(usable), free}));
}

int choose_thread_count(std::int64_t cells, int requested) {
    if (requested > 0) {
        omp_set_num_threads(requested);
        return requested;
    }
    if (const char* env = std::getenv("OMP_NUM_THREADS"); env != nullptr && *env != '\0') {
        return omp_get_max_threads();
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int others = other_running_tasks(file_text("/proc/loadavg")).value_or(0);
    // Never above the runtime's count in force: what a limit on processes
    // lets the front end start (thread_limits.h).
    const int threads = std::min(threads_for(cells, usable_cpus(), others, online > 0 ? static_cast<int>(online) : 1),
                                 omp_get_max_threads());
    omp_set_num_threads(threads);
    return threads;
}

RunThreads::RunThreads(std::int64_t cells, int requested)
    : before_(omp_get_max_threads()), count_(choose_thread_count(cells, requested)) {}

RunThreads::~RunThreads() { omp_set_num_threads(before_); }
