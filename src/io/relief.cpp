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
    for (int j = 0; j < nb_col; ++j) {
        const int e = line[j];
        if (e == empty_value) {
            out[j] = 0;
            continue;
        }
        auto at = [e, nb_col](const int* row, int col) -> std::int64_t {
            if (row == nullptr || col < 0 || col >= nb_col || row[col] == empty_value) return e;
            return row[col];
        };
        const std::int64_t a = at(above, j - 1), b = at(above, j), c = at(above, j + 1);
        const std::int64_t d = at(line, j - 1), f = at(line, j + 1);
        const std::int64_t g = at(below, j - 1), h = at(below, j), k = at(below, j + 1);
        const double p = static_cast<double>((c + 2 * f + k) - (a + 2 * d + g)) * scale;
        const double q = static_cast<double>((g + 2 * h + k) - (a + 2 * b + c)) * scale;
        const double shade = (cos_z + sin_z * (q * sin_a - p * cos_a)) / std::sqrt(1.0 + p * p + q * q);
        const double level = shade > 0 ? 254.0 * shade + 0.5 : 0.0;
        out[j] = static_cast<unsigned char>(1 + std::min(254, static_cast<int>(level)));
    }
}

