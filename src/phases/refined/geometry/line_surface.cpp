#include "line_surface.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <omp.h>

#include "line_faces.h"
#include "refined_steps.h"
#include "segment_index.h"

namespace {

constexpr int square = 4;  // pixels a side of the squares that share candidates
// Pixels a side of the blocks, four squares by four, whose squares may
// share one search of the index for a level (see nearest_by_face).
constexpr int block = 4 * square;
// They share it on maps of few segments (at least 16 pixels a segment),
// whose pixels lie mostly far from their lines, and on the others where the
// block's centre lies at least far_from pixels from the level's lines:
// there a square's own search reads many rings of buckets, and the block's
// candidates are few beside them.  Near the lines of a dense map, each
// square searches on its own: a block's candidates would be many more than
// each square needs.  The result is the same either way, the time is not:
// on a 2000 x 2000 map of 20 m lines half of which lies beyond its lowest
// line, one thread, the refined step takes 1.23 s instead of 1.76 s with
// every square searching on its own (about the same for far_from from 8
// to 64); on jacksboro_dense, 75 % of its pixels on a line, two threads,
// 0.131 s against 0.124 s (the test of the block's distance), where it took
// 0.35 s with every block sharing.
bool few_segments(const ContourLines& c, int lines, int cols) {
    const double per_segment = static_cast<double>(lines) * cols / std::max<std::size_t>(1, c.segments.size());
    return per_segment >= 16;
}
constexpr double far_from = 16;

// The curves' slope at a line, in units of the band's mean slope, at most
// this.  Chosen by measurement (bench/vector_accuracy.py, RMSE at
// smoothing 1): without a limit, 32.8 on synth_s4_half (a flat beyond a
// cliff) and 28.4 on synth_s2_sparse; at 3 (a monotone cubic) 11.6 and
// 25.9 but 3.95 on volcano_sparse against 3.43 and 2.76 against 2.53 on
// jacksboro_dense; at 6, 17.4, 27.8, 3.32 and 2.60, no case worse by more
// than 3 % than without a limit.
constexpr double max_end_slope = 6;

// Pixels a side of the index's buckets: about four segments a bucket.
int bucket_for(const ContourLines& c, int lines, int cols) {
    const double per_segment = static_cast<double>(lines) * cols / std::max<std::size_t>(1, c.segments.size());
    return static_cast<int>(std::clamp(std::round(6 * std::sqrt(per_segment)), 4.0, 48.0));
}

// The levels of the lines and of each face.
struct Levels {
    std::vector<int> values;      // distinct altitudes, increasing
    std::vector<int> of_line;     // level number of each line
    std::vector<int> of_segment;  // level number of each segment
};

Levels levels_of(const ContourLines& c) {
    Levels l;
    for (const LineSegment& s : c.segments) l.values.push_back(s.value);
    std::sort(l.values.begin(), l.values.end());
    l.values.erase(std::unique(l.values.begin(), l.values.end()), l.values.end());
    l.of_line.assign(static_cast<std::size_t>(std::max(0, c.lines)), -1);
    l.of_segment.resize(c.segments.size());
    for (std::size_t k = 0; k < c.segments.size(); ++k) {
        const LineSegment& s = c.segments[k];
        const int n = static_cast<int>(std::lower_bound(l.values.begin(), l.values.end(), s.value) - l.values.begin());
        l.of_segment[k] = n;
        if (s.line >= 0 && s.line < c.lines) l.of_line[static_cast<std::size_t>(s.line)] = n;
    }
    return l;
}

// A face's lines by level: lines[at[k] .. at[k + 1]) are of level level[k].
struct FaceLevels {
    std::vector<int> level;
    std::vector<int> at;
    std::vector<int> lines;
};

std::vector<FaceLevels> face_levels(const LineFaces& faces, const Levels& levels) {
    std::vector<FaceLevels> out(static_cast<std::size_t>(faces.count()));
    for (int f = 0; f < faces.count(); ++f) {
        std::vector<std::pair<int, int>> by;  // (level, line)
        for (const int line : faces.bounding[static_cast<std::size_t>(f)]) {
            by.emplace_back(levels.of_line[static_cast<std::size_t>(line)], line);
        }
        std::sort(by.begin(), by.end());
        FaceLevels& fl = out[static_cast<std::size_t>(f)];
        for (std::size_t k = 0; k < by.size(); ++k) {
            if (k == 0 || by[k].first != by[k - 1].first) {
                fl.level.push_back(by[k].first);
                fl.at.push_back(static_cast<int>(k));
            }
            fl.lines.push_back(by[k].second);
        }
        fl.at.push_back(static_cast<int>(by.size()));
    }
    return out;
}

// The nearest segment of one level: its distance and number (-1, -1 for
// none).
using Found = std::pair<double, int>;

// Each of `count` pixels' nearest segment among `own` into found[q * m]:
// the exact minimum over them, the first of equal distances in their
// order.  The candidates are laid side by side, each with the inverse of
// its squared length, so that the loop over them divides nothing.
void nearest_in_square(const ContourLines& c, const std::vector<int>& own, const std::int64_t* pixels, int count,
                       int cols, std::vector<double>& soa, Found* found, std::size_t m) {
    const std::size_t nc = own.size();
    soa.resize(5 * nc);
    double* const sx = soa.data();
    double* const sy = sx + nc;
    double* const sdx = sy + nc;
    double* const sdy = sdx + nc;
    double* const sinv = sdy + nc;
    for (std::size_t t = 0; t < nc; ++t) {
        const LineSegment& g = c.segments[static_cast<std::size_t>(own[t])];
        sx[t] = g.x0;
        sy[t] = g.y0;
        sdx[t] = g.x1 - g.x0;
        sdy[t] = g.y1 - g.y0;
        const double len2 = sdx[t] * sdx[t] + sdy[t] * sdy[t];
        sinv[t] = len2 > 0 ? 1 / len2 : 0;
    }
    for (int q = 0; q < count; ++q) {
        const double py = static_cast<double>(pixels[q] / cols);
        const double px = static_cast<double>(pixels[q] % cols);
        double best = std::numeric_limits<double>::infinity();
        std::size_t at = 0;
        for (std::size_t t = 0; t < nc; ++t) {
            const double ax = px - sx[t];
            const double ay = py - sy[t];
            double u = (ax * sdx[t] + ay * sdy[t]) * sinv[t];
            u = u < 0 ? 0 : (u > 1 ? 1 : u);
            const double ex = ax - u * sdx[t];
            const double ey = ay - u * sdy[t];
            const double e = ex * ex + ey * ey;
            if (e < best) {
                best = e;
                at = t;
            }
        }
        found[static_cast<std::size_t>(q) * m] = Found{std::sqrt(best), own[at]};
    }
}

// The pass over the squares: for every pixel, its nearest segment of each
// level of its face, handed to sink(pixel, found, levels) with found[k]
// for level k of the face.
template <typename Sink>
void nearest_by_face(const ContourLines& c, const SegmentIndex& index, const LineFaces& faces,
                     const std::vector<FaceLevels>& by_face, int lines, int cols, Sink sink) {
    const bool always_shared = few_segments(c, lines, cols);
    const int bl_lines = (lines + block - 1) / block;
    const int bl_cols = (cols + block - 1) / block;
    const std::int64_t blocks = static_cast<std::int64_t>(bl_lines) * bl_cols;
    const int subs = block / square;  // squares a side of a block
    const double reach = (square - 1) * std::sqrt(2.0);        // twice a square's half-diagonal
    const double block_reach = (block - 1) * std::sqrt(2.0);  // twice a block's
    const bool threads = static_cast<std::int64_t>(lines) * cols >= (std::int64_t{1} << 14) && !omp_in_parallel();
#pragma omp parallel if (threads)
    {
        std::vector<int> mark(static_cast<std::size_t>(std::max(0, c.lines)), -1);
        int stamp = 0;
        std::vector<int> here;  // the block's faces
        std::vector<std::int64_t> pixels;  // the face's pixels in the block, square by square
        std::vector<int> first;            // where each square's pixels start in `pixels`
        std::vector<int> candidates;       // near the block's centre
        std::vector<std::pair<double, int>> near;  // near a square's centre, with that distance
        std::vector<int> near_square;
        std::vector<Found> results;  // level by level, pixel by pixel
        std::vector<std::pair<double, int>> work;
        std::vector<double> soa;  // a square's candidates, coordinate by coordinate
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < blocks; ++b) {
            const int i0 = static_cast<int>(b / bl_cols) * block;
            const int j0 = static_cast<int>(b % bl_cols) * block;
            const int i1 = std::min(lines, i0 + block);
            const int j1 = std::min(cols, j0 + block);
            here.clear();
            for (int i = i0; i < i1; ++i) {
                for (int j = j0; j < j1; ++j) {
                    const int f = faces.face[static_cast<std::size_t>(static_cast<std::int64_t>(i) * cols + j)];
                    if (std::find(here.begin(), here.end(), f) == here.end()) here.push_back(f);
                }
            }
            for (const int f : here) {
                const FaceLevels& fl = by_face[static_cast<std::size_t>(f)];
                if (fl.level.empty()) continue;
                pixels.clear();
                first.assign(static_cast<std::size_t>(subs * subs + 1), 0);
                for (int si = 0; si < subs; ++si) {
                    for (int sj = 0; sj < subs; ++sj) {
                        for (int i = i0 + si * square; i < std::min(i1, i0 + (si + 1) * square); ++i) {
                            for (int j = j0 + sj * square; j < std::min(j1, j0 + (sj + 1) * square); ++j) {
                                const std::int64_t p = static_cast<std::int64_t>(i) * cols + j;
                                if (faces.face[static_cast<std::size_t>(p)] == f) pixels.push_back(p);
                            }
                        }
                        first[static_cast<std::size_t>(si * subs + sj + 1)] = static_cast<int>(pixels.size());
                    }
                }
                const std::size_t m = fl.level.size();
                const std::size_t n = pixels.size();
                results.assign(m * n, Found{-1.0, -1});
                for (std::size_t k = 0; k < m; ++k) {
                    ++stamp;
                    for (int at = fl.at[k]; at < fl.at[k + 1]; ++at) mark[static_cast<std::size_t>(fl.lines[static_cast<std::size_t>(at)])] = stamp;
                    const auto keep = [&](int s) {
                        return mark[static_cast<std::size_t>(c.segments[static_cast<std::size_t>(s)].line)] == stamp;
                    };
                    const double bx = j0 + (block - 1) / 2.0;
                    const double by = i0 + (block - 1) / 2.0;
                    bool shared = always_shared;
                    if (!shared) shared = !index.any_within(bx, by, fl.level[k], far_from, keep);
                    candidates.clear();
                    if (shared) {
                        index.nearest_and_near(bx, by, fl.level[k], block_reach, keep, candidates, work);
                        if (candidates.empty()) continue;
                    }
                    for (int sq = 0; sq < subs * subs; ++sq) {
                        const int from = first[static_cast<std::size_t>(sq)];
                        const int to = first[static_cast<std::size_t>(sq + 1)];
                        if (from == to) continue;
                        const double cy = i0 + (sq / subs) * square + (square - 1) / 2.0;
                        const double cx = j0 + (sq % subs) * square + (square - 1) / 2.0;
                        const std::vector<int>* own = &near_square;
                        if (!shared) {
                            // The square's own search.
                            near_square.clear();
                            index.nearest_and_near(cx, cy, fl.level[k], reach, keep, near_square, work);
                        } else {
                            // The square's own candidates, from the block's:
                            // the segment nearest to the square's centre is
                            // among them, and so is each pixel's.
                            near.clear();
                            double nearest = -1;
                            for (const int s : candidates) {
                                const double d = std::sqrt(nearest_on_segment(c.segments[static_cast<std::size_t>(s)], cx, cy).d2);
                                if (nearest < 0 || d < nearest) nearest = d;
                                near.emplace_back(d, s);
                            }
                            const double limit = (nearest + reach) * (1 + 1e-12) + 1e-9;
                            near_square.clear();
                            for (const auto& [d, s] : near) {
                                if (d <= limit) near_square.push_back(s);
                            }
                        }
                        if (own->empty()) continue;
                        nearest_in_square(c, *own, pixels.data() + from, to - from, cols, soa,
                                          results.data() + static_cast<std::size_t>(from) * m + k, m);
                    }
                }
                for (std::size_t q = 0; q < n; ++q) sink(pixels[q], &results[q * m], m);
            }
        }
    }
}

// The rise of a one-level face above its line's level at distance d0 from
// the line: the slope of the band behind the line (`step` over `width`)
// continued, levelling off at the face's farthest distance R, at most
// `limit` (an interval).  A `held` face rises at its farthest pixel at
// most half of `limit`: no line of the next level lies in it, so its far
// end is somewhere within the interval, and the middle of that is the
// guess that errs least; the whole dome is scaled down to it, so that it
// keeps its shape.  Edge areas are held, unless they head for altitude 0:
// those are taken as a coast, the sea lying flat at 0, which no line marks.
// Chosen by measurement (bench/vector_accuracy.py, RMSE at the best
// smoothing): volcano_sparse 3.305 -> 2.546 (its plain beyond the lowest
// line had been taken down by a whole interval), bei_sparse 0.742 ->
// 0.649, no case worse by more than 2.3 % (jacksboro_dense 2.604 ->
// 2.663).  At smoothing 1: holding the coast too, olinda_dense 1.146 ->
// 1.95; a plain cap at half the interval instead, volcano_sparse 2.74;
// holding the summits as well, volcano_sparse the same and synth_s1_sparse
// 18.07 -> 18.55.
double dome_rise(double step, double width, double d0, double R, double limit, bool held) {
    const double rise = step * (d0 - d0 * d0 / (2 * R)) / width;
    if (!held) return std::clamp(rise, -limit, limit);
    const double far = std::abs(step) * R / (2 * width);
    const double most = limit / 2;
    return far > most ? rise * (most / far) : rise;
}

// The pixel's value from its own nearest line and another (as the
// mixed-zone step reads it): the distance ratio when the other lies across
// the pixel, else the slope continued from the one behind.
double mixed_value(double z0, double d0, double z1, double d1, bool across, int interval, double lowest,
                   double highest) {
    if (across) return z0 + (z1 - z0) * d0 / (d0 + d1);
    const double step = z0 - z1;
    const double width = std::max(1.0, d1 - d0);
    const double cap = interval != 0 ? std::abs(static_cast<double>(interval)) : std::abs(step);
    return std::clamp(z0 + std::clamp(step * d0 / width, -cap, cap), lowest, highest);
}

// Each pixel's two lines (see LinePixel), from its face's levels.
std::vector<LinePixel> two_lines(const ContourLines& contours, const SegmentIndex& index, const LineFaces& faces,
                                 const std::vector<FaceLevels>& by_face, int lines, int cols) {
    const std::vector<LineSegment>& segs = contours.segments;
    std::vector<LinePixel> two(static_cast<std::size_t>(lines) * static_cast<std::size_t>(cols));
    const auto sink = [&](std::int64_t p, const Found* seen, std::size_t m) {
        LinePixel& px = two[static_cast<std::size_t>(p)];
        if (m <= 2) {
            px.d0 = seen[0].first;
            px.s0 = seen[0].second;
            if (m == 2) {
                px.d1 = seen[1].first;
                px.s1 = seen[1].second;
            }
            return;
        }
        // Mixed: the nearest line first, then the nearest one of another
        // level across from it (its direction at least a right angle
        // from the first one's), else the nearest one behind.
        const double py = static_cast<double>(p / cols);
        const double pxx = static_cast<double>(p % cols);
        std::size_t own = m;
        for (std::size_t l = 0; l < m; ++l) {
            if (seen[l].second >= 0 && (own == m || seen[l].first < seen[own].first)) own = l;
        }
        if (own == m) return;
        const SegmentPoint o = nearest_on_segment(segs[static_cast<std::size_t>(seen[own].second)], pxx, py);
        std::size_t across = m, behind = m;
        for (std::size_t l = 0; l < m; ++l) {
            if (l == own || seen[l].second < 0) continue;
            const SegmentPoint t = nearest_on_segment(segs[static_cast<std::size_t>(seen[l].second)], pxx, py);
            const double dot = (o.x - pxx) * (t.x - pxx) + (o.y - py) * (t.y - py);
            std::size_t& slot = dot <= 0 ? across : behind;
            if (slot == m || seen[l].first < seen[slot].first) slot = l;
        }
        px.d0 = seen[own].first;
        px.s0 = seen[own].second;
        if (across != m) {
            px.d1 = seen[across].first;
            px.s1 = seen[across].second;
        } else if (behind != m) {
            px.d1 = seen[behind].first;
            px.s1 = -2 - seen[behind].second;
        }
    };
    nearest_by_face(contours, index, faces, by_face, lines, cols, sink);
    return two;
}

// The widths of the bands beyond each line that a summit, an edge area or a
// curved band follows, and the reach of each face of one level.
struct BeyondLines {
    std::vector<float> to_lower;  // per segment: the band below its level, infinite for none
    std::vector<float> to_upper;  // the band above it
    std::vector<double> reach;    // per face: its farthest distance (faces of one level)
};

BeyondLines bands_beyond_lines(const RefinedSteps& steps, const ContourLines& contours, const Levels& levels,
                               const LineFaces& faces, const std::vector<FaceLevels>& by_face,
                               const SegmentIndex& index, const std::vector<LinePixel>& two, bool threads) {
    // The band on either side of each segment: the width (d0 + d1) at the
    // pixel of a band face on that side that lies nearest to the segment,
    // kept as one 64-bit word (the distance's float bits above the width's,
    // so that the smaller distance is the smaller word) and taken by an
    // atomic minimum.  Where no pixel of a band on that side has the
    // segment for its nearest (a short segment), the width is the distance
    // from the segment's middle to the nearest segment of the next level on
    // that side, searched in the index.
    const std::vector<LineSegment>& segs = contours.segments;
    const std::size_t n_segs = segs.size();
    const std::size_t cells = two.size();
    constexpr std::uint64_t none = ~std::uint64_t{0};
    std::vector<std::uint64_t> side_lower(n_segs, none);  // the band below the segment's level
    std::vector<std::uint64_t> side_upper(n_segs, none);  // the band above it
    const auto word = [](double d, double w) {
        return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(static_cast<float>(d))) << 32 |
               std::bit_cast<std::uint32_t>(static_cast<float>(w));
    };
    const auto keep_min = [](std::uint64_t& slot, std::uint64_t v) {
        std::atomic_ref<std::uint64_t> a(slot);
        std::uint64_t old = a.load(std::memory_order_relaxed);
        while (v < old && !a.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
        }
    };
    // The farthest distance in each face of one level.
    BeyondLines out;
    std::vector<double>& reach = out.reach;
    reach.assign(static_cast<std::size_t>(faces.count()), 1.0);
    std::vector<unsigned char> wanted(n_segs, 0);
#pragma omp parallel for schedule(static) if (threads)
    for (std::size_t p = 0; p < cells; ++p) {
        const LinePixel& px = two[p];
        if (px.s0 < 0 || px.s1 < 0) continue;
        const FaceLevels& fl = by_face[static_cast<std::size_t>(faces.face[p])];
        if (fl.level.size() != 2) continue;
        const double w = px.d0 + px.d1;
        keep_min(side_upper[static_cast<std::size_t>(px.s0)], word(px.d0, w));
        keep_min(side_lower[static_cast<std::size_t>(px.s1)], word(px.d1, w));
    }
    for (std::size_t p = 0; p < cells; ++p) {
        const LinePixel& px = two[p];
        if (px.s0 < 0) continue;
        const int f = faces.face[p];
        const std::size_t m = by_face[static_cast<std::size_t>(f)].level.size();
        if (m == 1) {
            wanted[static_cast<std::size_t>(px.s0)] = 1;
            reach[static_cast<std::size_t>(f)] = std::max(reach[static_cast<std::size_t>(f)], px.d0);
        } else if (m == 2 && steps.curved_bands && px.s1 >= 0) {
            wanted[static_cast<std::size_t>(px.s0)] |= 2;  // its band below
            wanted[static_cast<std::size_t>(px.s1)] |= 4;  // its band above
        }
    }
    const int top = static_cast<int>(levels.values.size()) - 1;
    const float infinite = std::numeric_limits<float>::infinity();
    std::vector<float>& to_lower = out.to_lower;
    std::vector<float>& to_upper = out.to_upper;
    to_lower.assign(n_segs, infinite);
    to_upper.assign(n_segs, infinite);
#pragma omp parallel for schedule(dynamic, 256) if (threads)
    for (std::size_t k = 0; k < n_segs; ++k) {
        if (!wanted[k]) continue;
        const LineSegment& g = segs[k];
        const int l = levels.of_segment[k];
        const auto width = [&](std::uint64_t side, int other, const std::vector<std::uint64_t>* sides) {
            if (side != none) return std::bit_cast<float>(static_cast<std::uint32_t>(side & 0xffffffffu));
            // The nearest segment along the same line with a width on
            // that side, a few segments either way.
            if (sides != nullptr) {
                for (std::size_t step = 1; step <= 8; ++step) {
                    for (const std::size_t n : {k - step, k + step}) {
                        if (n >= n_segs || segs[n].line != g.line || (*sides)[n] == none) continue;
                        return std::bit_cast<float>(static_cast<std::uint32_t>((*sides)[n] & 0xffffffffu));
                    }
                }
            }
            if (other < 0 || other > top) return infinite;
            int found = -1;
            const double d2 = index.nearest((g.x0 + g.x1) / 2, (g.y0 + g.y1) / 2, other, [](int) { return true; }, found);
            return found >= 0 ? static_cast<float>(std::sqrt(d2)) : infinite;
        };
        // A summit's line looks for a band on either side: one of them is
        // its face, which holds none.
        if (wanted[k] & 1) {
            if (side_lower[k] != none || side_upper[k] != none) {
                to_lower[k] = side_lower[k] != none ? width(side_lower[k], -1, nullptr) : infinite;
                to_upper[k] = side_upper[k] != none ? width(side_upper[k], -1, nullptr) : infinite;
            } else {
                to_lower[k] = width(none, l - 1, &side_lower);
                to_upper[k] = width(none, l + 1, &side_upper);
            }
        }
        if (wanted[k] & 2) to_lower[k] = width(side_lower[k], l - 1, &side_lower);
        if (wanted[k] & 4) to_upper[k] = width(side_upper[k], l + 1, &side_upper);
    }
    return out;
}

// Every pixel that a switched-on step covers, from its two lines.
void write_line_surface(Run& run, const LineSurfaceGrids& grids, RefinedSurface& s, const Levels& levels,
                        const LineFaces& faces,
                        const std::vector<FaceLevels>& by_face, const std::vector<LinePixel>& two,
                        const BeyondLines& beyond, bool threads) {
    RefinedWriter out(run, grids.altitudes, grids.source_map, s);
    const RefinedSteps& steps = run.refined;
    const std::vector<float>& to_lower = beyond.to_lower;
    const std::vector<float>& to_upper = beyond.to_upper;
    const std::vector<double>& reach = beyond.reach;
    const int top = static_cast<int>(levels.values.size()) - 1;
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
    const double interval = run.interval;
    const double cap_interval = std::abs(interval);
#pragma omp parallel for schedule(static) if (threads)
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            const std::size_t p = static_cast<std::size_t>(i) * cols + j;
            const LinePixel& px = two[p];
            if (px.s0 < 0) continue;
            const int f = faces.face[p];
            const FaceLevels& fl = by_face[static_cast<std::size_t>(f)];
            const std::size_t m = fl.level.size();
            const double d0 = px.d0;
            const double d1 = px.d1;
            if (m == 1 && !steps.shaped_ends) continue;
            if (m > 2 && !steps.mixed_zones) continue;
            if (m == 1) {
                // A summit, a pit or an edge area: the band behind the line.
                const int own = fl.level[0];
                const double z0 = levels.values[static_cast<std::size_t>(own)];
                const float lo = to_lower[static_cast<std::size_t>(px.s0)];
                const float hi = to_upper[static_cast<std::size_t>(px.s0)];
                if (std::isinf(lo) && std::isinf(hi)) continue;  // nothing to follow
                const bool use_hi = hi < lo;
                const double step = z0 - levels.values[static_cast<std::size_t>(own + (use_hi ? 1 : -1))];
                const double width = std::max(1.0, static_cast<double>(use_hi ? hi : lo));
                const double limit = cap_interval > 0 ? cap_interval : std::abs(step);
                const double R = reach[static_cast<std::size_t>(f)];
                const bool edge = faces.reaches_edge[static_cast<std::size_t>(f)] != 0;
                out.put(i, j, z0 + dome_rise(step, width, d0, R, limit, edge && z0 + std::copysign(limit, step) != 0),
                        edge ? source_refined_edge : source_refined_summit);
                continue;
            }
            if (px.s1 == -1) continue;
            if (m == 2) {
                const int la = fl.level[0];
                const int lb = fl.level[1];
                const double a = levels.values[static_cast<std::size_t>(la)];
                const double b = levels.values[static_cast<std::size_t>(lb)];
                const double band = b - a;
                const double w = d0 + d1;
                if (!(w > 0)) {
                    out.put(i, j, a, source_refined_band);
                    continue;
                }
                const double t = d0 / w;
                if (!steps.curved_bands) {
                    out.put(i, j, a + band * t, source_refined_band);
                    continue;
                }
                // The slopes at either line: the mean of this band's and the
                // band's beyond, weighted by the other's width.
                const double own_slope = band / w;
                const auto slope_at = [&](float beyond_width, double beyond_band) {
                    if (std::isinf(beyond_width) || !(beyond_width > 0)) return own_slope;
                    const double wo = beyond_width;
                    return (wo * own_slope + w * (beyond_band / wo)) / (wo + w);
                };
                const double m0 =
                    la > 0 ? slope_at(to_lower[static_cast<std::size_t>(px.s0)], a - levels.values[static_cast<std::size_t>(la - 1)])
                           : own_slope;
                const double m1 =
                    lb < top ? slope_at(to_upper[static_cast<std::size_t>(px.s1)], levels.values[static_cast<std::size_t>(lb + 1)] - b)
                             : own_slope;
                const double t2 = t * t;
                const double t3 = t2 * t;
                // Each end's slope at most max_end_slope times the band's
                // mean slope: next to a cliff (a band of a pixel or two
                // beyond the line) the weighted slope would bend a wide band
                // down to its far line and hold it there.
                const double alpha = std::min(m0 * w / band, max_end_slope);
                const double beta = std::min(m1 * w / band, max_end_slope);
                double h = (t3 - 2 * t2 + t) * alpha + (3 * t2 - 2 * t3) + (t3 - t2) * beta;
                h = std::clamp(h, 0.0, 1.0);
                out.put(i, j, a + band * h, source_refined_curved);
                continue;
            }
            // A mixed face.
            const bool across = px.s1 >= 0;
            const int other = across ? px.s1 : -2 - px.s1;
            const double z0 = levels.values[static_cast<std::size_t>(levels.of_segment[static_cast<std::size_t>(px.s0)])];
            const double z1 = levels.values[static_cast<std::size_t>(levels.of_segment[static_cast<std::size_t>(other)])];
            out.put(i, j,
                    mixed_value(z0, d0, z1, d1, across, run.interval, levels.values[static_cast<std::size_t>(fl.level.front())],
                                levels.values[static_cast<std::size_t>(fl.level.back())]),
                    source_refined_mixed);
        }
    }
}

}  // namespace

std::vector<std::vector<double>> face_level_distances(const ContourLines& lines, int nb_lig, int nb_col) {
    const Levels levels = levels_of(lines);
    LineFaces faces;
    label_line_faces(lines, nb_lig, nb_col, faces);
    const std::vector<FaceLevels> by_face = face_levels(faces, levels);
    const SegmentIndex index(lines.segments, levels.of_segment, nb_lig, nb_col, bucket_for(lines, nb_lig, nb_col));
    std::vector<std::vector<double>> out(static_cast<std::size_t>(nb_lig) * nb_col);
    for (std::size_t p = 0; p < out.size(); ++p) {
        out[p].assign(by_face[static_cast<std::size_t>(faces.face[p])].level.size(), -1.0);
    }
    nearest_by_face(lines, index, faces, by_face, nb_lig, nb_col, [&](std::int64_t p, const Found* found, std::size_t m) {
        for (std::size_t k = 0; k < m; ++k) out[static_cast<std::size_t>(p)][k] = found[k].first;
    });
    return out;
}

void refine_surface_from_lines(Run& run, const LineSurfaceGrids& grids, const ContourLines& contours,
                               RefinedSurface& s) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
    const std::size_t cells = static_cast<std::size_t>(lines) * static_cast<std::size_t>(cols);
    s = RefinedSurface{};
    s.lines = lines;
    s.cols = cols;
    s.z.resize(cells);
    run.band_fractions.release();
    const bool threads = worth_threads(run);
    // The standard surface where no face is bounded by a line.
#pragma omp parallel for schedule(static) if (threads)
    for (int i = 0; i < lines; ++i) {
        float* z = s.z.data() + static_cast<std::size_t>(i) * cols;
        for (int j = 0; j < cols; ++j) z[j] = static_cast<float>(grids.altitudes[i][j]);
    }
    if (contours.empty() || cells == 0) return;

    const Levels levels = levels_of(contours);
    LineFaces faces;
    label_line_faces(contours, lines, cols, faces);
    const std::vector<FaceLevels> by_face = face_levels(faces, levels);
    const SegmentIndex index(contours.segments, levels.of_segment, lines, cols, bucket_for(contours, lines, cols));
    const std::vector<LinePixel> two = two_lines(contours, index, faces, by_face, lines, cols);
    const BeyondLines beyond = bands_beyond_lines(run.refined, contours, levels, faces, by_face, index, two, threads);
    write_line_surface(run, grids, s, levels, faces, by_face, two, beyond, threads);
}
