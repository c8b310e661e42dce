// The contour field and the refined driver's pass over the pixels, the slow
// way: the areas by a flood fill from each unnumbered pixel in scan order,
// each area's boundary by looking at every contour pixel's four neighbours,
// and the pass pixel by pixel as the rule reads, with the band check against
// the whole band table.
#ifndef TALVERON_LITERAL_CONTOUR_FIELD_H
#define TALVERON_LITERAL_CONTOUR_FIELD_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "contour_field.h"

struct Run;
struct RefinedSurface;

namespace literal {

// An area as the flood fill finds it.
struct Area {
    std::vector<int> levels;  // level numbers on the boundary, increasing
    bool reaches_edge = false;
    AreaKind kind = AreaKind::none;
    Rect box;
    bool bounded_by(int l) const { return std::binary_search(levels.begin(), levels.end(), l); }
};

struct ContourField {
    std::vector<int> values;               // the contour altitudes, increasing
    std::vector<std::vector<int>> level;   // per pixel, -1 off the contours
    std::vector<std::vector<int>> area;    // per pixel, -1 on the contours
    std::vector<Area> areas;               // levels, edge, kind, box
    std::vector<std::vector<std::int64_t>> boundary;  // every area's, in scan order
    std::vector<std::vector<std::int64_t>> of_level;
};

// From the contour pixels (code 1 in itab3, altitudes in itab).
ContourField contour_field(const Run& run);

// The pass over every pixel after the contour field `f`: `z` (the
// fractions, when with_fractions) made the standard surface, the band pixels
// with a fraction written with their code into z, itab and itab3, the
// others a step wants listed by area.
std::vector<std::vector<std::int64_t>> take_band_pixels(Run& run, const ::ContourField& f, std::vector<float>& z,
                                                        bool with_fractions);

}  // namespace literal

#endif
