#include "gapfill.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "run.h"

namespace {

bool g_force_wide = false;

// Every growth minimum starts here, one below the empty marker: it stands for
// "no value yet", so neighbours holding 9999999 or more give 9999999.
constexpr int growth_start = 9999999;

// Layer of an empty pixel the growth has not reached yet.  Filled pixels have
// layer 0, a pixel grown by pass p has layer p.
constexpr int unreached = INT_MAX;

// Full-grid sweeps of grids at least this large run on several threads.
constexpr std::int64_t parallel_cells = std::int64_t{1} << 16;

__extension__ typedef unsigned __int128 uint128;

// Pixel numbers line * nb_col + column in 32 bits, for grids of fewer than
// 2^32 pixels.  split() divides by nb_col with one multiplication by the
// rounded-up reciprocal 2^64 / nb_col, which is exact for every 32-bit
// numerator (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019).  Pixel numbers follow the scan order.
class NarrowIndex {
public:
    using Key = std::uint32_t;
    static constexpr Key none = UINT32_MAX;  // above every pixel number

    explicit NarrowIndex(int nb_col)
        : cols_(static_cast<std::uint64_t>(nb_col)), reciprocal_(nb_col > 1 ? UINT64_MAX / cols_ + 1 : 0) {}

    Key key(int i, int j) const {
        return static_cast<Key>(static_cast<std::uint64_t>(i) * cols_ + static_cast<std::uint64_t>(j));
    }
    void split(Key k, int& i, int& j) const {
        const std::uint64_t line =
            cols_ > 1 ? static_cast<std::uint64_t>((static_cast<uint128>(reciprocal_) * k) >> 64) : k;
        i = static_cast<int>(line);
        j = static_cast<int>(k - line * cols_);
    }

private:
    std::uint64_t cols_;
    std::uint64_t reciprocal_;
};

// (line, column) in the two halves of 64 bits, for any grid.  The order of
// the keys is the scan order too.
class WideIndex {
public:
    using Key = std::uint64_t;
    static constexpr Key none = UINT64_MAX;

    explicit WideIndex(int) {}

    Key key(int i, int j) const {
        return (static_cast<Key>(static_cast<std::uint32_t>(i)) << 32) | static_cast<std::uint32_t>(j);
    }
    void split(Key k, int& i, int& j) const {
        i = static_cast<int>(k >> 32);
        j = static_cast<int>(k & 0xffffffffu);
    }
};

bool wide_indices(const Run& run) {
    const std::uint64_t cells = static_cast<std::uint64_t>(run.nb_lig) * static_cast<std::uint64_t>(run.nb_col);
    return g_force_wide || cells > UINT32_MAX;
}

int saturated(std::int64_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// ---------------------------------------------------------------------------
// Dilation
//
// One iteration grows the filled pixels of itab over the whole grid in
// passes: pass p gives every pixel still empty at its start, and having a
// filled neighbour then, the smallest of those neighbours' values (from
// 9999999 down).  Odd passes look at the four side neighbours, even passes at
// the whole 3 x 3 block.  Then every empty pixel of itab whose grown value is
// below that of a side neighbour receives the midpoint of the step to the
// last higher one in the order above, left, right, below.
//
// The grown surface lives in itab2 and the pass that grew each pixel (its
// layer) in itab1; the empty pixels of itab are kept in `order_`, in the
// order the growth reaches them.  Filled pixels never change, so between
// iterations only the empty pixels are reset.
//
// correctness: a pass sees the grid as it stood at its start, so "filled at
// the start of pass p" is "layer < p", and a pixel grown in pass p may be
// read by the rest of the pass without effect.  Pass 1 tests every empty
// pixel.  From pass 2 on only the neighbours of the last layer can grow: an
// empty pixel with a side neighbour of layer q grows by pass q + 1, so in
// pass p such a neighbour is of layer p - 1; with a diagonal neighbour y of
// layer below p, its two side neighbours shared with y hold layer p - 1 or p
// (at most one more than y, and not below p - 1), and if both hold p then y
// holds p - 1.  So pass p grows exactly the empty pixels that have a pixel
// of layer p - 1 in its neighbourhood.  Each grown value is the minimum over
// the same neighbours as the full scan, and the midpoints and stamps come
// from the same values.  The grid is connected through side neighbours, so
// the growth reaches every empty pixel as soon as one pixel is filled; with
// none filled nothing grows and nothing is stamped.  Test:
// GapfillDifferential compares itab, modif and the console with the
// pass-by-pass procedure on random grids.
template <class Index>
class Dilation {
public:
    explicit Dilation(Run& run);
    // One iteration; sets modif and nb_pix_mod.
    void iterate();

private:
    using Key = typename Index::Key;

    bool grow();
    std::int64_t stamp();
    void keep_empty_pixels();

    // Smallest value (from growth_start down) among the neighbours of (i, j)
    // of layer below `pass`; false when there is none.  Eight selects the
    // 3 x 3 block, otherwise the side neighbours.  The pixel itself, being
    // unreached, never counts.
    template <bool Eight>
    bool lowest_before(int i, int j, int pass, int& alti) const {
        bool any = false;
        alti = growth_start;
        const int k0 = i > 0 ? i - 1 : 0, k1 = i + 1 < lines_ ? i + 1 : i;
        const int l0 = j > 0 ? j - 1 : 0, l1 = j + 1 < cols_ ? j + 1 : j;
        for (int k = k0; k <= k1; ++k) {
            const int* layer = layer_[k];
            const int* grown = grown_[k];
            for (int l = l0; l <= l1; ++l) {
                if (!Eight && k != i && l != j) continue;
                if (layer[l] < pass) {
                    any = true;
                    if (grown[l] < alti) alti = grown[l];
                }
            }
        }
        return any;
    }

    void reach(int i, int j, int pass, bool eight) {
        int alti = growth_start;
        if (eight) {
            lowest_before<true>(i, j, pass, alti);
        } else {
            lowest_before<false>(i, j, pass, alti);
        }
        grown_[i][j] = alti;
        layer_[i][j] = pass;
        order_.push_back(index_.key(i, j));
    }

    // Grows, in `pass`, the unreached neighbours of the pixel `from` in the
    // pass's neighbourhood.
    void spread(Key from, int pass) {
        int i, j;
        index_.split(from, i, j);
        const bool eight = pass % 2 == 0;
        const int k0 = i > 0 ? i - 1 : 0, k1 = i + 1 < lines_ ? i + 1 : i;
        const int l0 = j > 0 ? j - 1 : 0, l1 = j + 1 < cols_ ? j + 1 : j;
        for (int k = k0; k <= k1; ++k) {
            const int* layer = layer_[k];
            for (int l = l0; l <= l1; ++l) {
                if (!eight && k != i && l != j) continue;
                if (layer[l] == unreached) reach(k, l, pass, eight);
            }
        }
    }

    Run& run_;
    Index index_;
    int lines_;
    int cols_;
    int** grown_;  // itab2
    int** layer_;  // itab1
    std::vector<Key> order_;
};

template <class Index>
Dilation<Index>::Dilation(Run& run)
    : run_(run), index_(run.nb_col), lines_(run.nb_lig), cols_(run.nb_col), grown_(run.itab2), layer_(run.itab1) {
    if (lines_ <= 0 || cols_ <= 0) return;
    const std::int64_t cells = static_cast<std::int64_t>(lines_) * cols_;
    std::vector<std::size_t> first(static_cast<std::size_t>(lines_) + 1, 0);
    int** itab = run.itab;
#pragma omp parallel for schedule(static) if (cells >= parallel_cells)
    for (int i = 0; i < lines_; ++i) {
        const int* in = itab[i];
        int* grown = grown_[i];
        int* layer = layer_[i];
        std::size_t empty = 0;
        for (int j = 0; j < cols_; ++j) {
            const bool is_empty = in[j] == empty_value;
            grown[j] = in[j];
            layer[j] = is_empty ? unreached : 0;
            empty += is_empty;
        }
        first[static_cast<std::size_t>(i) + 1] = empty;
    }
    for (int i = 0; i < lines_; ++i) first[i + 1] += first[i];
    order_.resize(first[lines_]);
#pragma omp parallel for schedule(static) if (cells >= parallel_cells)
    for (int i = 0; i < lines_; ++i) {
        const int* in = itab[i];
        std::size_t at = first[i];
        for (int j = 0; j < cols_; ++j) {
            if (in[j] == empty_value) order_[at++] = index_.key(i, j);
        }
    }
}

// Grows the surface over every empty pixel; false when nothing grows (no
// empty pixel, or no filled one).
template <class Index>
bool Dilation<Index>::grow() {
    // Pass 1 tests every empty pixel and moves the grown ones to the front.
    const std::size_t empties = order_.size();
    std::size_t grown = 0;
    for (std::size_t r = 0; r < empties; ++r) {
        int i, j, alti;
        index_.split(order_[r], i, j);
        if (lowest_before<false>(i, j, 1, alti)) {
            grown_[i][j] = alti;
            layer_[i][j] = 1;
            std::swap(order_[grown++], order_[r]);
        }
    }
    if (grown == 0) return false;
    // The others are reached again from the front and appended as they grow.
    order_.resize(grown);
    std::size_t prev = 0, prev_end = grown;  // layer pass - 1
    for (int pass = 2; prev_end > prev; ++pass) {
        const std::size_t begin = order_.size();
        for (std::size_t q = prev; q < prev_end; ++q) spread(order_[q], pass);
        prev = begin;
        prev_end = order_.size();
    }
    return true;
}

// Midpoints of the steps up from the grown surface, written into the empty
// pixels of itab; returns their number.  A midpoint equal to the empty marker
// cannot be told from "no step" and is not written.
template <class Index>
std::int64_t Dilation<Index>::stamp() {
    std::int64_t stamped = 0;
    int** itab = run_.itab;
    for (const Key k : order_) {
        int i, j;
        index_.split(k, i, j);
        const int ival2 = grown_[i][j];
        int alt_prov;
        if (i + 1 < lines_ && grown_[i + 1][j] > ival2) {
            alt_prov = grown_[i + 1][j];
        } else if (j + 1 < cols_ && grown_[i][j + 1] > ival2) {
            alt_prov = grown_[i][j + 1];
        } else if (j > 0 && grown_[i][j - 1] > ival2) {
            alt_prov = grown_[i][j - 1];
        } else if (i > 0 && grown_[i - 1][j] > ival2) {
            alt_prov = grown_[i - 1][j];
        } else {
            continue;
        }
        // trunc((ival2 + alt_prov) * 0.5 + 0.5), exact in 64 bits; it lies
        // between the two altitudes.
        const std::int64_t midpoint = (static_cast<std::int64_t>(ival2) + alt_prov + 1) / 2;
        if (midpoint == empty_value) continue;
        itab[i][j] = static_cast<int>(midpoint);
        ++stamped;
    }
    return stamped;
}

// After the stamps: stamped pixels become filled pixels of the next growth,
// the others unreached empty pixels again.
template <class Index>
void Dilation<Index>::keep_empty_pixels() {
    int** itab = run_.itab;
    std::size_t kept = 0;
    for (const Key k : order_) {
        int i, j;
        index_.split(k, i, j);
        const int value = itab[i][j];
        if (value != empty_value) {
            grown_[i][j] = value;
            layer_[i][j] = 0;
        } else {
            layer_[i][j] = unreached;
            order_[kept++] = k;
        }
    }
    order_.resize(kept);
}

template <class Index>
void Dilation<Index>::iterate() {
    std::int64_t stamped = 0;
    if (grow()) {
        stamped = stamp();
        keep_empty_pixels();
    }
    run_.nb_pix_mod = 0;  // the last growth pass filled nothing
    run_.modif = saturated(stamped);
}

template <class Index>
void dilation_loop(Run& run) {
    Dilation<Index> dilation(run);
    int lco = 0;
    do {
        if (lco > 0) say(run, "\n numero de puntos interpolados = %d ", run.modif);
        ++lco;
        say(run, "\n\n Iteracion de Tremaloz numero  %d \n", lco);
        run.out->flush();
        dilation.iterate();
    } while (run.modif > 0);
}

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
// Pass 1 scans the whole grid.  Every later pass visits only its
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

    std::size_t empties = 0;
#pragma omp parallel for schedule(static) reduction(+ : empties) if (cells >= parallel_cells)
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) empties += itab[i][j] == empty_value;
    }
    if (empties == 0) return;

    const auto mean_of_sides = [&](int i, int j, int& value) {
        std::int64_t tot = 0;
        std::int64_t ico = 0;
        const auto take = [&](int v) {
            if (v != empty_value) {
                tot += v;
                ++ico;
            }
        };
        if (i > 0) take(itab[i - 1][j]);
        if (j > 0) take(itab[i][j - 1]);
        if (j + 1 < cols) take(itab[i][j + 1]);
        if (i + 1 < lines) take(itab[i + 1][j]);
        if (ico == 0) return false;
        value = static_cast<int>((2 * tot + ico) / (2 * ico));
        return value != empty_value;
    };

    std::vector<Key> filled;
    filled.reserve(empties);
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            int value;
            if (itab[i][j] == empty_value && mean_of_sides(i, j, value)) {
                itab[i][j] = value;
                filled.push_back(index.key(i, j));
            }
        }
    }

    const auto is_empty = [&](int i, int j) { return itab[i][j] == empty_value; };
    std::size_t prev = 0, prev_end = filled.size();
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
            for (; c < filled.size(); ++c) {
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
            filled.push_back(k);
            if (j + 1 < cols && is_empty(i, j + 1)) right = index.key(i, j + 1);
            if (below == Index::none) below = next_below(d);
        }
        prev = prev_end;
        prev_end = filled.size();
    }
}

}  // namespace

void gapfill_force_wide_indices(bool on) { g_force_wide = on; }

void gonflette(Run& run) {
    if (wide_indices(run)) {
        Dilation<WideIndex>(run).iterate();
    } else {
        Dilation<NarrowIndex>(run).iterate();
    }
}

void dilation_phase(Run& run) {
    say(run, "\n\n Tratamiento por dilatacion\n");
    if (wide_indices(run)) {
        dilation_loop<WideIndex>(run);
    } else {
        dilation_loop<NarrowIndex>(run);
    }
}

void residual_averaging(Run& run) {
    if (wide_indices(run)) {
        average<WideIndex>(run);
    } else {
        average<NarrowIndex>(run);
    }
}
