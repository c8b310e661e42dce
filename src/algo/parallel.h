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
//
// Ordered strips: strips of lines made on several threads and taken in
// their order on one thread at a time, as the writers of the rasters, the
// relief and the source map need: the bytes of a file are made in parallel
// and written in sequence.
#ifndef TALVERON_PARALLEL_H
#define TALVERON_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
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

// Lines per strip of about `pixels` pixels of `width`, at least 1 and at
// most `height`.
inline int strip_lines_for(std::size_t pixels, int width, int height) {
    const auto w = static_cast<std::size_t>(std::max(width, 1));
    return static_cast<int>(std::clamp<std::size_t>(pixels / w, 1, static_cast<std::size_t>(std::max(height, 1))));
}

// The lines 0 .. lines - 1 cut into strips of `strip_lines`.  Each thread
// has a State of its own (default-constructed; its constructor must not
// throw).  make(state, strip, first, count) runs on any thread;
// take(state, strip, first, count) runs on one thread at a time, strip
// after strip, with the state that made the strip.  The first failure of
// either is kept and returned, once the threads are done: no strip after it
// is taken.  leave(state) runs once per thread at the end, one at a time.
template <class State, class Make, class Take, class Leave>
std::exception_ptr ordered_strips(int lines, int strip_lines, bool threads, Make&& make, Take&& take,
                                  Leave&& leave) {
    const int strips = static_cast<int>((static_cast<std::int64_t>(lines) + strip_lines - 1) / strip_lines);
    std::exception_ptr error;
#pragma omp parallel if (threads)
    {
        State state;
#pragma omp for ordered schedule(static, 1)
        for (int s = 0; s < strips; ++s) {
            const int first = s * strip_lines;
            const int count = std::min(strip_lines, lines - first);
            std::exception_ptr mine;
            try {
                make(state, s, first, count);
            } catch (...) {
                mine = std::current_exception();
            }
#pragma omp ordered
            if (!error) {
                try {
                    if (mine) std::rethrow_exception(mine);
                    take(state, s, first, count);
                } catch (...) {
                    error = std::current_exception();
                }
            }
        }
#pragma omp critical(talveron_ordered_strips)
        leave(state);
    }
    return error;
}

#endif
