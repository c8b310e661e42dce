// Pixels of a line tested 64 at a time, for the loops that look for a few
// pixels among many others.
#ifndef TALVERON_LINE_MASKS_H
#define TALVERON_LINE_MASKS_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "run.h"

// Bit k set when p[k] is value, for k < len (len at most 64).
inline std::uint64_t value_mask(const int* p, int len, int value) {
    std::uint64_t m = 0;
    int k = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(value);
    for (; k + 4 <= len; k += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, wanted)));
        m |= static_cast<std::uint64_t>(bits) << k;
    }
#endif
    for (; k < len; ++k) m |= static_cast<std::uint64_t>(p[k] == value) << k;
    return m;
}

// The same for a line of 16-bit cells (source-map codes).
inline std::uint64_t value_mask(const unsigned short* p, int len, unsigned short value) {
    std::uint64_t m = 0;
    int k = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi16(static_cast<short>(value));
    for (; k + 16 <= len; k += 16) {
        const __m128i lo = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), wanted);
        const __m128i hi = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 8)), wanted);
        const int bits = _mm_movemask_epi8(_mm_packs_epi16(lo, hi));
        m |= static_cast<std::uint64_t>(static_cast<unsigned>(bits)) << k;
    }
#endif
    for (; k < len; ++k) m |= static_cast<std::uint64_t>(p[k] == value) << k;
    return m;
}

// Bit k set when p[k] is NaN, for k < len (len at most 64).
inline std::uint64_t nan_mask(const float* p, int len) {
    std::uint64_t m = 0;
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= len; k += 4) {
        const __m128 v = _mm_loadu_ps(p + k);
        m |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpunord_ps(v, v))) << k;
    }
#endif
    for (; k < len; ++k) m |= static_cast<std::uint64_t>(std::isnan(p[k])) << k;
    return m;
}

// Bit k set when p[k] is the empty marker, for k < len (len at most 64).
inline std::uint64_t empty_mask(const int* p, int len) { return value_mask(p, len, empty_value); }

// Runs of set bits along a line, from column `from` to nb_col - 1, where
// mask(base, len) gives the bits of columns base .. base + len - 1 (len at
// most 64, the bits above clear).  The masks are taken word by word, left to
// right.

// Calls f(first, last) for each run, left to right.  A run is handed over
// once its end is found, after the masks of its words and before those of
// any later word, so f may write the pixels of the run it is given.
template <typename Mask, typename F>
void for_each_run(int from, int nb_col, const Mask& mask, F&& f) {
    bool open = false;
    int first = 0;
    for (int base = from; base < nb_col; base += 64) {
        const int len = std::min(64, nb_col - base);
        const std::uint64_t inside = mask(base, len);
        const std::uint64_t outside = ~inside & (len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1);
        int pos = 0;  // bits below pos are done with
        while (pos < len) {
            const std::uint64_t next = (open ? outside : inside) & ~((std::uint64_t{1} << pos) - 1);
            if (next == 0) break;
            const int k = __builtin_ctzll(next);
            if (open) {
                f(first, base + k - 1);
            } else {
                first = base + k;
            }
            open = !open;
            pos = k + 1;
        }
    }
    if (open) f(first, nb_col - 1);
}

// The number of runs: the bits set whose left neighbour is clear (the
// column left of `from` counts as clear).
template <typename Mask>
std::int64_t count_runs_of_bits(int from, int nb_col, const Mask& mask) {
    std::int64_t n = 0;
    std::uint64_t before = 0;  // the last bit of the word before
    for (int base = from; base < nb_col; base += 64) {
        const int len = std::min(64, nb_col - base);
        const std::uint64_t inside = mask(base, len);
        n += __builtin_popcountll(inside & ~((inside << 1) | before));
        before = (inside >> (len - 1)) & 1;
    }
    return n;
}

#endif
