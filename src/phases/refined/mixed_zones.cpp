// The mixed-zone step: an area whose boundary holds other than two
// consecutive contours (lines overwritten where contours run closer than a
// pixel, contours that are not consecutive, several levels meeting) is not
// given one band for the whole area.  Each pixel takes its own nearest
// boundary contour, and, of the nearest boundary contours of the other
// levels, the nearest one that does not lie on the same side of the pixel
// (its direction at least a right angle from the first one's): the pixel
// lies between those two and gets their distance ratio.  A level that lies
// only behind the pixel's own contour (where the two lines merged) does not
// count.  When no other level lies across, the pixel is beyond its own
// contour, as on a summit, and continues the slope from the nearest level
// behind it, by at most one interval, and without leaving the range of the
// area's levels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "refined.h"
#include "refined_steps.h"

void mixed_zone(const ContourField& f, int a, const std::vector<std::int64_t>& pixels, int interval,
                RefinedWriter& out) {
    const Area& area = f.areas[a];
    const std::size_t m = area.levels.size();
    std::vector<std::vector<Nearest>> to(m);
    for (std::size_t l = 0; l < m; ++l) to[l] = boundary_distances(f, a, area.levels[l], pixels);
    const std::int64_t cols = f.cols;
    const double lowest = f.values[area.levels.front()];
    const double highest = f.values[area.levels.back()];
    for (std::size_t q = 0; q < pixels.size(); ++q) {
        std::size_t own = m;
        for (std::size_t l = 0; l < m; ++l) {
            if (to[l][q].level >= 0 && (own == m || to[l][q].distance < to[own][q].distance)) own = l;
        }
        if (own == m) continue;
        const std::int64_t pi = pixels[q] / cols;
        const std::int64_t pj = pixels[q] % cols;
        const std::int64_t oi = to[own][q].pixel / cols - pi;
        const std::int64_t oj = to[own][q].pixel % cols - pj;
        std::size_t across = m;
        std::size_t behind = m;
        for (std::size_t l = 0; l < m; ++l) {
            if (l == own || to[l][q].level < 0) continue;
            const std::int64_t li = to[l][q].pixel / cols - pi;
            const std::int64_t lj = to[l][q].pixel % cols - pj;
            std::size_t& slot = oi * li + oj * lj <= 0 ? across : behind;
            if (slot == m || to[l][q].distance < to[slot][q].distance) slot = l;
        }
        const double z0 = f.values[area.levels[own]];
        const double d0 = to[own][q].distance;
        if (across != m) {
            const double z1 = f.values[area.levels[across]];
            const double d1 = to[across][q].distance;
            out.put(pixels[q], z0 + (z1 - z0) * d0 / (d0 + d1), source_refined_mixed);
        } else if (behind != m) {
            const double step = z0 - f.values[area.levels[behind]];
            const double width = std::max(1.0, to[behind][q].distance - d0);
            const double cap = interval != 0 ? std::abs(static_cast<double>(interval)) : std::abs(step);
            const double z = z0 + std::clamp(step * d0 / width, -cap, cap);
            out.put(pixels[q], std::clamp(z, lowest, highest), source_refined_mixed);
        }
    }
}
