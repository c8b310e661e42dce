// The arithmetic of the band interpolation that a pixel's result rests on:
// which contour value of the table a pixel holds, the distance the list
// scan keeps and the truncation of the altitude.  Shared by the one-piece
// interpolation and the interpolation of a strip, which must agree to the
// bit.
#ifndef TALVERON_BAND_VALUES_H
#define TALVERON_BAND_VALUES_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "line_masks.h"

namespace band_values {

// The distance that the list scan keeps for a squared distance d2 to the
// nearest contour pixel: 99999.0, lowered to the square root when that is
// strictly smaller.  A contour without pixels leaves 99999.0.
inline double list_distance(bool has_pixels, std::int64_t d2) {
    double distance = 99999.0;
    if (!has_pixels) return distance;
    const double d = std::sqrt(static_cast<double>(d2));
    if (distance > d) distance = d;
    return distance;
}

// The altitude v truncated toward zero, as (int)v gives it, for v between
// two ints (it lies between mit[k] and mat[k]), without switching the x87
// rounding mode as (int)v does.  The double nearest to v truncates to the
// same integer or, when it rounds onto an integer beyond v (v within 2^-22
// below it), to one step further from zero; the nearest double is never
// nearer zero than an integer that v reaches, since that integer is a double
// at least as near.
inline int truncate_altitude(long double v) {
    int t = static_cast<int>(static_cast<double>(v));
    if (v >= 0) {
        if (static_cast<long double>(t) > v) --t;
    } else if (static_cast<long double>(t) < v) {
        ++t;
    }
    return t;
}

// The altitude of a zone pixel of a band whose lower contour is `base`,
// from its two distances, in the order the interpolation forms it.
inline long double band_altitude(long double interval, long double base, double distinf, double distsup) {
    const double distot = distinf + distsup;
    return interval / (long double)distot * (long double)distinf + base;
}

// The contour values of the table, mit[1] + (c - 1) * interval for
// c = 1 .. nbplage + 1.
struct ContourValues {
    std::int64_t base;
    std::int64_t step;
    std::int64_t count;
    double reciprocal;  // 1 / step, rounded

    ContourValues(std::int64_t base_, std::int64_t step_, std::int64_t count_)
        : base(base_), step(step_), count(count_), reciprocal(1.0 / static_cast<double>(step_)) {}

    // Index c of value x, or 0 when x is not a contour value of the table.
    // Within the table's range offset / step lies in 0 .. count - 1.  When
    // step divides offset, offset * reciprocal is that quotient q within a
    // relative 2^-52, far less than 1/2 away, so rounding it gives q; when it
    // does not, no integer times step is offset.  One product then tells
    // which, instead of a division.
    int index(int x) const {
        const std::int64_t offset = static_cast<std::int64_t>(x) - base;
        const std::int64_t last = (count - 1) * step;
        if (step > 0 ? (offset < 0 || offset > last) : (offset > 0 || offset < last)) return 0;
        const auto q = static_cast<std::int64_t>(static_cast<double>(offset) * reciprocal + 0.5);
        if (q * step != offset) return 0;
        return static_cast<int>(q + 1);
    }
};

// Calls f(j) for the columns j of a line of contour indexes where the index
// is not 0, left to right, testing the line 64 pixels at a time.
template <typename F>
void for_each_indexed(const int* index, int nb_col, F&& f) {
    for (int base = 0; base < nb_col; base += 64) {
        const int len = std::min(64, nb_col - base);
        const std::uint64_t zero = value_mask(index + base, len, 0);
        std::uint64_t indexed = ~zero & (len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1);
        while (indexed != 0) {
            f(base + __builtin_ctzll(indexed));
            indexed &= indexed - 1;
        }
    }
}

}  // namespace band_values

#endif
