#include "zones.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "line_masks.h"
#include "parallel.h"
#include "pixel_index.h"
#include "run.h"
#include "runs.h"
#include "zone_rules.h"

// correctness: the labelled pixels and their band numbers are those of the
// pixel-by-pixel scan with its bound searches along the line and its
// seed-stack fill, for these reasons.
//  - A bound search never meets a labelled pixel (a labelled run ends at an
//    input contour pixel, at column 1 or at the last column), so every empty
//    pixel of one stretch of empty input pixels sees the same two bounds: the
//    input values just left and right of the stretch.  Whether a stretch
//    starts a fill, and with which band, depends on the input alone.
//  - The fill reaches exactly the 4-connected set of empty pixels of lines
//    1 .. nb_lig - 1 and columns 1 .. nb_col - 1 holding the seed, whatever
//    the order in which it visits the runs: the runs of one zone are those
//    joined by a chain of column overlaps between neighbour lines.
//  - The band of a zone is the band of its first starting stretch in scan
//    order, which is where the scan meets the zone first with a valid pair;
//    the later starts of that zone find it labelled.
// plages numbers the runs in scan order (in 32 bits, or 64 where they do
// not fit) and joins overlapping runs of neighbour lines in a union-find
// (runs.h), strip by strip on several threads and then across the strip
// borders.  The root of a set is always its smallest run in the order
// "starting runs first, then by number", so whatever the strips and the
// order of the joins, the root of a zone is its first starting run when it
// has one; every run then takes the band of its root (none for a zone
// without a start).  The result depends neither on the thread count nor on
// the strips.  Shown by the ZonesDifferential tests against the literal
// procedure (small rasters, and larger ones at one and at several threads,
// with 32- and 64-bit run numbers), and by a comb-shaped zone needing more
// than 9999 pending seeds in the literal fill.

namespace {

// Calls f(first, last) for the stretches of a line, left to right, reading
// the line 64 pixels at a time.  f may write the pixels of the stretch it
// is given.
template <typename F>
void for_each_stretch(const int* row, int nb_col, F&& f) {
    for_each_run(1, nb_col, [row](int base, int len) { return empty_mask(row + base, len); }, f);
}

// The stretches of line i (runs of empty pixels within columns
// 1 .. nb_col - 1), left to right.
const std::vector<Span>& stretches_of_line(const Run& run, const LabellingGrids& g, int i, std::vector<Span>& out) {
    out.clear();
    for_each_stretch(g.input[i], run.nb_col, [&](int first, int last) { out.push_back({first, last}); });
    return out;
}

std::int64_t count_stretches(const Run& run, const LabellingGrids& g, int i) {
    const int* row = g.input[i];
    return count_runs_of_bits(1, run.nb_col, [row](int base, int len) { return empty_mask(row + base, len); });
}

// The band a stretch starts, or 0 (the start rule of zone_rules.h).
int band_started(const Run& run, int nbplage, const int* row, const Span& s) {
    return zone_rules::band_started(run.mit, run.mat, nbplage, run.nb_col, row, s.first, s.last);
}

// Of two roots, a starting stretch (one with a band) before the others,
// then the earlier stretch.
struct StartingStretchFirst {
    const zone_t* band;
    bool before(std::int64_t a, std::int64_t b) const {
        const bool sa = band[a] != 0;
        const bool sb = band[b] != 0;
        return sa != sb ? sa : a < b;
    }
    void merged(std::int64_t, std::int64_t) const {}
};

template <typename Id>
void label_zones(Run& run, const LabellingGrids& g, int nbplage, const Strips& strips,
                 const std::vector<std::int64_t>& first, bool threads) {
    const auto band = std::make_unique_for_overwrite<zone_t[]>(static_cast<std::size_t>(first.back()));
    RunSets<Id, StartingStretchFirst> sets(StartingStretchFirst{band.get()});
    connect_runs(
        sets, strips, first, threads,
        [&run, &g](int i, std::vector<Span>& out) -> const std::vector<Span>& {
            return stretches_of_line(run, g, i, out);
        },
        [&](int, int i, const Span& s, std::int64_t x) {
            band[x] = static_cast<zone_t>(band_started(run, nbplage, g.input[i], s));
        });

    // Every stretch takes the band of its root, 0 for a zone without a
    // start; each strip writes its own lines.
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips.count; ++s) {
        std::int64_t x = first[static_cast<std::size_t>(s)];
        for (int i = strips.begin(s); i < strips.end(s); ++i) {
            int* row = g.input[i];
            zone_t* zone = g.zones[i];
            for_each_stretch(row, run.nb_col, [&](int from, int to) {
                const zone_t b = band[sets.root(x++)];
                if (b == 0) return;
                std::fill(row + from, row + to + 1, b);
                std::fill(zone + from, zone + to + 1, b);
            });
        }
    }
}

}  // namespace

void label_band_zones(Run& run, int nbplage, const LabellingGrids& grids) {
    nbplage = zone_rules::labelled_bands(run.mit, nbplage);  // bands the table holds
    if (nbplage < 1 || run.nb_lig < 2 || run.nb_col < 3) return;  // no stretch can start
    const bool threads = worth_threads(run);
    // Lines 1 .. nb_lig - 1, the labelling domain, in strips.
    const int domain = run.nb_lig - 1;
    const Strips strips(1, domain, std::min(domain, 4 * (threads ? region_threads() : 1)));
    const std::vector<std::int64_t> first =
        first_runs(strips, threads, [&](int i) { return count_stretches(run, grids, i); });
    // 32-bit stretch numbers when they fit (tests force the wide ones).
    if (first.back() >= INT32_MAX || gapfill::wide_indices(run)) {
        label_zones<std::int64_t>(run, grids, nbplage, strips, first, threads);
    } else {
        label_zones<std::int32_t>(run, grids, nbplage, strips, first, threads);
    }
}

void unmark_zones(const Run& run, const UnmarkingGrids& grids) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        const zone_t* zone = grids.zones[i];
        int* row = grids.input[i];
        // Every pixel written, without a branch on the zones (which follow
        // the contours, too finely for the processor to predict), several at
        // a time.
#pragma omp simd
        for (int j = 0; j < run.nb_col; ++j) row[j] = zone[j] != 0 ? empty_value : row[j];
    }
}
