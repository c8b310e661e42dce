// Strips of lines made on several threads and taken in their order on one
// thread at a time, as the writers of the rasters, the relief and the
// source map need: the bytes of a file are made in parallel and written in
// sequence.
#ifndef TALVERON_ORDERED_STRIPS_H
#define TALVERON_ORDERED_STRIPS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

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
