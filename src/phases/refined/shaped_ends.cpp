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
#include <span>
#include <vector>

#include <omp.h>

#include "refined.h"
#include "refined_steps.h"

Nearest nearest_of_two_levels(const ContourField& f, int lo, int hi, int line, int column, bool hi_first) {
    // The nearest pixel of level l at a squared distance below `bound`
    // (anywhere when bound < 0) into `out` and its squared distance into
    // `d2`; false when there is none.
    const auto search = [&](int l, std::int64_t bound, Nearest& out, std::int64_t& d2) {
        std::int64_t from = -1;
        d2 = nearest_in_scan_order(f.of_level[static_cast<std::size_t>(l)], f.cols, line, column, from, bound);
        if (d2 < 0 || (bound >= 0 && d2 >= bound)) return false;
        out = Nearest{std::sqrt(static_cast<double>(d2)), l, from};
        return true;
    };
    Nearest first;
    Nearest second;
    std::int64_t d2_first = -1;
    std::int64_t d2_second = -1;
    if (lo < 0 || hi < 0) {
        if (lo >= 0 || hi >= 0) search(lo >= 0 ? lo : hi, -1, first, d2_first);
        return first;
    }
    const int first_level = hi_first ? hi : lo;
    const int second_level = hi_first ? lo : hi;
    if (!search(first_level, -1, first, d2_first)) {
        search(second_level, -1, second, d2_second);
        return second;
    }
    if (!hi_first) {
        // hi only where strictly nearer: below lo's squared distance, and
        // then only if the distances differ.
        return search(hi, d2_first, second, d2_second) && second.distance < first.distance ? second : first;
    }
    // lo wherever its distance is no greater than hi's: below the first
    // squared distance whose root exceeds it.
    std::int64_t bound = d2_first + 1;
    while (std::sqrt(static_cast<double>(bound)) <= first.distance) ++bound;
    return search(lo, bound, second, d2_second) ? second : first;
}

void shaped_end(const ContourField& f, int a, std::span<const std::int64_t> pixels, int interval,
                RefinedWriter& out) {
    const Area& area = f.areas[a];
    const int own = area.levels[0];
    const int lo = own - 1;
    const int hi = own + 1 < static_cast<int>(f.values.size()) ? own + 1 : -1;
    if (lo < 0 && hi < 0) return;  // a single level on the whole map: nothing to follow
    const Nearests to_own = boundary_distances(f, a, own, pixels);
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
    // Written below for every pixel that has a nearest boundary pixel, and
    // read for those only.
    std::vector<std::size_t, UnwrittenAllocator<std::size_t>> at(pixels.size());
    // The band behind each ring pixel that is some pixel's nearest.
    std::vector<Nearest> behind(ring.size());
    const double z0 = f.values[own];
    const double cap = std::abs(static_cast<double>(interval));
    // The largest distance to the area's level.
    double reach = 1;
    const unsigned short code = area.kind == AreaKind::summit ? source_refined_summit : source_refined_edge;
    // One parallel region for the three loops: a late thread holds up the
    // others at fewer places.
#pragma omp parallel if (spread)
    {
        std::size_t last = 0;
#pragma omp for schedule(static) reduction(max : reach)
        for (std::int64_t q = 0; q < count; ++q) {
            const Nearest& n = to_own[static_cast<std::size_t>(q)];
            if (n.level < 0) continue;
            reach = std::max(reach, n.distance);
            if (last >= ring.size() || ring[last] != n.pixel) last = ring_index(n.pixel);
            at[static_cast<std::size_t>(q)] = last;
            unsigned char& mark = nearest_to_some[last];
#pragma omp atomic write
            mark = 1;
        }
        // The level found nearer for the last ring pixel is searched first
        // for the next: along a ring it is mostly the same.
        bool hi_first = false;
#pragma omp for schedule(dynamic, 64)
        for (std::size_t r = 0; r < ring.size(); ++r) {
            if (!nearest_to_some[r]) continue;
            behind[r] = nearest_of_two_levels(f, lo, hi, static_cast<int>(ring[r] / f.cols),
                                              static_cast<int>(ring[r] % f.cols), hi_first);
            hi_first = behind[r].level == hi;
        }
#pragma omp for schedule(static)
        for (std::int64_t q = 0; q < count; ++q) {
            const Nearest& own_nearest = to_own[static_cast<std::size_t>(q)];
            if (own_nearest.level < 0) continue;
            const Nearest& b = behind[at[static_cast<std::size_t>(q)]];
            if (b.level < 0) continue;
            const double step = z0 - f.values[b.level];
            const double width = std::max(1.0, b.distance);
            const double limit = cap > 0 ? cap : std::abs(step);
            const double d = own_nearest.distance;
            const double rise = step * (d - d * d / (2 * reach)) / width;
            out.put(pixels[static_cast<std::size_t>(q)], z0 + std::clamp(rise, -limit, limit), code);
        }
    }
}
