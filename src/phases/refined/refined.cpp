#include "refined.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <omp.h>

#include "contour_field.h"
#include "line_masks.h"
#include "parallel.h"
#include "refined_steps.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"

void centred_smoothing(const Run& run, const RefinedSmoothingGrids& grids, const RefinedSurface& in, int n,
                       SurfaceValues& out);

RefinedSteps refined_steps_from_environment() {
    const char* v = std::getenv("TALVERON_REFINED");
    return v != nullptr && std::strcmp(v, "1") == 0 ? RefinedSteps::all() : RefinedSteps{};
}

RefinedWriter::RefinedWriter(const Run& run, GridView<int> altitudes, GridView<unsigned short> source_map,
                             RefinedSurface& surface)
    : run_(run), altitudes_(altitudes), source_map_(source_map), surface_(surface), nearest_(run.refined.fractions) {}

void prepare_refined_interpolation(Run& run) {
    run.band_fractions.release();
    run.band_widths.release();
    if (!run.refined.fractions && !run.refined.curved_bands) return;
    const std::size_t n = static_cast<std::size_t>(run.nb_lig) * run.nb_col;
    // Unfilled: the band interpolation writes every cell, NaN where it
    // gives no altitude.
    run.band_fractions.allocate(n);
    if (run.refined.curved_bands) run.band_widths.allocate(n);
}

namespace {

// Which step, if any, takes a pixel of an area of this kind here; band
// pixels the standard interpolation gave are taken on the spot.
bool wanted(const RefinedSteps& steps, AreaKind kind, bool first) {
    switch (kind) {
        case AreaKind::band:
            return first ? steps.first_line_column : steps.fractions || steps.curved_bands;
        case AreaKind::mixed:
            return steps.mixed_zones && (!first || steps.first_line_column);
        case AreaKind::summit:
        case AreaKind::edge:
            return steps.shaped_ends;
        case AreaKind::none:
            break;
    }
    return false;
}

void refine_area(const Run& run, const ContourField& f, int a, std::span<const std::int64_t> pixels,
                 RefinedWriter& out) {
    switch (f.areas[a].kind) {
        case AreaKind::band: {
            std::vector<std::int64_t> first;
            std::vector<std::int64_t> inner;
            for (const std::int64_t p : pixels) {
                (first_line_column_pixel(static_cast<int>(p / f.cols), static_cast<int>(p % f.cols)) ? first : inner)
                    .push_back(p);
            }
            if (!inner.empty()) band_by_distance(f, a, inner, source_refined_band, out);
            if (!first.empty()) band_by_distance(f, a, first, source_refined_first_line, out);
            break;
        }
        case AreaKind::mixed:
            mixed_zone(f, a, pixels, run.interval, out);
            break;
        case AreaKind::summit:
        case AreaKind::edge:
            shaped_end(f, a, pixels, run.interval, out);
            break;
        case AreaKind::none:
            break;
    }
}

// What the pass of take_band_pixels asks of each area, at hand.
struct AtGlance {
    bool first = false;  // a step wants its pixels of line 0 and column 0
    bool inner = false;  // and its other pixels
    bool band = false;   // the band pixels with a fraction are taken at once
    int lower = 0;       // a band's two altitudes
    int upper = 0;
    int zone = -1;       // the one band of the band table from lower to upper, -1 for none or several
};

// Each area at a glance: which of its pixels a step wants, and for a band
// its altitudes and its one band of the band table.
std::vector<AtGlance> glance_at_areas(const Run& run, const ContourField& f, bool with_fractions) {
    const RefinedSteps& steps = run.refined;
    const std::size_t areas = f.areas.size();
    // The bands of the band table by their two altitudes.
    std::vector<std::pair<std::pair<int, int>, int>> table;
    for (int k = 1; k <= run.nbplage; ++k) table.push_back({{run.mit[k], run.mat[k]}, k});
    std::sort(table.begin(), table.end());
    std::vector<AtGlance> glance(areas);
    for (std::size_t a = 0; a < areas; ++a) {
        const Area& area = f.areas[a];
        AtGlance& g = glance[a];
        g.first = wanted(steps, area.kind, true);
        g.inner = wanted(steps, area.kind, false);
        g.band = area.kind == AreaKind::band && with_fractions;
        if (area.kind == AreaKind::band) {
            g.lower = f.values[static_cast<std::size_t>(area.levels[0])];
            g.upper = f.values[static_cast<std::size_t>(area.levels[1])];
            const auto range = std::equal_range(table.begin(), table.end(), std::make_pair(std::make_pair(g.lower, g.upper), 0),
                                                [](const auto& x, const auto& y) { return x.first < y.first; });
            if (range.second - range.first == 1) g.zone = range.first->second;
        }
    }
    return glance;
}

// How many blocks of lines take_band_pixels counts the pixels of every area
// in: fewer than the threads on a map of many small areas (a contour/empty
// checkerboard has one per empty pixel), where blocks x areas counts would
// outgrow the grids, so that the counts take at most 4 bytes a pixel.
int counting_blocks(std::int64_t pixels, std::int64_t areas, int threads) {
    const std::size_t count_room = std::max<std::size_t>(
        1, static_cast<std::size_t>(pixels) * 4 / (std::max<std::size_t>(1, static_cast<std::size_t>(areas)) * sizeof(std::size_t)));
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, threads)), count_room));
}

// The lists of the pixels the first pass marked (NaN in the surface), area
// by area in scan order, the standard value put back in their place: `at`
// holds how many each block found of each area, `on_line` how many each
// line holds.
AreaPixels list_area_pixels(const RefinedGrids& g, const ContourField& f, RefinedSurface& s, int blocks, bool threads,
                            std::vector<std::vector<std::size_t>>& at, const std::vector<int>& on_line) {
    const int lines = s.lines;
    const int cols = s.cols;
    const std::size_t areas = f.areas.size();
    // Each block's pixels of an area go after the earlier blocks' ones: the
    // areas' lists stay in scan order, whatever the blocks.
    AreaPixels out;
    {
        const std::vector<std::size_t> total = places_by_block(at, areas, [](std::size_t) { return true; });
        out.first.resize(areas + 1);
        out.first[0] = 0;
        for (std::size_t a = 0; a < areas; ++a) out.first[a + 1] = out.first[a] + total[a];
    }
    out.pixels.resize(out.first[areas]);  // each element written below
#pragma omp parallel for schedule(static) if (threads)
    for (std::size_t a = 0; a < areas; ++a) {
        for (auto& block : at) block[a] += out.first[a];
    }
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        const Strips of_lines(0, lines, blocks);
        const int i0 = of_lines.begin(b);
        const int i1 = of_lines.end(b);
        std::size_t* const next = at[static_cast<std::size_t>(b)].data();
        for (int i = i0; i < i1; ++i) {
            int left = on_line[static_cast<std::size_t>(i)];
            float* const z = s.z.data() + static_cast<std::size_t>(i) * cols;
            const int* const standard = g.altitudes[i];
            const int* const area = f.area[i];
            for (int j0 = 0; left > 0 && j0 < cols; j0 += 64) {
                for (std::uint64_t m = nan_mask(z + j0, std::min(64, cols - j0)); m != 0; m &= m - 1) {
                    const int j = j0 + __builtin_ctzll(m);
                    const std::size_t a = static_cast<std::size_t>(area[j]);
                    out.pixels[next[a]++] = static_cast<std::int64_t>(i) * cols + j;
                    z[j] = static_cast<float>(standard[j]);
                    --left;
                }
            }
        }
    }
    return out;
}

// A band area one of whose levels reaches it only where its line merged
// with the other level's line (each of its boundary pixels has a contour
// pixel of the other level among its eight neighbours), and along less
// than a tenth as many pixels as the other: that level lies behind the
// other's line, not across the area (the sea beside a cliff coast where the
// two lowest lines run into each other).  The area is bounded by the other
// level alone, and is shaped as one.
//
// The tenth chosen by measurement (bench/vector_accuracy.py, the refined
// surface from the burnt raster, RMSE at its best smoothing): olinda_dense
// 3.849 -> 2.831, jacksboro_dense 7.485 -> 7.433, olinda_sparse 8.535 ->
// 8.506, no case worse; with "fewer" instead of "less
// than a tenth", jacksboro_dense 7.585 and olinda_sparse 8.714 (small true
// bands whose upper line touches the area at one merged pixel); with a
// fortieth, the sea of olinda_dense (4 merged pixels of level 10 against
// 127 of level 5) stays a band.
constexpr std::uint32_t merged_share = 10;

void set_apart_merged_levels(const Run& run, ContourField& f) {
    const std::size_t areas = f.areas.size();
    // Per band area and side (its lower level, its upper one): how many
    // boundary pixels, and how many of them merged with the other level.
    std::vector<std::uint32_t> count(4 * areas, 0);
    // Whether boundary pixel (i, j) of `area` has a pixel of the area's
    // other level among its 8 neighbours; and on which side it is.
    auto look = [&f](const Area& area, int i, int j, int& upper) {
        const int own = f.level[i][j];
        upper = own == area.levels[1] ? 1 : 0;
        const int other = area.levels[1 - upper];
        for (int di = -1; di <= 1; ++di) {
            for (int dj = -1; dj <= 1; ++dj) {
                const int ni = i + di;
                const int nj = j + dj;
                if (ni >= 0 && ni < f.lines && nj >= 0 && nj < f.cols && f.level[ni][nj] == other) return true;
            }
        }
        return false;
    };
    // The areas whose boundary the labelling lists: through the contour
    // pixels' sides, which name them by their place among the listed areas.
    std::vector<int> area_of_listed;
    for (std::size_t a = 0; a < areas; ++a) {
        const int listed = f.areas[a].listed;
        if (listed < 0) continue;
        if (area_of_listed.size() <= static_cast<std::size_t>(listed)) area_of_listed.resize(listed + 1, -1);
        area_of_listed[static_cast<std::size_t>(listed)] = static_cast<int>(a);
    }
    const int blocks = static_cast<int>(f.sides.size());
#pragma omp parallel for schedule(static, 1) num_threads(std::max(1, blocks)) if (worth_threads(run))
    for (int b = 0; b < blocks; ++b) {
        const std::vector<std::int64_t>& list = f.contour_blocks[static_cast<std::size_t>(b)];
        const int* side = f.sides[static_cast<std::size_t>(b)].data();
        const std::vector<unsigned char>& sides_of = f.sides_of[static_cast<std::size_t>(b)];
        for (std::size_t n = 0; n < list.size(); ++n) {
            const int i = static_cast<int>(list[n] / f.cols);
            const int j = static_cast<int>(list[n] % f.cols);
            for (const int* const end = side + sides_of[n]; side != end; ++side) {
                const int a = area_of_listed[static_cast<std::size_t>(*side)];
                const Area& area = f.areas[static_cast<std::size_t>(a)];
                if (area.kind != AreaKind::band) continue;
                int upper = 0;
                const bool merged = look(area, i, j, upper);
                const std::size_t at = 4 * static_cast<std::size_t>(a) + 2 * static_cast<std::size_t>(upper);
#pragma omp atomic
                ++count[at];
                if (merged) {
#pragma omp atomic
                    ++count[at + 1];
                }
            }
        }
    }
    // The others: their boundary looked for in their box, each area by one
    // thread.
    const auto n_areas = static_cast<std::int64_t>(areas);
#pragma omp parallel if (worth_threads(run))
    {
        std::vector<std::int64_t> scratch;
#pragma omp for schedule(dynamic, 256)
        for (std::int64_t a = 0; a < n_areas; ++a) {
            const Area& area = f.areas[static_cast<std::size_t>(a)];
            if (area.kind != AreaKind::band || area.listed >= 0) continue;
            for (const std::int64_t p : area_boundary(f, static_cast<int>(a), scratch)) {
                int upper = 0;
                const bool merged = look(area, static_cast<int>(p / f.cols), static_cast<int>(p % f.cols), upper);
                const std::size_t at = 4 * static_cast<std::size_t>(a) + 2 * static_cast<std::size_t>(upper);
                ++count[at];
                if (merged) ++count[at + 1];
            }
        }
    }
    for (std::size_t a = 0; a < areas; ++a) {
        Area& area = f.areas[a];
        if (area.kind != AreaKind::band) continue;
        const std::uint32_t* const c = count.data() + 4 * a;
        int kept = -1;
        if (c[2] > 0 && c[3] == c[2] && std::uint64_t{merged_share} * c[2] < c[0]) kept = area.levels[0];
        if (c[0] > 0 && c[1] == c[0] && std::uint64_t{merged_share} * c[0] < c[2]) kept = area.levels[1];
        if (kept < 0) continue;
        // The kept level stays where it is in the field's list of levels.
        const int* first = area.levels.begin();
        area.levels = kept == area.levels[0] ? AreaLevels(first, 1) : AreaLevels(first + 1, 1);
        area.kind = area.reaches_edge ? AreaKind::edge : AreaKind::summit;
    }
}

}  // namespace

unsigned long long refined_area_bytes(const AreaCounts& c) {
    // In doubles: the counts of a huge grid overflow nothing, and a bound is
    // all that is asked.
    const double lines = static_cast<double>(c.lines);
    const double contours = static_cast<double>(c.contour_pixels);
    const double empty = static_cast<double>(std::max<std::int64_t>(0, c.pixels - c.contour_pixels));
    const double levels = static_cast<double>(c.levels);
    const double blocks = std::max(1, c.blocks);
    // A line's runs between contour pixels are at most one more than its
    // contour pixels, and each holds an empty pixel; an area holds a run or
    // more; an area whose boundary is listed holds at least 2 sqrt(limit) - 1
    // pixels (a box of h x w pixels, h + w - 1).
    const double runs = std::min(contours + lines, empty);
    const double areas = runs;
    const double least = std::max(1.0, 2 * std::sqrt(static_cast<double>(listed_box_limit())) - 1);
    const double listed = std::min(areas, static_cast<double>(c.pixels) / least + 1);
    // The levels' lists: each contour pixel's level number and, per block,
    // how many pixels of each level it holds; then the pixels of every level.
    const double level_lists = contours * 4 + blocks * levels * 8;
    const double of_level = contours * 8 + levels * 24;
    // The runs of every line (vectors of 8-byte runs, at most twice as large
    // as they grew), with their first places, sets and areas.
    const double run_lists = runs * 16 + lines * (24 + 8) + runs * 4;
    const double joining = level_lists + run_lists + runs * 8;
    // The (area, level) pairs the labelling finds: at most four a contour
    // pixel.
    const double pairs = contours * 4;
    // Held from the labelling to the end of the steps: each area and its
    // levels (at most a level a pair); for the listed areas, each contour
    // pixel's sides beside them (at most four, in a vector that may have
    // doubled once more as it grew: 30 bytes a contour pixel) and their
    // counts per block; how many sides each contour pixel has.
    const double field = areas * static_cast<double>(sizeof(Area)) + pairs * 4 + (listed > 0 ? 30 * contours : 0) +
                         contours + listed * blocks * 8;
    // The labelling: the pairs (in vectors at most twice as large), each
    // area's place and last level among them.
    const double labelling = level_lists + run_lists + field + pairs * 8 * 2 + areas * (8 + 4);
    const double listing = level_lists + field + of_level;
    // The pass over the pixels: each area at a glance, the counts of its
    // pixels per block, their totals and places, and the pixels listed (at
    // most the empty ones).
    const double counting = static_cast<double>(
        counting_blocks(c.pixels, static_cast<std::int64_t>(std::min(areas, 9.0e18)), c.blocks));
    const double places = (areas + 1) * 8 + empty * 8;
    const double pass =
        field + of_level + areas * static_cast<double>(sizeof(AtGlance)) + counting * areas * 8 + areas * 8 + places;
    // The boundaries of the listed areas (at most four a contour pixel) with
    // the totals and the wanted flags; then the steps, area by area: the
    // lists of the areas taken one by one or side by side, and the steps'
    // scratch on each thread over a box below the listing's limit (a few
    // megabytes for any number of threads).
    const double boundaries = listed * (24 + 8 + 1) + (listed > 0 ? contours * 4 * 8 : 0) + areas;
    const double collect = field + of_level + places + boundaries;
    const double steps = field + of_level + places + boundaries + areas * 4 + double{1 << 22} * blocks;
    const double peak = std::max({joining, labelling, listing, pass, collect, steps});
    return peak >= 1.8e19 ? std::numeric_limits<unsigned long long>::max() : static_cast<unsigned long long>(peak);
}

namespace {

// The end (one past the last column) of the run of pixels of one area, or
// of contour pixels, that starts at column j of a line of area numbers;
// the line is read 64 pixels at a time.
int area_run_end(const int* area, int j, int cols) {
    const int a = area[j];
    int end = j + 1;
    while (end < cols) {
        const int len = std::min(64, cols - end);
        const std::uint64_t same = value_mask(area + end, len, a);
        const std::uint64_t other = ~same & (len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1);
        if (other != 0) {
            end += __builtin_ctzll(other);
            break;
        }
        end += len;
    }
    return end;
}

}  // namespace

AreaPixels take_band_pixels(const Run& run, const RefinedGrids& grids, const ContourField& f, RefinedSurface& s,
                            bool with_fractions) {
    const RefinedSteps& steps = run.refined;
    const int lines = s.lines;
    const int cols = s.cols;
    const std::size_t areas = f.areas.size();
    std::vector<AtGlance> glance = glance_at_areas(run, f, with_fractions);
    const bool threads = worth_threads(run);
    // Each block counts its pixels of every area; the lists are in scan
    // order whatever the blocks (below).
    const int blocks = threads ? counting_blocks(static_cast<std::int64_t>(lines) * cols,
                                                 static_cast<std::int64_t>(areas), omp_get_max_threads())
                               : 1;
    const bool nearest = steps.fractions;  // as RefinedWriter rounds
    const int top_band = run.nbplage;
    const int* const mit = run.mit.data();
    const int* const mat = run.mat.data();
    // The pixels listed, marked NaN in the surface on the first pass (no
    // value there is NaN), and how many each block lists of each area and
    // each line holds.
    const float mark = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<std::size_t>> at(static_cast<std::size_t>(blocks));  // each zeroed on its block's thread
    std::vector<int> on_line(static_cast<std::size_t>(lines), 0);
    RegionErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        errors.guard([&] {
            const Strips of_lines(0, lines, blocks);
            const int i0 = of_lines.begin(b);
            const int i1 = of_lines.end(b);
            at[static_cast<std::size_t>(b)].assign(areas, 0);
            std::size_t* const count = at[static_cast<std::size_t>(b)].data();
            for (int i = i0; i < i1; ++i) {
                float* const z = s.z.data() + static_cast<std::size_t>(i) * cols;
                int* const standard = grids.altitudes[i];
                unsigned short* const code = grids.source_map[i];
                const zone_t* const zone = grids.zones[i];
                const int* const area = f.area[i];
                int listed = 0;
                // A band pixel the standard interpolation gave, with its
                // fraction, written as RefinedWriter::put writes it.
                const auto take = [&](int j, int value, float fraction) {
                    const float kept = static_cast<float>(static_cast<double>(value) + fraction);
                    z[j] = kept;
                    standard[j] = refined_integer(kept, nearest);
                    code[j] = source_refined_band;
                };
                // A pixel left to a step, marked and counted for its area's list.
                const auto list = [&](int j, int a) {
                    z[j] = mark;
                    ++count[a];
                    ++listed;
                };
                // One pixel, as the rule reads.
                const auto pixel = [&](int j) {
                    const float fraction = with_fractions ? z[j] : 0.0f;
                    const int value = standard[j];
                    z[j] = static_cast<float>(value);  // the standard surface, where no step writes
                    const int a = area[j];
                    if (a < 0) return;
                    const AtGlance& g = glance[static_cast<std::size_t>(a)];
                    const bool first = first_line_column_pixel(i, j);
                    if (!(first ? g.first : g.inner)) return;
                    // Taken when the standard labelling gave it this area's band.
                    const int k = zone[j];
                    if (g.band && !first && !std::isnan(fraction) && k >= 1 && k <= top_band && mit[k] == g.lower &&
                        mat[k] == g.upper) {
                        take(j, value, fraction);
                        return;
                    }
                    list(j, a);
                };
                if (i == 0 || cols < 2) {
                    for (int j = 0; j < cols; ++j) pixel(j);
                    on_line[static_cast<std::size_t>(i)] = listed;
                    continue;
                }
                pixel(0);
                // The other pixels by runs of one area (or of contour pixels),
                // each run as its area asks.
                for (int j = 1; j < cols;) {
                    const int a = area[j];
                    const int end = area_run_end(area, j, cols);
                    const AtGlance* const g = a < 0 ? nullptr : &glance[static_cast<std::size_t>(a)];
                    if (g == nullptr || !g->inner) {
                        for (int k = j; k < end; ++k) z[k] = static_cast<float>(standard[k]);
                    } else if (!g->band) {
                        for (int k = j; k < end; ++k) z[k] = mark;
                        count[a] += static_cast<std::size_t>(end - j);
                        listed += end - j;
                    } else if (g->zone < 0) {
                        for (int k = j; k < end; ++k) pixel(k);
                    } else {
                        const int band = g->zone;
                        for (int k = j; k < end; ++k) {
                            if (zone[k] == band && !std::isnan(z[k])) {
                                take(k, standard[k], z[k]);
                            } else {
                                list(k, a);
                            }
                        }
                    }
                    j = end;
                }
                on_line[static_cast<std::size_t>(i)] = listed;
            }
        });
    }
    errors.rethrow();
    std::vector<AtGlance>().swap(glance);  // let go before the lists are made
    return list_area_pixels(grids, f, s, blocks, threads, at, on_line);
}

void refine_surface(Run& run, const RefinedGrids& grids, RefinedSurface& s) {
    s = RefinedSurface{};
    const RefinedSteps& steps = run.refined;
    if (!steps.any()) return;
    s.lines = run.nb_lig;
    s.cols = run.nb_col;
    const std::size_t cells = static_cast<std::size_t>(s.lines) * s.cols;
    const bool with_fractions =
        (steps.fractions || steps.curved_bands) && run.band_fractions.values.size() == cells;
    // The surface takes over the fractions' grid: the pass below reads each
    // pixel's fraction before it writes the pixel's value there.
    if (with_fractions) {
        s.z.swap(run.band_fractions.values);
    } else {
        s.z.resize(cells);
    }
    const bool threads = worth_threads(run);
    const auto copy_line = [&](int i) {
        float* z = s.z.data() + static_cast<std::size_t>(i) * s.cols;
        for (int j = 0; j < s.cols; ++j) z[j] = static_cast<float>(grids.altitudes[i][j]);
    };
    if (!(steps.mixed_zones || steps.shaped_ends || steps.first_line_column || steps.fractions || steps.curved_bands)) {
#pragma omp parallel for schedule(static) if (threads)
        for (int i = 0; i < s.lines; ++i) copy_line(i);
        return;
    }

    ContourField f;
    build_contour_field(run, grids, f);
    if (steps.shaped_ends) set_apart_merged_levels(run, f);
    RefinedWriter out(run, grids.altitudes, grids.source_map, s);

    AreaPixels by_area = take_band_pixels(run, grids, f, s, with_fractions);

    std::vector<char> wanted_areas(f.areas.size(), 0);
    for (std::size_t a = 0; a < f.areas.size(); ++a) wanted_areas[a] = by_area.count(a) != 0;
    collect_boundaries(run, f, wanted_areas);

    // Large areas one by one, each on all threads; the others side by side.
    // An area with few pixels in a large box is searched pixel by pixel
    // (boundary_distances), on one thread: it goes with the others.
    std::vector<int> large;
    std::vector<int> small;
    for (std::size_t a = 0; a < f.areas.size(); ++a) {
        const std::size_t listed_here = by_area.count(a);
        if (listed_here == 0) continue;
        const std::int64_t cells = f.areas[a].box.cells();
        const bool alone =
            cells >= (std::int64_t{1} << 18) && static_cast<double>(listed_here) * 64 >= static_cast<double>(cells);
        (alone ? large : small).push_back(static_cast<int>(a));
    }
    for (const int a : large) refine_area(run, f, a, by_area[static_cast<std::size_t>(a)], out);
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (std::size_t n = 0; n < small.size(); ++n) {
        errors.guard([&] {
            refine_area(run, f, small[n], by_area[static_cast<std::size_t>(small[n])], out);
        });
    }
    errors.rethrow();

    if (steps.curved_bands && !run.band_widths.empty()) curve_bands(run, grids, s);
    // The fractions and widths are in the surface now; the widths' grid is
    // kept for the centred smoothing's output (refined_smoothing_phase).
    run.band_fractions.release();
}

namespace {

// Whether the surface holds an empty cell (a grid without any altitude).
bool surface_has_empty(const Run& run, const RefinedSurface& s) {
    const float none = static_cast<float>(empty_value);
    const std::int64_t n = static_cast<std::int64_t>(s.z.size());
    const float* const z = s.z.data();
    // Every cell looked at, without a branch, so that the loop vectorises.
    unsigned found = 0;
#pragma omp parallel for schedule(static) reduction(| : found) if (worth_threads(run))
    for (std::int64_t p = 0; p < n; ++p) found |= static_cast<unsigned>(z[p] == none);
    return found != 0;
}

}  // namespace

bool refined_smoothing_overwrites(const Run& run, const RefinedSurface& s, int maille) {
    return !s.z.empty() && run.refined.centred_smoothing && maille > 1 &&
           smoothing_size_problem(maille, run.nb_lig, run.nb_col) == nullptr && !surface_has_empty(run, s);
}

void refined_smoothing_phase(Run& run, const RefinedSmoothingGrids& grids, RefinedSurface& s, int maille) {
    // The widths' grid refine_surface kept, let go on the way out.
    PixelFloats spare;
    spare.values.swap(run.band_widths.values);
    const SmoothingGrids standard{grids.filled, grids.final_grid};
    if (s.z.empty()) {
        smoothing_phase(run, standard, maille);
        return;
    }
    if (maille <= 1 || smoothing_size_problem(maille, run.nb_lig, run.nb_col) != nullptr) return;
    if (!run.refined.centred_smoothing) {
        smoothing_phase(run, standard, maille);
        for (int i = 0; i < s.lines; ++i) {
            for (int j = 0; j < s.cols; ++j)
                s.z[static_cast<std::size_t>(i) * s.cols + j] = static_cast<float>(grids.final_grid[i][j]);
        }
        return;
    }
    say(run, "\n\n Suavizacion de tamano %d \n", maille);
    say(run, "\n");
    for (int i = 0; i < run.nb_lig; ++i) {
        if ((i + 1) % 100 == 0) say(run, "\n linea %d ", i + 1);
    }
    if (surface_has_empty(run, s)) return;  // a grid without any altitude stays empty
    // Into the widths' grid when there is one, instead of fresh memory; the
    // surface before the smoothing is let go.
    SurfaceValues out;
    if (spare.values.size() == s.z.size()) out.swap(spare.values);
    centred_smoothing(run, grids, s, maille, out);  // also writes the final grid
    s.z.swap(out);
}
