// Exceptions inside a parallel region.  One thrown out of a region (a
// std::bad_alloc from a thread's scratch list) would end the process
// (std::terminate), so each body runs under guard(): the first exception is
// kept, the remaining iterations are skipped, and rethrow() throws it again
// once the region has ended, on the thread that started it.
#ifndef TALVERON_REGION_ERRORS_H
#define TALVERON_REGION_ERRORS_H

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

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

#endif
