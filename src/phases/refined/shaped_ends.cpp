// The shaped-ends step: an area bounded by one level (a summit, a pit, or an
// area beyond the last contour that reaches the map's edge) is not left
// flat.  The pixel's nearest boundary pixel q (the area's level, at
// distance d) has behind it the band to the next level up or down, whose
// nearest pixel lies at distance w from q: the band rises or falls one step
// over w.  The pixel starts with that slope and levels off at the area's
// farthest pixel (R, the largest d): a dome,
//     level + step * (d - d^2 / 2R) / w,
// by at most one interval, since no further contour crosses the area.  On a
// summit or pit the top is round instead of a cone's point; on a plane cut
// by the map's edge the slope flattens towards the edge.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <omp.h>

#include "refined.h"
#include "refined_steps.h"

void shaped_end(const ContourField& f, int a, const std::vector<std::int64_t>& pixels, int interval,
                RefinedWriter& out) {
    const Area& area = f.areas[a];
    const int own = area.levels[0];
    const int lo = own - 1;
    const int hi = own + 1 < static_cast<int>(f.values.size()) ? own + 1 : -1;
    if (lo < 0 && hi < 0) return;  // a single level on the whole map: nothing to follow
    const std::vector<Nearest> to_own = boundary_distances(f, a, own, pixels);
    // A large area (one beyond the last contour all along the map's edge)
    // is done alone, on every thread; each pixel's value is its own.
    const bool spread = !omp_in_parallel() && pixels.size() >= (std::size_t{1} << 16);
    // The band behind each boundary pixel that is some pixel's nearest: the
    // distance from it to the nearest pixel of the next level up or down.
    // The boundary pixels of the area's level, in scan order, are the
    // nearest pixels' only candidates.
    const std::vector<std::int64_t> ring = boundary_of_level(f, a, own);
    const auto ring_index = [&](std::int64_t pixel) {
        return static_cast<std::size_t>(std::lower_bound(ring.begin(), ring.end(), pixel) - ring.begin());
    };
    std::vector<unsigned char> nearest_to_some(ring.size(), 0);
    const std::int64_t count = static_cast<std::int64_t>(pixels.size());
    // Each pixel's nearest boundary pixel, as its place in the ring;
    // neighbouring pixels often share it, so the last one is tried first.
    std::vector<std::size_t> at(pixels.size(), 0);
#pragma omp parallel if (spread)
    {
        std::size_t last = 0;
#pragma omp for schedule(static)
        for (std::int64_t q = 0; q < count; ++q) {
            const Nearest& n = to_own[static_cast<std::size_t>(q)];
            if (n.level < 0) continue;
            if (last >= ring.size() || ring[last] != n.pixel) last = ring_index(n.pixel);
            at[static_cast<std::size_t>(q)] = last;
            unsigned char& mark = nearest_to_some[last];
#pragma omp atomic write
            mark = 1;
        }
    }
    std::vector<Nearest> behind(ring.size());
#pragma omp parallel for schedule(dynamic, 64) if (spread)
    for (std::size_t r = 0; r < ring.size(); ++r) {
        if (!nearest_to_some[r]) continue;
        const int i = static_cast<int>(ring[r] / f.cols);
        const int j = static_cast<int>(ring[r] % f.cols);
        for (const int l : {lo, hi}) {
            if (l < 0) continue;
            std::int64_t from = -1;
            const std::int64_t d2 = nearest_on_line_order(f, f.of_level[static_cast<std::size_t>(l)], i, j, from);
            const double d = std::sqrt(static_cast<double>(d2));
            if (d2 >= 0 && (behind[r].level < 0 || d < behind[r].distance)) behind[r] = Nearest{d, l, from};
        }
    }
    const double z0 = f.values[own];
    const double cap = std::abs(static_cast<double>(interval));
    double reach = 1;
#pragma omp parallel for schedule(static) reduction(max : reach) if (spread)
    for (std::int64_t q = 0; q < count; ++q) reach = std::max(reach, to_own[static_cast<std::size_t>(q)].distance);

    const unsigned short code = area.kind == AreaKind::summit ? source_refined_summit : source_refined_edge;
#pragma omp parallel for schedule(static) if (spread)
    for (std::size_t q = 0; q < pixels.size(); ++q) {
        if (to_own[q].level < 0) continue;
        const Nearest& b = behind[at[q]];
        if (b.level < 0) continue;
        const double step = z0 - f.values[b.level];
        const double width = std::max(1.0, b.distance);
        const double limit = cap > 0 ? cap : std::abs(step);
        const double d = to_own[q].distance;
        const double rise = step * (d - d * d / (2 * reach)) / width;
        out.put(pixels[q], z0 + std::clamp(rise, -limit, limit), code);
    }
}
