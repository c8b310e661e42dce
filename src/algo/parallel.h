// Parallel regions and the strips they share out.
//
// Exceptions: one thrown out of a region (a std::bad_alloc from a thread's
// scratch list) would end the process (std::terminate), so each body runs
// under RegionErrors::guard(): the first exception is kept, the remaining
// bodies are skipped, and rethrow() throws it again once the region has
// ended, on the thread that started it.
//
// Strips: lines (or any items) first .. first + lines - 1 cut into `count`
// consecutive strips whose sizes differ by at most one, strip s from
// begin(s) to end(s) - 1.  Where a result is gathered strip by strip in
// strip order, it does not depend on which thread did which strip.
#ifndef TALVERON_PARALLEL_H
#define TALVERON_PARALLEL_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

class RegionErrors {
public:
    template <class F>
    void guard(F&& body) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!first_) first_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void rethrow() {
        if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
};

struct Strips {
    std::int64_t first = 0;
    std::int64_t lines = 0;
    int count = 1;  // at least 1

    Strips() = default;
    Strips(std::int64_t first_line, std::int64_t line_count, int strip_count)
        : first(first_line), lines(line_count), count(strip_count < 1 ? 1 : strip_count) {}
    int begin(int s) const { return static_cast<int>(first + lines * s / count); }
    int end(int s) const { return begin(s + 1); }
};

// Threads a parallel region would start here (1 without OpenMP).
inline int region_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

#endif
