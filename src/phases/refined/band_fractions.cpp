// The fractions step: band zones keep the fractions of their distance ratio,
// and the integer result is rounded to the nearest unit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "refined.h"
#include "refined_steps.h"
#include "run.h"

// The band pixels the standard interpolation gave are taken with their
// fractions by the driver's pass over every pixel (take_band_pixels).

void band_by_distance(const ContourField& f, int a, std::span<const std::int64_t> pixels, unsigned short code,
                      RefinedWriter& out) {
    const Area& area = f.areas[a];
    const Nearests lower = boundary_distances(f, a, area.levels[0], pixels);
    const Nearests upper = boundary_distances(f, a, area.levels[1], pixels);
    const double z0 = f.values[area.levels[0]];
    const double step = static_cast<double>(f.values[area.levels[1]]) - z0;
    for (std::size_t q = 0; q < pixels.size(); ++q) {
        if (lower[q].level < 0 || upper[q].level < 0) continue;
        out.put(pixels[q], z0 + step * lower[q].distance / (lower[q].distance + upper[q].distance), code);
    }
}
