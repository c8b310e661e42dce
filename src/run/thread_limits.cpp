/*
 * Measures how many threads can exist at once by starting them and holding them blocked, and
 * lowers a requested count to fit such a figure.
 */
#include "thread_limits.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's mask is larger than the fixed cpu_set_t; the result is then 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return 1;
}

namespace {

struct Probe {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
};

extern "C" void* wait_for_release(void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    std::unique_lock<std::mutex> hold(probe->m);
    probe->cv.wait(hold, [probe] { return probe->release; });
    return nullptr;
}

}  // namespace

int startable_threads(int at_most) {
    Probe probe;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);  // they only wait: little memory, little address space
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(std::max(0, at_most)));
    for (int k = 0; k < at_most; ++k) {
        pthread_t t;
        if (pthread_create(&t, &attr, wait_for_release, &probe) != 0) break;
        started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    {
        // Set under the mutex, so a thread between testing the flag and sleeping cannot miss the
        // wake-up.
        std::lock_guard<std::mutex> hold(probe.m);
        probe.release = true;
    }
    probe.cv.notify_all();
    // Joined before returning, because the threads use probe in this stack frame.
    for (pthread_t t : started) pthread_join(t, nullptr);
    return static_cast<int>(started.size());
}

// With 8 asked and 10 startable the result is 5: 5 + 6 exceeds 10, 4 + 5 fits.
int threads_within(int asked, int startable) {
    // An OpenMP team of t starts t - 1 threads, GDAL's pool t.
    int t = std::max(1, asked);
    while (t > 1 && (t - 1) + t > startable) --t;
    return t;
}
