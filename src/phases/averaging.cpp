#include "averaging.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pixel_index.h"
#include "runs.h"
#include "run.h"

using namespace gapfill;

namespace {

// ---------------------------------------------------------------------------
// Residual averaging
//
// Passes in scan order, in place: an empty pixel with filled side neighbours
// at its turn gets trunc(tot / ico + 0.5) = (2 tot + ico) / (2 ico) in
// truncating division, tot being their true sum.  A mean equal to the empty
// marker (from neighbours at or above 9999999) is neither written nor
// counted: writing it would change nothing, and counting it would repeat the
// passes for ever; the pixel is tried again when a neighbour fills, and
// whenever passes that count it would end, the grid is the same.
//
// Pass 1 visits every empty pixel, from a list made on several threads.
// Every later pass visits only its
// candidates, merged in scan order from four increasing streams: the left
// and the upper neighbours of the pixels filled by the previous pass, and the
// right and the lower neighbours of the pixels filled so far in this pass.
// The filled pixels are appended to one list, pass after pass, each pass in
// scan order.
//
// correctness: what an empty pixel gets at its turn depends only on which of
// its side neighbours are filled then: the left and upper ones filled before
// it in scan order, the right and lower ones filled before the pass.  In pass
// t >= 2 that set differs from the one of its turn in pass t - 1, which left
// it empty, only by a right or lower neighbour filled in pass t - 1 or by a
// left or upper one filled earlier in pass t: the four streams.  So the
// candidates hold every pixel the pass fills.  They are visited in
// increasing scan order, so at each visit the pixels before it hold their
// values of this pass and the pixels after it those of the start of the
// pass, as in the full scan, and each receives the same value.  Test:
// GapfillDifferential compares itab with the pass-by-pass procedure on random
// grids.
// The mean of the filled side neighbours of (i, j), rounded as above, into
// value; false when no neighbour is filled or the mean is the empty marker.
template <class Grids>
inline bool mean_of_sides(const Grids& g, int lines, int cols, int i, int j, int& value) {
    std::int64_t tot = 0;
    std::int64_t ico = 0;
    const auto take = [&](int v) {  // without a branch: filled and empty neighbours mix at random
        const bool filled = v != empty_value;
        tot += filled ? v : 0;
        ico += filled;
    };
    const typename Grids::Line here = g.line(i, j);
    if (i > 0) take(g.line(i - 1, j).itab(j));
    if (j > 0) take(here.itab(j - 1));
    if (j + 1 < cols) take(here.itab(j + 1));
    if (i + 1 < lines) take(g.line(i + 1, j).itab(j));
    // Division by a constant for each count, without a divide
    // instruction.
    switch (ico) {
        case 0: return false;
        case 1: value = static_cast<int>((2 * tot + 1) / 2); break;
        case 2: value = static_cast<int>((2 * tot + 2) / 4); break;
        case 3: value = static_cast<int>((2 * tot + 3) / 6); break;
        default: value = static_cast<int>((2 * tot + 4) / 8); break;
    }
    return value != empty_value;
}

// The passes after pass 1, which filled filled[0 .. count): each appends
// the pixels it fills to the list, until one fills none.
template <class Index, class Grids>
void later_passes(const Grids& g, int lines, int cols, const Index& index, typename Index::Key* filled,
                  std::size_t count) {
    using Key = typename Index::Key;
    const auto is_empty = [&](int i, int j) { return g.line(i, j).itab(j) == empty_value; };
    std::size_t prev = 0, prev_end = count;
    while (prev_end > prev) {
        // Each stream yields the next empty pixel it names; a pixel not yet
        // visited by this pass holds its state of the start of the pass.
        const auto next_left = [&](std::size_t& c) {
            for (; c < prev_end; ++c) {
                int i, j;
                index.split(filled[c], i, j);
                if (j > 0 && is_empty(i, j - 1)) return index.key(i, j - 1);
            }
            return Index::none;
        };
        const auto next_above = [&](std::size_t& c) {
            for (; c < prev_end; ++c) {
                int i, j;
                index.split(filled[c], i, j);
                if (i > 0 && is_empty(i - 1, j)) return index.key(i - 1, j);
            }
            return Index::none;
        };
        const auto next_below = [&](std::size_t& c) {
            for (; c < count; ++c) {
                int i, j;
                index.split(filled[c], i, j);
                if (i + 1 < lines && is_empty(i + 1, j)) return index.key(i + 1, j);
            }
            return Index::none;
        };
        std::size_t a = prev, b = prev, d = prev_end;
        Key left = next_left(a), above = next_above(b), below = Index::none, right = Index::none;
        for (;;) {
            const Key k = std::min(std::min(left, above), std::min(below, right));
            if (k == Index::none) break;
            if (left == k) left = next_left(++a);
            if (above == k) above = next_above(++b);
            if (below == k) below = next_below(++d);
            if (right == k) right = Index::none;
            int i, j, value;
            index.split(k, i, j);
            if (!is_empty(i, j) || !mean_of_sides(g, lines, cols, i, j, value)) continue;
            g.line(i, j).itab(j) = value;
            filled[count++] = k;
            if (j + 1 < cols && is_empty(i, j + 1)) right = index.key(i, j + 1);
            if (below == Index::none) below = next_below(d);
        }
        prev = prev_end;
        prev_end = count;
    }
}

// A stretch of empty pixels of a line, columns first .. last; stretches are
// joined into areas by the union-find over runs (runs.h), whose root is the
// earliest stretch of its area.
struct Stretch {
    int line, first, last;
};

// The empty areas (4-connected) take no value from one another: a pixel
// reads only its side neighbours, which are either of its own area or
// filled from the start and never written.  So each area goes through the
// passes on its own, and ends as it ends when all go through them together:
// a pass that fills nothing in an area leaves it as it was, and every later
// pass fills nothing there either.  Areas are found as unions of stretches
// of empty pixels that touch from line to line, and each takes its own part
// of the list of filled pixels.  False, with nothing done, when the
// stretches would take about as much memory as the list (stretches shorter
// than 8 pixels on average), or when their numbers would not fit 32 bits.
template <class Index, class Grids>
bool average_by_area(const Grids& g, int lines, int cols, const Index& index, typename Index::Key* filled,
                     std::size_t empties, const std::vector<std::size_t>& strip_stretches, int strips) {
    const std::size_t total = strip_stretches[strips];
    if (total > empties / 8 || total >= UINT32_MAX) return false;
    // Stretches of consecutive lines that share a column are one area: the
    // runs of runs.h, joined strip by strip (the strips of the counts).
    std::vector<Stretch> st(total);
    RunSets<std::uint32_t> sets;
    const std::vector<std::int64_t> first(strip_stretches.begin(), strip_stretches.end());
    const auto line_runs = [&g](int i, std::vector<Span>& out) -> const std::vector<Span>& {
        empty_stretches(g, i, 0, out);
        return out;
    };
    connect_runs(sets, Strips(0, lines, strips), first, true, line_runs,
                 [&st](int, int i, const Span& span, std::int64_t x) {
                     st[static_cast<std::size_t>(x)] = {i, span.first, span.last};
                 });
    // Each area's stretches in scan order, and its part of the list.
    std::vector<std::uint32_t> area_of(total);
    std::vector<std::uint32_t> roots;
    for (std::size_t x = 0; x < total; ++x) {
        const std::uint32_t r = sets.find(static_cast<std::int64_t>(x));
        if (r == x) {
            area_of[x] = static_cast<std::uint32_t>(roots.size());
            roots.push_back(r);
        } else {
            area_of[x] = area_of[r];
        }
    }
    const std::size_t areas = roots.size();
    std::vector<std::size_t> first_stretch(areas + 1, 0), first_pixel(areas + 1, 0);
    for (std::size_t x = 0; x < total; ++x) {
        ++first_stretch[area_of[x] + 1];
        first_pixel[area_of[x] + 1] += static_cast<std::size_t>(st[x].last - st[x].first) + 1;
    }
    for (std::size_t a = 0; a < areas; ++a) {
        first_stretch[a + 1] += first_stretch[a];
        first_pixel[a + 1] += first_pixel[a];
    }
    std::vector<std::uint32_t> order(total);
    {
        std::vector<std::size_t> next(first_stretch.begin(), first_stretch.end() - 1);
        for (std::size_t x = 0; x < total; ++x) order[next[area_of[x]]++] = static_cast<std::uint32_t>(x);
    }
    // The largest areas first, as threads come free.
    std::vector<std::uint32_t> by_size(areas);
    for (std::size_t a = 0; a < areas; ++a) by_size[a] = static_cast<std::uint32_t>(a);
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::uint32_t p, std::uint32_t q) {
        return first_pixel[p + 1] - first_pixel[p] > first_pixel[q + 1] - first_pixel[q];
    });
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t n = 0; n < areas; ++n) {
        const std::uint32_t a = by_size[n];
        typename Index::Key* list = filled + first_pixel[a];
        std::size_t count = 0;
        for (std::size_t x = first_stretch[a]; x < first_stretch[a + 1]; ++x) {
            const Stretch& t = st[order[x]];
            for (int j = t.first; j <= t.last; ++j) {
                int value;
                if (mean_of_sides(g, lines, cols, t.line, j, value)) {
                    g.line(t.line, j).itab(j) = value;
                    list[count++] = index.key(t.line, j);
                }
            }
        }
        later_passes(g, lines, cols, index, list, count);
    }
    return true;
}

template <class Index, class Grids>
void average(Run& run, const Grids& g) {
    using Key = typename Index::Key;
    const int lines = run.nb_lig, cols = run.nb_col;
    run.nb_pix_mod = 0;  // the last pass fills nothing
    if (lines <= 0 || cols <= 0) return;
    const Index index(cols);
    const std::uint64_t cells = g.cells(lines);

    // The empty pixels and their stretches, counted by strips of lines on
    // several threads.
    const int strips = cells >= parallel_cells ? std::min(lines, 4 * omp_get_max_threads()) : 1;
    const Strips cut(0, lines, strips);
    std::vector<std::size_t> strip_first(static_cast<std::size_t>(strips) + 1, 0);
    std::vector<std::size_t> strip_stretches(static_cast<std::size_t>(strips) + 1, 0);
#pragma omp parallel for schedule(static) if (strips > 1)
    for (int s = 0; s < strips; ++s) {
        std::size_t n = 0, starts = 0;
        for (int i = cut.begin(s); i < cut.end(s); ++i) {
            g.spans(i, [&](int from, int last) {
                const typename Grids::Line row = g.line(i, from);
                bool before = false;
                for (int j = from; j <= last; ++j) {
                    const bool empty = row.itab(j) == empty_value;
                    n += empty;
                    starts += empty && !before;
                    before = empty;
                }
            });
        }
        strip_first[static_cast<std::size_t>(s) + 1] = n;
        strip_stretches[static_cast<std::size_t>(s) + 1] = starts;
    }
    for (int s = 0; s < strips; ++s) {
        strip_first[s + 1] += strip_first[s];
        strip_stretches[s + 1] += strip_stretches[s];
    }
    const std::size_t empties = strip_first[strips];
    if (empties == 0) return;
    // Every pixel the passes fill: at most the empty pixels.  Left unfilled
    // until written.
    std::unique_ptr<Key[]> filled(new Key[empties]);
    if (strips > 1 && omp_get_max_threads() > 1 &&
        average_by_area(g, lines, cols, index, filled.get(), empties, strip_stretches, strips)) {
        return;
    }

    // All areas together: the list starts as the empty pixels in scan
    // order, found by the strips; pass 1 visits them alone (nothing else
    // fills a pixel before its turn), and the ones it fills stay at the
    // front of the list, in order.
#pragma omp parallel for schedule(static) if (strips > 1)
    for (int s = 0; s < strips; ++s) {
        Key* out = filled.get() + strip_first[s];
        for (int i = cut.begin(s); i < cut.end(s); ++i) {
            g.spans(i, [&](int from, int last) {
                const typename Grids::Line row = g.line(i, from);
                for (int j = from; j <= last; ++j) {
                    if (row.itab(j) == empty_value) *out++ = index.key(i, j);
                }
            });
        }
    }
    std::size_t count = 0;
    for (std::size_t r = 0; r < empties; ++r) {
        int i, j, value;
        index.split(filled[r], i, j);
        if (mean_of_sides(g, lines, cols, i, j, value)) {
            g.line(i, j).itab(j) = value;
            filled[count++] = filled[r];
        }
    }
    later_passes(g, lines, cols, index, filled.get(), count);
}

template <class Grids>
void averaging_of(Run& run, const Grids& grids) {
    if (wide_indices(run)) {
        average<WideIndex>(run, grids);
    } else {
        average<NarrowIndex>(run, grids);
    }
}

}  // namespace

void residual_averaging(Run& run, const AveragingGrids& grids) { averaging_of(run, WholeGrids(grids)); }

void residual_averaging(Run& run, gapfill::SpanGrids& grids) {
    if (grids.lines() != run.nb_lig)
        throw std::logic_error("residual_averaging: the stretches are not the run's lines");
    averaging_of(run, grids);
}
