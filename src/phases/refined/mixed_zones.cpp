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
//
// correctness: RefinedMixedZone compares every pixel of a zone made of two
// overwritten lines with the rule applied by brute force, for the
// transforms and for the propagation of large zones.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "refined.h"
#include "refined_steps.h"

namespace {

bool force_propagation = false;

// The pixel's value from its own nearest boundary contour (level number,
// pixel, distance) and another one: the distance ratio when the other lies
// across the pixel, else the slope continued from the one behind.
struct Pair {
    double z0;
    double d0;
    double z1;
    double d1;
    bool across;
};

double pair_value(const Pair& p, int interval, double lowest, double highest) {
    if (p.across) return p.z0 + (p.z1 - p.z0) * p.d0 / (p.d0 + p.d1);
    const double step = p.z0 - p.z1;
    const double width = std::max(1.0, p.d1 - p.d0);
    const double cap = interval != 0 ? std::abs(static_cast<double>(interval)) : std::abs(step);
    return std::clamp(p.z0 + std::clamp(step * p.d0 / width, -cap, cap), lowest, highest);
}

// A large area with many levels (a frame of empty pixels around the lines
// joins every area along the edge into one): one transform per level over
// its box would cost too much.  Instead, the two nearest boundary pixels of
// different levels are carried from pixel to pixel in two sweeps over the
// box (down and right, then up and left), each pixel keeping the nearest
// source of its neighbours' two and the nearest of another level.  The
// other contour is then that second one.
void mixed_by_propagation(const ContourField& f, int a, std::span<const std::int64_t> pixels, int interval,
                          RefinedWriter& out) {
    const Area& area = f.areas[a];
    const Rect box{std::max(0, area.box.line_lo - 1), std::min(f.lines - 1, area.box.line_hi + 1),
                   std::max(0, area.box.col_lo - 1), std::min(f.cols - 1, area.box.col_hi + 1)};
    const int width = box.col_hi - box.col_lo + 1;
    const std::int64_t cols = f.cols;
    std::vector<std::int64_t> first(static_cast<std::size_t>(box.cells()), -1);
    std::vector<std::int64_t> second(static_cast<std::size_t>(box.cells()), -1);
    const auto at = [&](std::int64_t p) {
        return static_cast<std::size_t>(p / cols - box.line_lo) * width + static_cast<std::size_t>(p % cols - box.col_lo);
    };
    const auto level_of = [&](std::int64_t s) { return f.level[s / cols][s % cols]; };
    const auto d2 = [&](std::int64_t s, int i, int j) {
        const std::int64_t di = s / cols - i;
        const std::int64_t dj = s % cols - j;
        return di * di + dj * dj;
    };
    std::vector<std::int64_t> scratch;
    for (const std::int64_t p : area_boundary(f, a, scratch)) first[at(p)] = p;
    const auto offer = [&](std::size_t k, int i, int j, std::int64_t s) {
        if (s < 0) return;
        const std::int64_t ds = d2(s, i, j);
        const int ls = level_of(s);
        std::int64_t& a1 = first[k];
        std::int64_t& b1 = second[k];
        if (a1 == s || b1 == s) return;
        if (a1 < 0 || ds < d2(a1, i, j) || (ds == d2(a1, i, j) && s < a1)) {
            // s becomes the nearest; the second is the nearer of the old two
            // that are of another level than s.
            std::int64_t keep = -1;
            for (const std::int64_t c : {a1, b1}) {
                if (c >= 0 && level_of(c) != ls && (keep < 0 || d2(c, i, j) < d2(keep, i, j))) keep = c;
            }
            a1 = s;
            b1 = keep;
        } else if (ls != level_of(a1) && (b1 < 0 || ds < d2(b1, i, j) || (ds == d2(b1, i, j) && s < b1))) {
            b1 = s;
        }
    };
    const auto take = [&](int i, int j, int ni, int nj) {
        if (ni < box.line_lo || ni > box.line_hi || nj < box.col_lo || nj > box.col_hi) return;
        const std::size_t k = static_cast<std::size_t>(i - box.line_lo) * width + (j - box.col_lo);
        const std::size_t n = static_cast<std::size_t>(ni - box.line_lo) * width + (nj - box.col_lo);
        offer(k, i, j, first[n]);
        offer(k, i, j, second[n]);
    };
    for (int round = 0; round < 2; ++round) {
        for (int i = box.line_lo; i <= box.line_hi; ++i) {
            for (int j = box.col_lo; j <= box.col_hi; ++j) {
                take(i, j, i - 1, j - 1), take(i, j, i - 1, j), take(i, j, i - 1, j + 1), take(i, j, i, j - 1);
            }
            for (int j = box.col_hi; j >= box.col_lo; --j) take(i, j, i, j + 1);
        }
        for (int i = box.line_hi; i >= box.line_lo; --i) {
            for (int j = box.col_hi; j >= box.col_lo; --j) {
                take(i, j, i + 1, j + 1), take(i, j, i + 1, j), take(i, j, i + 1, j - 1), take(i, j, i, j + 1);
            }
            for (int j = box.col_lo; j <= box.col_hi; ++j) take(i, j, i, j - 1);
        }
    }
    const double lowest = f.values[area.levels.front()];
    const double highest = f.values[area.levels.back()];
    for (const std::int64_t p : pixels) {
        const std::size_t k = at(p);
        if (first[k] < 0 || second[k] < 0) continue;
        const int i = static_cast<int>(p / cols);
        const int j = static_cast<int>(p % cols);
        const std::int64_t q0 = first[k];
        const std::int64_t q1 = second[k];
        const std::int64_t dot = (q0 / cols - i) * (q1 / cols - i) + (q0 % cols - j) * (q1 % cols - j);
        const Pair pair{static_cast<double>(f.values[level_of(q0)]), std::sqrt(static_cast<double>(d2(q0, i, j))),
                        static_cast<double>(f.values[level_of(q1)]), std::sqrt(static_cast<double>(d2(q1, i, j))),
                        dot <= 0};
        out.put(p, pair_value(pair, interval, lowest, highest), source_refined_mixed);
    }
}

}  // namespace

// Tests force the propagation on small zones to cover it (tests/switches.h).
void mixed_zones_force_propagation(bool on);
void mixed_zones_force_propagation(bool on) { force_propagation = on; }

void mixed_zone(const ContourField& f, int a, std::span<const std::int64_t> pixels, int interval,
                RefinedWriter& out) {
    const Area& area = f.areas[a];
    const std::size_t m = area.levels.size();
    if (force_propagation ||
        static_cast<double>(m) * static_cast<double>(area.box.cells()) > 4.0 * f.lines * static_cast<double>(f.cols)) {
        mixed_by_propagation(f, a, pixels, interval, out);
        return;
    }
    std::vector<Nearests> to(m);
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
        const std::size_t other = across != m ? across : behind;
        if (other == m) continue;
        const Pair pair{static_cast<double>(f.values[area.levels[own]]), to[own][q].distance,
                        static_cast<double>(f.values[area.levels[other]]), to[other][q].distance, across != m};
        out.put(pixels[q], pair_value(pair, interval, lowest, highest), source_refined_mixed);
    }
}
