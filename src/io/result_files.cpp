#include "result_files.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "output_set.h"
#include "run.h"

void write_results(const Run& run, OutputSet& fs) {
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
}
