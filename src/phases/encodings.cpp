#include "encodings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "phase_grids.h"
#include "run.h"

void Min_max(Run& run, int* Minv, int* maxv, const int* const* tab, int NBcol, int NBlig) {
    int lo = *Minv;
    int hi = *maxv;
    const bool threads = static_cast<std::int64_t>(NBlig) * NBcol >= parallel_cells;
#pragma omp parallel for schedule(static) reduction(min : lo) reduction(max : hi) if (threads)
    for (int i = 0; i < NBlig; ++i) {
        const int* row = tab[i];
        for (int j = 0; j < NBcol; ++j) {
            lo = std::min(lo, row[j]);
            hi = std::max(hi, row[j]);
        }
    }
    for (int i = 199; i < NBlig; i += 200) say(run, " linea %d\n", i + 1);
    *Minv = lo;
    *maxv = hi;
    say(run, "\n Min=%d  Max=%d", lo, hi);
}

unsigned char stretch_byte(int z, int min_al, int max_al) {
    // 255 * (z - min) / (max - min) + 0.5, truncated.  In double precision
    // this is the exactly rounded quotient for all 32-bit inputs (the
    // quotient never lies within rounding error of a half), so the integer
    // form below gives the same value, without overflow: z - min and
    // max - min reach 2^32 - 1 and are formed in 64 bits.
    const std::int64_t range = static_cast<std::int64_t>(max_al) - min_al;
    if (range <= 0) return 0;  // flat range: the stretch has no slope
    const std::int64_t offset = static_cast<std::int64_t>(z) - min_al;
    return static_cast<unsigned char>((510 * offset + range) / (2 * range));
}

unsigned short tenth_word(int z) {
    // z * 0.1 truncated equals z / 10 truncated for every 32-bit z.
    return static_cast<unsigned short>(static_cast<std::uint32_t>(z / 10) & 0xFFFFu);
}

void find_range(Run& run) {
    run.min_al = 1000000;
    run.max_al = -1000000;
    Min_max(run, &run.min_al, &run.max_al, lend<OutputGrids>(run).final_grid.rows(), run.nb_col, run.nb_lig);
}

void encode_lines(const Run& run, int first, int count, unsigned char* one, unsigned char* two) {
    const int lo = run.min_al;
    const int hi = run.max_al;
    const auto n = static_cast<std::size_t>(run.nb_col);
    const GridView<const int> final_grid = lend<OutputGrids>(run).final_grid;
    for (int k = 0; k < count; ++k) {
        const int* z = final_grid[first + k];
        unsigned char* o = one + static_cast<std::size_t>(k) * n;
        unsigned char* t = two + static_cast<std::size_t>(k) * n * 2;
        for (std::size_t j = 0; j < n; ++j) {
            o[j] = stretch_byte(z[j], lo, hi);
            const unsigned v = tenth_word(z[j]);
            t[2 * j] = static_cast<unsigned char>(v);
            t[2 * j + 1] = static_cast<unsigned char>(v >> 8);
        }
    }
}
