#include "relief.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "run.h"

void relief_line(const int* const* z, int nb_lig, int nb_col, double cell, int i, unsigned char* out) {
    // Horn's differences over the window   a b c
    //                                      d e f
    //                                      g h k   (line i - 1 on top):
    //   p = dz/dx = ((c + 2f + k) - (a + 2d + g)) / (8 cell)   (east)
    //   q = ((g + 2h + k) - (a + 2b + c)) / (8 cell)            (south)
    // The usual slope/aspect form, with zenith Z = 90 - 45 degrees, sun
    // direction A = 90 - 315 degrees counted from the x axis, tan slope =
    // sqrt(p^2 + q^2) and aspect = atan2(q, -p), is
    //   cos Z cos slope + sin Z sin slope cos(A - aspect)
    //     = (cos Z + sin Z (q sin A - p cos A)) / sqrt(1 + p^2 + q^2),
    // which is what is computed here, without a trigonometric call per pixel
    // (the aspect's special cases for p = 0 fall out of the same formula).
    static const double zenith = 45.0 * std::numbers::pi / 180.0;
    static const double sun = (90.0 - 315.0) * std::numbers::pi / 180.0;
    static const double cos_z = std::cos(zenith), sin_z = std::sin(zenith);
    static const double sin_a = std::sin(sun), cos_a = std::cos(sun);
    const int* above = i > 0 ? z[i - 1] : nullptr;
    const int* line = z[i];
    const int* below = i + 1 < nb_lig ? z[i + 1] : nullptr;
    const double scale = 1.0 / (8.0 * cell);
    auto shade_of = [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t f,
                        std::int64_t g, std::int64_t h, std::int64_t k) {
        const double p = static_cast<double>((c + 2 * f + k) - (a + 2 * d + g)) * scale;
        const double q = static_cast<double>((g + 2 * h + k) - (a + 2 * b + c)) * scale;
        const double shade = (cos_z + sin_z * (q * sin_a - p * cos_a)) / std::sqrt(1.0 + p * p + q * q);
        const double level = shade > 0 ? 254.0 * shade + 0.5 : 0.0;
        return static_cast<unsigned char>(1 + std::min(254, static_cast<int>(level)));
    };
    auto edge_pixel = [&](int j) {
        const int e = line[j];
        if (e == empty_value) return static_cast<unsigned char>(0);
        auto at = [e, nb_col](const int* row, int col) -> std::int64_t {
            if (row == nullptr || col < 0 || col >= nb_col || row[col] == empty_value) return e;
            return row[col];
        };
        return shade_of(at(above, j - 1), at(above, j), at(above, j + 1), at(line, j - 1), at(line, j + 1),
                        at(below, j - 1), at(below, j), at(below, j + 1));
    };
    if (above == nullptr || below == nullptr || nb_col < 3) {
        for (int j = 0; j < nb_col; ++j) out[j] = edge_pixel(j);
        return;
    }
    // Inside the grid every neighbour exists: the same values, without the
    // tests for the border.
    out[0] = edge_pixel(0);
    for (int j = 1; j + 1 < nb_col; ++j) {
        const int e = line[j];
        if (e == empty_value) {
            out[j] = 0;
            continue;
        }
        auto v = [e](int x) -> std::int64_t { return x == empty_value ? e : x; };
        out[j] = shade_of(v(above[j - 1]), v(above[j]), v(above[j + 1]), v(line[j - 1]), v(line[j + 1]),
                          v(below[j - 1]), v(below[j]), v(below[j + 1]));
    }
    out[nb_col - 1] = edge_pixel(nb_col - 1);
}

