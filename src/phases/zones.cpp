#include "zones.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "line_masks.h"
#include "region_errors.h"
#include "run.h"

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
// plages numbers the runs in scan order and joins overlapping runs of
// neighbour lines in a union-find, strip by strip on several threads and
// then across the strip borders.  The root of a set is always its smallest
// run in the order "starting runs first, then by number", so whatever the
// strips and the order of the joins, the root of a zone is its first
// starting run when it has one; every run then takes the band of its root
// (none for a zone without a start).  The result depends neither on the
// thread count nor on the strips.  Shown by the ZonesDifferential tests
// against the literal procedure (small rasters, and larger ones at one and
// at several threads), and by a comb-shaped zone needing more than 9999
// pending seeds in the literal fill.

namespace {

// One run to scan the neighbour lines of: line and first column.  Its last
// column is found again from the zone map.
struct PendingRun {
    int line;
    int first;
};

// Band k spans mit[k] .. mat[k].  The table is an arithmetic progression
// (mit[k] = mit[1] + (k - 1) * interval, mat[k] = mit[k] + interval), so the
// band of a pair is found by arithmetic and then checked against the table.
int band_of_bounds(const Run& run, int nbplage, int valmin, int valmax) {
    if (nbplage < 1) return 0;
    const std::int64_t step = static_cast<std::int64_t>(run.mat[1]) - run.mit[1];
    if (step <= 0 || static_cast<std::int64_t>(valmax) - valmin != step) return 0;
    const std::int64_t offset = static_cast<std::int64_t>(valmin) - run.mit[1];
    if (offset < 0 || offset % step != 0) return 0;
    const std::int64_t l = offset / step + 1;
    if (l > nbplage) return 0;
    const int band = static_cast<int>(l);
    if (run.mit[band] != valmin || run.mat[band] != valmax) return 0;
    return band;
}

// Labels the run of empty pixels of line i through column c (within columns
// 1 .. nb_col - 1) and returns its first column.
int label_run(Run& run, int i, int c, int band, int* last) {
    int* row = run.itab[i];
    zone_t* zone = run.tab[i];
    int jg = c;
    while (jg > 1 && row[jg - 1] == empty_value) --jg;
    int jd = c;
    while (jd < run.nb_col - 1 && row[jd + 1] == empty_value) ++jd;
    for (int x = jg; x <= jd; ++x) {
        row[x] = band;
        zone[x] = static_cast<zone_t>(band);
    }
    *last = jd;
    return jg;
}

void fill_zone(Run& run, int ilig, int jcol, int band, std::vector<PendingRun>& stack) {
    if (run.itab[ilig][jcol] != empty_value) return;
    int last = 0;
    stack.clear();
    stack.push_back({ilig, label_run(run, ilig, jcol, band, &last)});
    while (!stack.empty()) {
        const PendingRun pending = stack.back();
        stack.pop_back();
        const zone_t* zone = run.tab[pending.line];
        int end = pending.first;
        while (end + 1 < run.nb_col && zone[end + 1] == band) ++end;
        for (const int r : {pending.line - 1, pending.line + 1}) {
            if (r < 1 || r >= run.nb_lig) continue;
            const int* row = run.itab[r];
            for (int c = pending.first; c <= end; ++c) {
                if (row[c] != empty_value) continue;
                stack.push_back({r, label_run(run, r, c, band, &last)});
                c = last + 1;  // last + 1 is a contour pixel or past the line
            }
        }
    }
}

// The scan one pixel stretch at a time, filling each zone from its first
// starting stretch: used when the run numbers would not fit 32 bits or their
// tables cannot be had.
void scan_and_fill(Run& run, int nbplage) {
    std::vector<PendingRun> stack;
    for (int i = 1; i < run.nb_lig; ++i) {
        const int* row = run.itab[i];
        int j = 1;
        while (j < run.nb_col - 1) {
            if (row[j] != empty_value) {
                ++j;
                continue;
            }
            // An unlabelled empty stretch starting at j: its left bound is
            // the pixel before it, or none when that is empty column 0.
            int end = j;
            while (end + 1 < run.nb_col && row[end + 1] == empty_value) ++end;
            const bool bounded = row[j - 1] != empty_value && end + 1 < run.nb_col;
            if (bounded) {
                const int gbord = row[j - 1];
                const int dbord = row[end + 1];
                if (gbord != dbord) {
                    const int valmin = gbord < dbord ? gbord : dbord;
                    const int valmax = gbord < dbord ? dbord : gbord;
                    const int band = band_of_bounds(run, nbplage, valmin, valmax);
                    if (band != 0) fill_zone(run, i, j, band, stack);
                }
            }
            j = end + 1;
        }
    }
}

// The stretch of empty pixels of a line from column first to column last,
// within columns 1 .. nb_col - 1.
struct Stretch {
    int first;
    int last;
};

// Calls f(first, last) for the stretches of a line, left to right, reading
// the line 64 pixels at a time.  f may write the pixels of the stretch it
// is given.
template <typename F>
void for_each_stretch(const int* row, int nb_col, F&& f) {
    for_each_run(1, nb_col, [row](int base, int len) { return empty_mask(row + base, len); }, f);
}

// The stretches of line i, left to right.
void stretches_of_line(const Run& run, int i, std::vector<Stretch>& out) {
    out.clear();
    for_each_stretch(run.itab[i], run.nb_col, [&](int first, int last) { out.push_back({first, last}); });
}

std::int64_t count_stretches(const Run& run, int i) {
    const int* row = run.itab[i];
    return count_runs_of_bits(1, run.nb_col, [row](int base, int len) { return empty_mask(row + base, len); });
}

// The band a stretch starts, or 0: both its line bounds must exist (column 0
// non-empty on the left, a contour pixel before the end of the line on the
// right), differ and be the bounds of a band.
int band_started(const Run& run, int nbplage, const int* row, Stretch s) {
    if (row[s.first - 1] == empty_value || s.last + 1 >= run.nb_col) return 0;
    const int gbord = row[s.first - 1];
    const int dbord = row[s.last + 1];
    if (gbord == dbord) return 0;
    return band_of_bounds(run, nbplage, std::min(gbord, dbord), std::max(gbord, dbord));
}

// Union-find over the stretches of the labelling domain, numbered in scan
// order.  The root of a set is its member of smallest key: starting
// stretches (band != 0) before the others, then by number.
struct StretchSets {
    // Left unset on allocation: the strips write every entry.
    std::unique_ptr<std::int32_t[]> parent;
    std::unique_ptr<zone_t[]> band;
    std::vector<std::int32_t> linked;  // roots made children across strip borders

    std::int64_t key(std::int32_t x) const {
        return band[x] != 0 ? x : x + (std::int64_t{1} << 32);
    }
    // Root of x, halving the path on the way.
    std::int32_t find(std::int32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    // Root of x without writing, for concurrent readers.
    std::int32_t root(std::int32_t x) const {
        while (parent[x] != x) x = parent[x];
        return x;
    }
    // Joins the sets of a and b; the child root when two sets met, else -1.
    std::int32_t join(std::int32_t a, std::int32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return -1;
        if (key(b) < key(a)) std::swap(a, b);
        parent[b] = a;
        return b;
    }
    // Joins the overlapping stretches of two neighbour lines, numbered from
    // up_base and down_base.
    template <typename Join>
    static void overlaps(const std::vector<Stretch>& up, std::int64_t up_base, const std::vector<Stretch>& down,
                         std::int64_t down_base, Join&& joined) {
        std::size_t u = 0;
        std::size_t d = 0;
        while (u < up.size() && d < down.size()) {
            if (up[u].first <= down[d].last && down[d].first <= up[u].last)
                joined(static_cast<std::int32_t>(up_base + static_cast<std::int64_t>(u)),
                       static_cast<std::int32_t>(down_base + static_cast<std::int64_t>(d)));
            if (up[u].last < down[d].last)
                ++u;
            else
                ++d;
        }
    }
};

int max_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

}  // namespace

void plages(Run& run, int nbplage) {
    nbplage = std::min(nbplage, static_cast<int>(run.mit.size()) - 2);  // bands the table holds
    if (nbplage < 1 || run.nb_lig < 2 || run.nb_col < 3) return;  // no stretch can start
    const bool threads = worth_threads(run);
    const int lines = run.nb_lig;

    // Stretches numbered in scan order: those of line i from first[i].
    std::vector<std::int64_t> first;
    StretchSets sets;
    try {
        first.assign(static_cast<std::size_t>(lines) + 1, 0);
#pragma omp parallel for schedule(static) if (threads)
        for (int i = 1; i < lines; ++i) first[static_cast<std::size_t>(i) + 1] = count_stretches(run, i);
        for (int i = 1; i <= lines; ++i) first[i] += first[i - 1];
        const std::int64_t total = first[lines];
        if (total >= INT32_MAX) {
            scan_and_fill(run, nbplage);
            return;
        }
        sets.parent.reset(new std::int32_t[static_cast<std::size_t>(total)]);
        sets.band.reset(new zone_t[static_cast<std::size_t>(total)]);
    } catch (const std::bad_alloc&) {
        scan_and_fill(run, nbplage);
        return;
    }

    // Strips of lines 1 .. lines - 1 joined on their own, then across their
    // borders.  Within a strip every write stays among its own stretches.
    const int domain = lines - 1;
    const int strips = std::min(domain, 4 * (threads ? max_threads() : 1));
    auto strip_begin = [&](int s) {
        return 1 + static_cast<int>(static_cast<std::int64_t>(domain) * s / strips);
    };
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips; ++s) errors.guard([&] {
        std::vector<Stretch> up;
        std::vector<Stretch> down;
        const int begin = strip_begin(s);
        const int end = strip_begin(s + 1);
        for (int i = begin; i < end; ++i) {
            stretches_of_line(run, i, down);
            const std::int64_t base = first[i];
            for (std::size_t k = 0; k < down.size(); ++k) {
                const auto x = static_cast<std::size_t>(base) + k;
                sets.parent[x] = static_cast<std::int32_t>(x);
                sets.band[x] = static_cast<zone_t>(band_started(run, nbplage, run.itab[i], down[k]));
            }
            if (i > begin)
                StretchSets::overlaps(up, first[i - 1], down, base,
                                      [&](std::int32_t a, std::int32_t b) { sets.join(a, b); });
            std::swap(up, down);
        }
        for (std::int64_t x = first[begin]; x < first[end]; ++x)
            sets.parent[x] = sets.find(static_cast<std::int32_t>(x));
    });
    errors.rethrow();
    {
        std::vector<Stretch> up;
        std::vector<Stretch> down;
        for (int s = 1; s < strips; ++s) {
            const int i = strip_begin(s);
            stretches_of_line(run, i - 1, up);
            stretches_of_line(run, i, down);
            StretchSets::overlaps(up, first[i - 1], down, first[i], [&](std::int32_t a, std::int32_t b) {
                const std::int32_t child = sets.join(a, b);
                if (child >= 0) sets.linked.push_back(child);
            });
        }
        for (const std::int32_t x : sets.linked) sets.parent[x] = sets.find(x);
    }

    // Every stretch takes the band of its root, 0 for a zone without a start.
#pragma omp parallel for schedule(static) if (threads)
    for (int i = 1; i < lines; ++i) {
        int* row = run.itab[i];
        zone_t* zone = run.tab[i];
        auto x = static_cast<std::int32_t>(first[i]);
        for_each_stretch(row, run.nb_col, [&](int from, int to) {
            const zone_t band = sets.band[sets.root(x++)];
            if (band == 0) return;
            std::fill(row + from, row + to + 1, band);
            std::fill(zone + from, zone + to + 1, band);
        });
    }
}

void unmark_zones(Run& run) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        const zone_t* zone = run.tab[i];
        int* row = run.itab[i];
        // Every pixel written, without a branch on the zones (which follow
        // the contours, too finely for the processor to predict), several at
        // a time.
#pragma omp simd
        for (int j = 0; j < run.nb_col; ++j) row[j] = zone[j] != 0 ? empty_value : row[j];
    }
}
