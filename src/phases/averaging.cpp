#include "averaging.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixel_index.h"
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
template <class Index>
void average(Run& run) {
    using Key = typename Index::Key;
    const int lines = run.nb_lig, cols = run.nb_col;
    int** itab = run.itab;
    run.nb_pix_mod = 0;  // the last pass fills nothing
    if (lines <= 0 || cols <= 0) return;
    const Index index(cols);
    const std::int64_t cells = static_cast<std::int64_t>(lines) * cols;

    // The empty pixels in scan order, found by strips of lines on several
    // threads: pass 1 visits them alone.
    const int strips = cells >= parallel_cells ? std::min(lines, 4 * omp_get_max_threads()) : 1;
    const auto strip_line = [&](int s) { return static_cast<int>(static_cast<std::int64_t>(lines) * s / strips); };
    std::vector<std::size_t> strip_first(static_cast<std::size_t>(strips) + 1, 0);
#pragma omp parallel for schedule(static) if (strips > 1)
    for (int s = 0; s < strips; ++s) {
        std::size_t n = 0;
        for (int i = strip_line(s); i < strip_line(s + 1); ++i) {
            for (int j = 0; j < cols; ++j) n += itab[i][j] == empty_value;
        }
        strip_first[static_cast<std::size_t>(s) + 1] = n;
    }
    for (int s = 0; s < strips; ++s) strip_first[s + 1] += strip_first[s];
    const std::size_t empties = strip_first[strips];
    if (empties == 0) return;
    // Every pixel the passes fill, pass after pass, each pass in scan order:
    // at most the empty pixels, whose list it starts as.  Left unfilled until
    // written, by the threads that find the empty pixels.
    std::unique_ptr<Key[]> filled(new Key[empties]);
#pragma omp parallel for schedule(static) if (strips > 1)
    for (int s = 0; s < strips; ++s) {
        Key* out = filled.get() + strip_first[s];
        for (int i = strip_line(s); i < strip_line(s + 1); ++i) {
            for (int j = 0; j < cols; ++j) {
                if (itab[i][j] == empty_value) *out++ = index.key(i, j);
            }
        }
    }

    const auto mean_of_sides = [&](int i, int j, int& value) {
        std::int64_t tot = 0;
        std::int64_t ico = 0;
        const auto take = [&](int v) {  // without a branch: filled and empty neighbours mix at random
            const bool filled = v != empty_value;
            tot += filled ? v : 0;
            ico += filled;
        };
        if (i > 0) take(itab[i - 1][j]);
        if (j > 0) take(itab[i][j - 1]);
        if (j + 1 < cols) take(itab[i][j + 1]);
        if (i + 1 < lines) take(itab[i + 1][j]);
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
    };

    // Pass 1: each empty pixel in turn (nothing else fills it before its
    // turn); the ones it fills stay at the front of the list, in order.
    std::size_t count = 0;
    for (std::size_t r = 0; r < empties; ++r) {
        int i, j, value;
        index.split(filled[r], i, j);
        if (mean_of_sides(i, j, value)) {
            itab[i][j] = value;
            filled[count++] = filled[r];
        }
    }

    const auto is_empty = [&](int i, int j) { return itab[i][j] == empty_value; };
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
            if (!is_empty(i, j) || !mean_of_sides(i, j, value)) continue;
            itab[i][j] = value;
            filled[count++] = k;
            if (j + 1 < cols && is_empty(i, j + 1)) right = index.key(i, j + 1);
            if (below == Index::none) below = next_below(d);
        }
        prev = prev_end;
        prev_end = count;
    }
}

}  // namespace

void residual_averaging(Run& run) {
    if (wide_indices(run)) {
        average<WideIndex>(run);
    } else {
        average<NarrowIndex>(run);
    }
}
