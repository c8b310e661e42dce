#include "contour_field.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <span>
#include <vector>

#include <omp.h>

#include "line_masks.h"
#include "parallel.h"
#include "run.h"
#include "runs.h"
#include "sourcemap.h"

bool Area::bounded_by(int l) const { return std::binary_search(levels.begin(), levels.end(), l); }

namespace {

// Areas whose box holds this many cells or more have their boundary listed
// by the labelling: they hold at least 127 pixels each.
std::int64_t listed_box_cells = 4096;

}  // namespace

// Tests move the limit to take either way on small grids (tests/switches.h).
void contour_field_set_listed_box_cells(std::int64_t cells);
void contour_field_set_listed_box_cells(std::int64_t cells) { listed_box_cells = cells; }

bool boundary_listed(const Rect& box) { return box.cells() >= listed_box_cells; }

std::int64_t listed_box_limit() { return listed_box_cells; }

namespace {

// The area of every run (`spans`, line by line; line i's runs numbered from
// offset[i]): the runs joined into areas (runs.h) block by block of lines
// on their own threads, then across the blocks; whatever the order of the
// joins, each area's root is its earliest run.  The areas are numbered in
// the scan order of their first pixel; their count goes to `areas`.
std::vector<int> area_of_runs(const std::vector<std::vector<Span>>& spans, const std::vector<std::int64_t>& offset,
                              bool threads, int& areas) {
    const int lines = static_cast<int>(spans.size());
    const Strips blocks_of_lines(0, lines, threads ? std::max(1, std::min(region_threads(), lines)) : 1);
    std::vector<std::int64_t> first(static_cast<std::size_t>(blocks_of_lines.count) + 1);
    for (int b = 0; b <= blocks_of_lines.count; ++b) first[static_cast<std::size_t>(b)] = offset[blocks_of_lines.begin(b)];
    RunSets<std::int64_t> sets;
    connect_runs(
        sets, blocks_of_lines, first, threads,
        [&spans](int i, std::vector<Span>&) -> const std::vector<Span>& { return spans[static_cast<std::size_t>(i)]; },
        [](int, int, const Span&, std::int64_t) {});
    // A run's parent is an earlier run (the earlier run of two stays the
    // root), so one pass in run order takes every run to its root, and
    // numbers the roots, each area's first run, in scan order.
    const std::int64_t runs = offset[static_cast<std::size_t>(lines)];
    std::vector<int> id_of(static_cast<std::size_t>(runs));
    areas = 0;
    for (std::int64_t r = 0; r < runs; ++r) {
        const std::int64_t p = sets.parent(r);
        id_of[static_cast<std::size_t>(r)] = p == r ? areas++ : id_of[static_cast<std::size_t>(p)];
    }
    return id_of;
}

// Each area's bounding box and whether it reaches the map's edge.
void bound_areas(ContourField& f, const std::vector<std::vector<Span>>& spans, const std::vector<std::int64_t>& offset,
                 const std::vector<int>& id_of) {
    const int lines = f.lines;
    const int cols = f.cols;
    for (int i = 0; i < lines; ++i) {
        const int* const id = id_of.data() + offset[i];
        for (std::size_t n = 0; n < spans[i].size(); ++n) {
            Area& a = f.areas[static_cast<std::size_t>(id[n])];
            const Span& s = spans[i][n];
            if (a.box.line_hi < a.box.line_lo) {
                a.box = Rect{i, i, s.first, s.last};  // its first run
            } else {
                a.box.line_hi = i;
                a.box.col_lo = std::min(a.box.col_lo, s.first);
                a.box.col_hi = std::max(a.box.col_hi, s.last);
            }
            if (i == 0 || i == lines - 1 || s.first == 0 || s.last == cols - 1) a.reaches_edge = true;
        }
    }
}

// The levels on each area's boundary, from the (area, level) pairs the
// blocks found, into one list of every area's levels, area after area
// (f.area_levels): each area's pairs counted, placed, sorted and made
// distinct, each thread taking the pairs of its own range of areas (the
// order of the pairs does not matter), then the lists closed up.
void add_boundary_levels(ContourField& f, const std::vector<std::vector<std::pair<int, int>>>& found, bool threads) {
    const std::size_t area_count = f.areas.size();
    std::vector<std::size_t> first(area_count + 1, 0);  // where each area's pairs go
    std::vector<int> last(area_count, -1);               // the level last taken of each area
    const int ranges = threads ? std::max(1, omp_get_max_threads()) : 1;
    const Strips of_areas(0, static_cast<std::int64_t>(area_count), ranges);
    // A pair of an area in [lo, hi), unless it repeats the area's last one.
    const auto each_pair = [&](int lo, int hi, auto&& take) {
        for (const auto& l : found) {
            for (const auto& e : l) {
                if (e.first < lo || e.first >= hi || last[static_cast<std::size_t>(e.first)] == e.second) continue;
                last[static_cast<std::size_t>(e.first)] = e.second;
                take(static_cast<std::size_t>(e.first), e.second);
            }
        }
        std::fill(last.begin() + lo, last.begin() + hi, -1);
    };
#pragma omp parallel for schedule(static, 1) num_threads(ranges) if (threads)
    for (int t = 0; t < ranges; ++t) {
        each_pair(of_areas.begin(t), of_areas.end(t), [&](std::size_t a, int) { ++first[a + 1]; });
    }
    for (std::size_t a = 0; a < area_count; ++a) first[a + 1] += first[a];
    std::vector<int> levels(first[area_count]);
    RegionErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(ranges) if (threads)
    for (int t = 0; t < ranges; ++t) {
        errors.guard([&] {
            const int lo = of_areas.begin(t);
            const int hi = of_areas.end(t);
            std::vector<std::size_t> next(first.begin() + lo, first.begin() + hi);
            each_pair(lo, hi, [&](std::size_t a, int level) { levels[next[a - static_cast<std::size_t>(lo)]++] = level; });
            for (int a = lo; a < hi; ++a) {
                const auto b = levels.begin() + static_cast<std::ptrdiff_t>(first[static_cast<std::size_t>(a)]);
                const auto e = levels.begin() + static_cast<std::ptrdiff_t>(first[static_cast<std::size_t>(a) + 1]);
                std::sort(b, e);
                // The distinct count in place of the area's end, for below.
                last[static_cast<std::size_t>(a)] = static_cast<int>(std::unique(b, e) - b);
            }
        });
    }
    errors.rethrow();
    // Closed up, in order: each area's distinct levels move down, never up.
    std::size_t at = 0;
    for (std::size_t a = 0; a < area_count; ++a) {
        const std::size_t n = static_cast<std::size_t>(last[a]);
        std::copy(levels.begin() + static_cast<std::ptrdiff_t>(first[a]),
                  levels.begin() + static_cast<std::ptrdiff_t>(first[a] + n), levels.begin() + static_cast<std::ptrdiff_t>(at));
        first[a] = at;
        at += n;
    }
    levels.resize(at);
    f.area_levels = std::move(levels);
    for (std::size_t a = 0; a < area_count; ++a) {
        f.areas[a].levels = AreaLevels(f.area_levels.data() + first[a], static_cast<std::uint32_t>(last[a]));
    }
}

// What bounds each area, from its levels: none, a band, a mixed zone, a
// summit or an edge area.
void classify_areas(const Run& run, ContourField& f, bool threads) {
#pragma omp parallel for schedule(dynamic, 64) if (threads)
    for (std::size_t a = 0; a < f.areas.size(); ++a) {
        Area& area = f.areas[a];
        if (area.levels.size() == 1) {
            area.kind = area.reaches_edge ? AreaKind::edge : AreaKind::summit;
        } else if (area.levels.size() == 2) {
            const std::int64_t gap =
                static_cast<std::int64_t>(f.values[area.levels[1]]) - f.values[area.levels[0]];
            area.kind = gap == std::llabs(run.interval) ? AreaKind::band : AreaKind::mixed;
        } else if (area.levels.size() > 2) {
            area.kind = AreaKind::mixed;
        }
    }
}

// Areas: runs of pixels that are not contour pixels (`spans`, line by
// line), joined into areas numbered in the scan order of their first pixel
// (area_of_runs); their boxes and edges (bound_areas); then, block by block
// of lines, their grid and the areas beside each contour pixel (`contours`,
// in scan order, with their level numbers in `levels`), whence their
// boundary levels (add_boundary_levels) and kinds (classify_areas).
// The area numbers of a grid's lines from its runs: each run's area, -1
// between the runs.
struct AreaLines {
    const std::vector<std::vector<Span>>& spans;
    const std::vector<int>& id_of;
    const std::vector<std::int64_t>& offset;
    int cols;
    // Line i into `area`.
    void operator()(int i, int* area) const {
        int next = 0;
        for (std::size_t n = 0; n < spans[i].size(); ++n) {
            const int id = id_of[offset[i] + static_cast<std::int64_t>(n)];
            std::fill(area + next, area + spans[i][n].first, -1);
            std::fill(area + spans[i][n].first, area + spans[i][n].last + 1, id);
            next = spans[i][n].last + 1;
        }
        std::fill(area + next, area + cols, -1);
    }
};

// Block b of `blocks` of lines: its lines of area numbers written into
// f.area, and the areas beside each of its contour pixels (`list`, of levels
// `list_levels`) looked at: the boundary levels into `out`, the listed
// areas as the pixel's sides (f.sides, f.sides_of, f.side_counts of the
// block).  The block's first and last lines look at copies of the lines of
// the blocks beside it.
void look_beside_contours(ContourField& f, const AreaLines& area_line, int b, int blocks, int listed,
                          const std::vector<std::int64_t>& list, const std::vector<int>& list_levels,
                          std::vector<std::pair<int, int>>& out) {
    const int lines = f.lines;
    const int cols = f.cols;
    const Strips of_lines(0, lines, blocks);
    const int i0 = of_lines.begin(b);
    const int i1 = of_lines.end(b);
    auto& sides = f.sides[static_cast<std::size_t>(b)];
    auto& sides_of = f.sides_of[static_cast<std::size_t>(b)];
    sides_of.resize(list.size());
    auto& counts = f.side_counts[static_cast<std::size_t>(b)];
    counts.assign(static_cast<std::size_t>(listed), 0);
    std::vector<int> before;  // the line above the block, outside it
    std::vector<int> after;   // the line below the block, outside it
    if (i0 > 0 && i0 < i1) {
        before.resize(static_cast<std::size_t>(cols));
        area_line(i0 - 1, before.data());
    }
    if (i1 < lines && i0 < i1) {
        after.resize(static_cast<std::size_t>(cols));
        area_line(i1, after.data());
    }
    if (i0 < i1) area_line(i0, f.area[i0]);
    // The two levels last listed of an area, for many areas at a time
    // (by their number's last bits, enough of them for the areas a few
    // lines hold on a map of many small areas): a band's pair is listed
    // about once.
    struct Recent {
        int area = -1;
        int level[2] = {-1, -1};
    };
    constexpr std::size_t recent_slots = std::size_t{1} << 14;
    std::vector<Recent> recent(recent_slots);
    if (listed > 0) sides.reserve(list.size() + list.size() / 4);
    std::size_t at = 0;
    for (int i = i0; i < i1; ++i) {
        if (i + 1 < i1) area_line(i + 1, f.area[i + 1]);
        const int* const up = i == 0 ? nullptr : i == i0 ? before.data() : f.area[i - 1];
        const int* const here = f.area[i];
        const int* const down = i + 1 == lines ? nullptr : i + 1 == i1 ? after.data() : f.area[i + 1];
        const std::int64_t line_end = static_cast<std::int64_t>(i + 1) * cols;
        for (; at < list.size() && list[at] < line_end; ++at) {
            const int j = static_cast<int>(list[at] - static_cast<std::int64_t>(i) * cols);
            const int l = list_levels[at];
            int seen[4];
            int count = 0;
            unsigned char listed_here = 0;
            const auto add = [&](int a) {
                if (a < 0) return;
                Recent& r = recent[static_cast<std::size_t>(a) & (recent_slots - 1)];
                if (r.area != a) {
                    r = Recent{a, {l, -1}};
                    out.emplace_back(a, l);
                } else if (r.level[0] != l && r.level[1] != l) {
                    r.level[1] = r.level[0];
                    r.level[0] = l;
                    out.emplace_back(a, l);
                }
                for (int k = 0; k < count; ++k) {
                    if (seen[k] == a) return;
                }
                seen[count++] = a;
                const int place = f.areas[static_cast<std::size_t>(a)].listed;
                if (place < 0) return;
                sides.push_back(place);
                ++counts[static_cast<std::size_t>(place)];
                ++listed_here;
            };
            if (up != nullptr) add(up[j]);
            if (j > 0) add(here[j - 1]);
            if (j + 1 < cols) add(here[j + 1]);
            if (down != nullptr) add(down[j]);
            sides_of[at] = listed_here;
        }
    }
}

void label_areas(const Run& run, ContourField& f, std::vector<std::vector<Span>>& spans,
                 const std::vector<std::vector<std::int64_t>>& contours, const std::vector<std::vector<int>>& levels) {
    const int lines = f.lines;
    const int cols = f.cols;
    const bool threads = worth_threads(run);
    std::vector<std::int64_t> offset(static_cast<std::size_t>(lines) + 1, 0);
    for (int i = 0; i < lines; ++i) offset[i + 1] = offset[i] + static_cast<std::int64_t>(spans[i].size());
    int areas = 0;
    const std::vector<int> id_of = area_of_runs(spans, offset, threads, areas);
    f.areas.resize(static_cast<std::size_t>(areas));
    bound_areas(f, spans, offset, id_of);
    int listed = 0;
    for (Area& a : f.areas) {
        if (boundary_listed(a.box)) a.listed = listed++;
    }
    // Every cell of the grid: the area's number, -1 between the runs; and,
    // block by block of lines, the areas beside each contour pixel, looked
    // at once the lines below and above it are written, while they are at
    // hand.
    const AreaLines area_line{spans, id_of, offset, cols};
    // Boundary levels: the levels of the contour pixels beside each area
    // (a pair is listed again only when it is not among the two last listed
    // of the area).  Sides: each contour pixel's distinct listed areas
    // beside it, for collect_boundaries.
    const int blocks = static_cast<int>(contours.size());
    std::vector<std::vector<std::pair<int, int>>> found(static_cast<std::size_t>(blocks));
    f.sides.assign(static_cast<std::size_t>(blocks), {});
    f.sides_of.assign(static_cast<std::size_t>(blocks), {});
    f.side_counts.assign(static_cast<std::size_t>(blocks), {});  // each zeroed on its block's thread
    RegionErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        errors.guard([&] {
            look_beside_contours(f, area_line, b, blocks, listed, contours[static_cast<std::size_t>(b)],
                                 levels[static_cast<std::size_t>(b)], found[static_cast<std::size_t>(b)]);
        });
    }
    errors.rethrow();
    spans.clear();
    add_boundary_levels(f, found, threads);
    found.clear();
    classify_areas(run, f, threads);
}

// Levels: the distinct altitudes of the contour pixels (into f.values),
// found block by block of lines, with the contour pixels of each block in
// scan order (`pixels`) and their altitudes (`values`).
void find_levels(const RefinedGrids& g, ContourField& f, int blocks, bool threads,
                 std::vector<std::vector<std::int64_t>>& pixels, std::vector<std::vector<int>>& values) {
    pixels.assign(static_cast<std::size_t>(blocks), {});
    values.assign(static_cast<std::size_t>(blocks), {});
    std::vector<std::vector<int>> found(static_cast<std::size_t>(blocks));
    RegionErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        errors.guard([&] {
            std::vector<int>& v = found[static_cast<std::size_t>(b)];
            const Strips of_lines(0, f.lines, blocks);
            const int i0 = of_lines.begin(b);
            const int i1 = of_lines.end(b);
            for (int i = i0; i < i1; ++i) {
                const unsigned short* const code = g.source_map[i];
                const int* const value = g.altitudes[i];
                // Sixty-four pixels at a time, as a mask of the contour pixels
                // among them (most are not).
                std::vector<std::int64_t>& list = pixels[static_cast<std::size_t>(b)];
                std::vector<int>& altitudes = values[static_cast<std::size_t>(b)];
                const std::size_t line_first = list.size();
                const std::int64_t line_start = static_cast<std::int64_t>(i) * f.cols;
                for (int j0 = 0; j0 < f.cols; j0 += 64) {
                    for (std::uint64_t m = value_mask(code + j0, std::min(64, f.cols - j0), source_contour); m != 0;
                         m &= m - 1) {
                        list.push_back(line_start + j0 + __builtin_ctzll(m));
                    }
                }
                // Their altitudes, in a loop of their own: the reads, scattered
                // over the line, do not wait for one another.
                altitudes.resize(list.size());
                for (std::size_t n = line_first; n < list.size(); ++n) {
                    altitudes[n] = value[list[n] - line_start];
                }
                for (std::size_t n = line_first; n < list.size(); ++n) {
                    if (v.empty() || v.back() != altitudes[n]) v.push_back(altitudes[n]);
                }
                if (v.size() > (std::size_t{1} << 16)) {  // keep the list short on the way
                    std::sort(v.begin(), v.end());
                    v.erase(std::unique(v.begin(), v.end()), v.end());
                }
            }
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        });
    }
    errors.rethrow();
    f.values.clear();
    for (const auto& v : found) f.values.insert(f.values.end(), v.begin(), v.end());
    std::sort(f.values.begin(), f.values.end());
    f.values.erase(std::unique(f.values.begin(), f.values.end()), f.values.end());
}

// The level grid from the lists (-1 elsewhere), the runs of pixels between
// the contour pixels of each line (`spans`), the level of each listed
// contour pixel in the lists' order (`levels`), and how many pixels of
// each level each block holds (`level_places`).
void grid_the_levels(ContourField& f, int blocks, bool threads, const std::vector<std::vector<std::int64_t>>& pixels,
                     const std::vector<std::vector<int>>& values, std::vector<std::vector<Span>>& spans,
                     std::vector<std::vector<int>>& levels, std::vector<std::vector<std::size_t>>& level_places) {
    spans.assign(static_cast<std::size_t>(f.lines), {});
    levels.assign(static_cast<std::size_t>(blocks), {});
    const std::size_t level_count = f.values.size();
    level_places.assign(static_cast<std::size_t>(blocks), std::vector<std::size_t>(level_count, 0));
    RegionErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        errors.guard([&] {
            const std::vector<std::int64_t>& list = pixels[static_cast<std::size_t>(b)];
            const std::vector<int>& altitudes = values[static_cast<std::size_t>(b)];
            std::vector<int>& listed_levels = levels[static_cast<std::size_t>(b)];
            listed_levels.resize(list.size());
            std::size_t* const per_level = level_places[static_cast<std::size_t>(b)].data();
            std::size_t at = 0;
            const Strips of_lines(0, f.lines, blocks);
            const int i0 = of_lines.begin(b);
            const int i1 = of_lines.end(b);
            int last_value = 0;
            int last_level = -1;
            for (int i = i0; i < i1; ++i) {
                int* const level = f.level[i];
                std::fill(level, level + f.cols, -1);
                const std::int64_t line_end = static_cast<std::int64_t>(i + 1) * f.cols;
                int next = 0;  // the first column of the current run
                for (; at < list.size() && list[at] < line_end; ++at) {
                    const int j = static_cast<int>(list[at] - static_cast<std::int64_t>(i) * f.cols);
                    if (j > next) spans[static_cast<std::size_t>(i)].push_back(Span{next, j - 1});
                    next = j + 1;
                    const int v = altitudes[at];
                    if (last_level < 0 || v != last_value) {
                        last_value = v;
                        last_level =
                            static_cast<int>(std::lower_bound(f.values.begin(), f.values.end(), v) - f.values.begin());
                    }
                    level[j] = last_level;
                    listed_levels[at] = last_level;
                    ++per_level[last_level];
                }
                if (next < f.cols) spans[static_cast<std::size_t>(i)].push_back(Span{next, f.cols - 1});
            }
        });
    }
    errors.rethrow();
}

// The pixels of each level, in scan order (f.of_level): each block's
// pixels of a level after those of the blocks before it.
void list_the_levels(ContourField& f, int blocks, bool threads, std::vector<std::vector<std::size_t>>& level_places,
                     const std::vector<std::vector<std::int64_t>>& pixels, const std::vector<std::vector<int>>& levels) {
    const std::size_t level_count = f.values.size();
    const std::vector<std::size_t> count = places_by_block(level_places, level_count, [](std::size_t) { return true; });
    f.of_level.assign(level_count, {});
    for (std::size_t l = 0; l < level_count; ++l) f.of_level[l].resize(count[l]);
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        std::vector<std::size_t>& next = level_places[static_cast<std::size_t>(b)];
        const std::vector<std::int64_t>& list = pixels[static_cast<std::size_t>(b)];
        const std::vector<int>& list_levels = levels[static_cast<std::size_t>(b)];
        for (std::size_t n = 0; n < list.size(); ++n) {
            const std::size_t l = static_cast<std::size_t>(list_levels[n]);
            f.of_level[l][next[l]++] = list[n];
        }
    }
}

}  // namespace

void build_contour_field(const Run& run, const RefinedGrids& grids, ContourField& f) {
    f.lines = run.nb_lig;
    f.cols = run.nb_col;
    f.level = grids.levels.rows();
    f.area = grids.areas.rows();
    f.areas.clear();
    f.area_levels.clear();
    f.boundary.clear();

    const bool threads = worth_threads(run);
    const int blocks = threads ? std::max(1, omp_get_max_threads()) : 1;
    std::vector<std::vector<std::int64_t>> pixels;
    std::vector<std::vector<int>> values;
    find_levels(grids, f, blocks, threads, pixels, values);
    if (run.check_memory) {
        AreaCounts counts;
        counts.lines = f.lines;
        counts.pixels = static_cast<std::int64_t>(f.lines) * f.cols;
        for (const auto& p : pixels) counts.contour_pixels += static_cast<std::int64_t>(p.size());
        counts.levels = static_cast<std::int64_t>(f.values.size());
        counts.blocks = blocks;
        run.check_memory(refined_area_bytes(counts),
                         "the areas between its " + std::to_string(counts.contour_pixels) + " contour pixels");
    }
    std::vector<std::vector<Span>> spans;
    std::vector<std::vector<int>> levels;
    std::vector<std::vector<std::size_t>> level_places;
    grid_the_levels(f, blocks, threads, pixels, values, spans, levels, level_places);
    label_areas(run, f, spans, pixels, levels);
    list_the_levels(f, blocks, threads, level_places, pixels, levels);
    // The contour pixels in blocks serve collect_boundaries only, for the
    // listed areas' sides: none there, nothing is kept.
    const bool any_listed = std::any_of(f.areas.begin(), f.areas.end(), [](const Area& a) { return a.listed >= 0; });
    if (any_listed) {
        f.contour_blocks = std::move(pixels);
    } else {
        f.sides = {};
        f.sides_of = {};
    }
}

const std::vector<std::int64_t>& area_boundary(const ContourField& f, int a, std::vector<std::int64_t>& scratch) {
    const Area& area = f.areas[static_cast<std::size_t>(a)];
    if (area.listed >= 0) return f.boundary[static_cast<std::size_t>(area.listed)];
    // The contour pixels of the box and the ring around it, in scan order,
    // that have a pixel of the area beside them.
    scratch.clear();
    const int i0 = std::max(0, area.box.line_lo - 1);
    const int i1 = std::min(f.lines - 1, area.box.line_hi + 1);
    const int j0 = std::max(0, area.box.col_lo - 1);
    const int j1 = std::min(f.cols - 1, area.box.col_hi + 1);
    for (int i = i0; i <= i1; ++i) {
        const int* const up = i > 0 ? f.area[i - 1] : nullptr;
        const int* const here = f.area[i];
        const int* const down = i + 1 < f.lines ? f.area[i + 1] : nullptr;
        for (int j = j0; j <= j1; ++j) {
            if (f.level[i][j] < 0) continue;
            if ((up != nullptr && up[j] == a) || (j > 0 && here[j - 1] == a) || (j + 1 < f.cols && here[j + 1] == a) ||
                (down != nullptr && down[j] == a)) {
                scratch.push_back(static_cast<std::int64_t>(i) * f.cols + j);
            }
        }
    }
    return scratch;
}

std::vector<std::int64_t> boundary_of_level(const ContourField& f, int a, int level) {
    std::vector<std::int64_t> out;
    std::vector<std::int64_t> scratch;
    for (const std::int64_t p : area_boundary(f, a, scratch)) {
        if (f.level[p / f.cols][p % f.cols] == level) out.push_back(p);
    }
    return out;  // pixel numbers grow with the line
}

Nearests boundary_distances(const ContourField& f, int a, int level,
                            std::span<const std::int64_t> queries) {
    const std::vector<std::int64_t> edge = boundary_of_level(f, a, level);
    if (edge.empty()) return Nearests(queries.size(), Nearest{});
    const Area& area = f.areas[a];
    const Rect box{std::max(0, area.box.line_lo - 1), std::min(f.lines - 1, area.box.line_hi + 1),
                   std::max(0, area.box.col_lo - 1), std::min(f.cols - 1, area.box.col_hi + 1)};
    // A search costs about the boundary pixels within reach of each query;
    // the transform, a few operations per pixel of the box.
    if (static_cast<double>(queries.size()) * 64 < static_cast<double>(box.cells())) {
        Nearests out(queries.size());  // each element written below
        for (std::size_t q = 0; q < queries.size(); ++q) {
            std::int64_t from = -1;
            const std::int64_t d2 = nearest_in_scan_order(edge, f.cols, static_cast<int>(queries[q] / f.cols),
                                                          static_cast<int>(queries[q] % f.cols), from);
            out[q] = Nearest{std::sqrt(static_cast<double>(d2)), level, from};
        }
        return out;
    }
    const int width = box.col_hi - box.col_lo + 1;
    const std::int64_t cells = box.cells();
    const std::unique_ptr<unsigned char[]> source(new unsigned char[static_cast<std::size_t>(cells)]);
    const std::int64_t count = static_cast<std::int64_t>(edge.size());
#pragma omp parallel if (cells >= (std::int64_t{1} << 16) && !omp_in_parallel())
    {
#pragma omp for schedule(static)
        for (std::int64_t c = 0; c < cells; ++c) source[c] = 0;
#pragma omp for schedule(static)
        for (std::int64_t e = 0; e < count; ++e) {
            const int i = static_cast<int>(edge[e] / f.cols);
            const int j = static_cast<int>(edge[e] % f.cols);
            source[static_cast<std::size_t>(i - box.line_lo) * width + (j - box.col_lo)] = 1;
        }
    }
    return nearest_in(
        f, box,
        [&](int i, int j) { return source[static_cast<std::size_t>(i - box.line_lo) * width + (j - box.col_lo)] != 0; },
        queries);
}

void collect_boundaries(const Run& run, ContourField& f, const std::vector<char>& wanted) {
    // From the sides the labelling found: each block's pixels of an area go
    // after those of the blocks before, so each list stays in scan order.
    // The listed areas by their place, and whether each is wanted.
    const int blocks = static_cast<int>(f.sides.size());
    std::vector<char> wanted_place;
    for (std::size_t a = 0; a < f.areas.size(); ++a) {
        if (f.areas[a].listed >= 0) wanted_place.push_back(wanted[a]);
    }
    const std::size_t listed = wanted_place.size();
    // Where each block's next pixel of a listed area goes.
    std::vector<std::vector<std::int64_t>> at = std::move(f.side_counts);
    f.side_counts.clear();
    const std::vector<std::int64_t> total =
        places_by_block(at, listed, [&](std::size_t d) { return wanted_place[d] != 0; });
    f.boundary.assign(listed, {});
    for (std::size_t d = 0; d < listed; ++d) {
        if (wanted_place[d]) f.boundary[d].resize(static_cast<std::size_t>(total[d]));
    }
#pragma omp parallel for schedule(static, 1) num_threads(std::max(1, blocks)) if (worth_threads(run))
    for (int b = 0; b < blocks; ++b) {
        std::vector<std::int64_t>& next = at[static_cast<std::size_t>(b)];
        const std::vector<std::int64_t>& list = f.contour_blocks[static_cast<std::size_t>(b)];
        const int* side = f.sides[static_cast<std::size_t>(b)].data();
        const std::vector<unsigned char>& sides_of = f.sides_of[static_cast<std::size_t>(b)];
        for (std::size_t n = 0; n < list.size(); ++n) {
            for (const int* const end = side + sides_of[n]; side != end; ++side) {
                const std::size_t d = static_cast<std::size_t>(*side);
                if (wanted_place[d]) f.boundary[d][static_cast<std::size_t>(next[d]++)] = list[n];
            }
        }
    }
    // The sides are used up.
    f.sides = {};
    f.sides_of = {};
    f.contour_blocks = {};
}
