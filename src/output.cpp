#include "output.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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

void output_phase(Run& run) {
    say(run, "\n\n Guardando el archivo\n");
    encode_outputs(run);

    FileSet& fs = run.files;
    // 1-byte raster, then the 4-byte one, then the 2-byte one: line by
    // line, little-endian.  Each line goes out in pieces of at most `chunk`
    // values, so the conversion buffer stays small however wide the grid.
    const std::size_t n = static_cast<std::size_t>(run.nb_col);
    constexpr std::size_t chunk = 16384;
    std::vector<unsigned char> bytes(std::min(n, chunk) * 4);
    for (int i = 0; i < run.nb_lig; ++i) {
        for (std::size_t j0 = 0; j0 < n; j0 += chunk) {
            const std::size_t m = std::min(chunk, n - j0);
            for (std::size_t j = 0; j < m; ++j) bytes[j] = static_cast<unsigned char>(run.tab[i][j0 + j]);
            fs.f2.write(bytes.data(), m);
        }
    }
    for (int i = 0; i < run.nb_lig; ++i) {
        for (std::size_t j0 = 0; j0 < n; j0 += chunk) {
            const std::size_t m = std::min(chunk, n - j0);
            for (std::size_t j = 0; j < m; ++j) {
                const auto v = static_cast<std::uint32_t>(run.itab1[i][j0 + j]);
                bytes[4 * j] = static_cast<unsigned char>(v);
                bytes[4 * j + 1] = static_cast<unsigned char>(v >> 8);
                bytes[4 * j + 2] = static_cast<unsigned char>(v >> 16);
                bytes[4 * j + 3] = static_cast<unsigned char>(v >> 24);
            }
            fs.f4.write(bytes.data(), 4 * m);
        }
    }
    for (int i = 0; i < run.nb_lig; ++i) {
        for (std::size_t j0 = 0; j0 < n; j0 += chunk) {
            const std::size_t m = std::min(chunk, n - j0);
            for (std::size_t j = 0; j < m; ++j) {
                const unsigned v = run.itab3[i][j0 + j];
                bytes[2 * j] = static_cast<unsigned char>(v);
                bytes[2 * j + 1] = static_cast<unsigned char>(v >> 8);
            }
            fs.f3.write(bytes.data(), 2 * m);
        }
    }
    fs.f2d.print("%d\n%d\n%d\n", 0, 255, run.taille_pix);
    fs.f3d.print("%d\n%d\n%d\n", run.min_al / 10, run.max_al / 10, run.taille_pix);
    fs.f4d.print("%d\n%d\n%d\n", run.min_al, run.max_al, run.taille_pix);
    say(run, "\n");
}
