#include "encodings.h"

#include <cstdint>

#include "run.h"

void Min_max(Run& run, int* Minv, int* maxv, int** tab, int NBcol, int NBlig) {
    int lo = *Minv;
    int hi = *maxv;
    for (int i = 0; i < NBlig; ++i) {
        if ((i + 1) % 200 == 0) say(run, " linea %d\n", i + 1);
        const int* row = tab[i];
        for (int j = 0; j < NBcol; ++j) {
            if (row[j] < lo) lo = row[j];
            if (row[j] > hi) hi = row[j];
        }
    }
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

void encode_outputs(Run& run) {
    run.min_al = 1000000;
    run.max_al = -1000000;
    Min_max(run, &run.min_al, &run.max_al, run.itab1, run.nb_col, run.nb_lig);
    const int lo = run.min_al;
    const int hi = run.max_al;
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        const int* z = run.itab1[i];
        zone_t* one = run.tab[i];
        unsigned short* two = run.itab3[i];
        for (int j = 0; j < run.nb_col; ++j) {
            one[j] = stretch_byte(z[j], lo, hi);
            two[j] = tenth_word(z[j]);
        }
    }
}
