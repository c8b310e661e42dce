// Pixels of a line tested 64 at a time, for the loops that look for a few
// pixels among many others.
#ifndef TALVERON_LINE_MASKS_H
#define TALVERON_LINE_MASKS_H

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "run.h"

// Bit k set when p[k] is the empty marker, for k < len (len at most 64).
inline std::uint64_t empty_mask(const int* p, int len) {
    std::uint64_t m = 0;
    int k = 0;
#if defined(__SSE2__)
    const __m128i marker = _mm_set1_epi32(empty_value);
    for (; k + 4 <= len; k += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, marker)));
        m |= static_cast<std::uint64_t>(bits) << k;
    }
#endif
    for (; k < len; ++k) m |= static_cast<std::uint64_t>(p[k] == empty_value) << k;
    return m;
}

#endif
