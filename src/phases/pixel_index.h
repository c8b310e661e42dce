// Pixel numbers, per-pixel bits and the grids' accessors shared by the
// gap-filling phases (the dilation and the averaging): their lists hold
// 32-bit pixel numbers when the grid has fewer than 2^32 pixels and (line,
// column) pairs otherwise.
#ifndef TALVERON_PIXEL_INDEX_H
#define TALVERON_PIXEL_INDEX_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "phase_grids.h"
#include "run.h"
#include "runs.h"

namespace gapfill {

// Every growth minimum starts here, one below the empty marker: it stands for
// "no value yet", so neighbours holding 9999999 or more give 9999999.
constexpr int growth_start = 9999999;

// Layer of an empty pixel the growth has not reached yet.  Filled pixels have
// layer 0, a pixel grown by pass p has layer p.
constexpr int unreached = INT_MAX;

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

// Whether the grid needs the wide form (or a test forces it).
bool wide_indices(const Run& run);

inline int saturated(std::int64_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// The grids the gap filling reads and writes: itab, the layers (itab1) and
// the grown values (itab2).  A phase reaches them through line(i, j): the
// cells of line i around column j, read by column (itab(l), layer(l),
// grown(l)), with cell(l) the number of cell (i, l) among the grids' cells
// (for per-cell bits); spans(i, f) calls f(first, last) for the stretches
// of columns line i holds, left to right.
//
// WholeGrids: every cell of the run's grids (line(i, j) holds all of line
// i).  SpanGrids: only the stretches of columns listed for each line; its
// line(i, j) holds the stretch that holds column j, so a phase may read
// (i, l) through line(i, j) only while every column between j and l is held.
struct WholeGrids {
    int* const* itab_rows;
    int* const* layer_rows;
    int* const* grown_rows;
    int cols;

    explicit WholeGrids(const Run& run)
        : itab_rows(run.itab), layer_rows(run.itab1), grown_rows(run.itab2), cols(run.nb_col) {}
    explicit WholeGrids(const DilationGrids& g)
        : itab_rows(g.altitudes.rows()), layer_rows(g.layers.rows()), grown_rows(g.grown.rows()),
          cols(g.altitudes.columns()) {}
    // The averaging reaches only itab: the layers and grown values it is
    // given are the rows of itab again, which it never reads as such.
    explicit WholeGrids(const AveragingGrids& g)
        : itab_rows(g.altitudes.rows()), layer_rows(g.altitudes.rows()), grown_rows(g.altitudes.rows()),
          cols(g.altitudes.columns()) {}

    struct Line {
        int* itab_;
        int* layer_;
        int* grown_;
        std::uint64_t cell0;
        int& itab(int l) const { return itab_[l]; }
        int& layer(int l) const { return layer_[l]; }
        int& grown(int l) const { return grown_[l]; }
        std::uint64_t cell(int l) const { return cell0 + static_cast<std::uint64_t>(l); }
    };
    Line line(int i, int) const {
        return {itab_rows[i], layer_rows[i], grown_rows[i],
                static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(cols)};
    }
    template <class F>
    void spans(int, F&& f) const {
        f(0, cols - 1);
    }
    std::uint64_t cells(int lines) const {
        return static_cast<std::uint64_t>(lines) * static_cast<std::uint64_t>(cols);
    }
};

// Stretches of columns of each line, numbered line after line, left to
// right; the cells of each follow one another in the three arrays.
class SpanGrids {
public:
    struct Span {
        int first, last;  // columns
        std::int64_t base;  // cell number of column 0 were the stretch to reach it (set here)
    };
    // spans[line_first[i] .. line_first[i + 1]): the stretches of line i,
    // left to right, neither overlapping nor touching; the lines are
    // line_first.size() - 1.  The cells are left unwritten.
    SpanGrids(std::vector<std::size_t> line_first, std::vector<Span> spans);

    struct Line {
        int* itab_;
        int* layer_;
        int* grown_;
        std::int64_t base;
        int& itab(int l) const { return itab_[base + l]; }
        int& layer(int l) const { return layer_[base + l]; }
        int& grown(int l) const { return grown_[base + l]; }
        std::uint64_t cell(int l) const { return static_cast<std::uint64_t>(base + l); }
    };
    Line line(int i, int j) const {
        const Span* s = spans_.data() + line_first_[static_cast<std::size_t>(i)];
        const Span* end = spans_.data() + line_first_[static_cast<std::size_t>(i) + 1];
        if (end - s > 1) s = find(s, end, j);
        return {itab_.data(), layer_.data(), grown_.data(), s->base};
    }
    template <class F>
    void spans(int i, F&& f) const {
        const std::size_t end = line_first_[static_cast<std::size_t>(i) + 1];
        for (std::size_t k = line_first_[static_cast<std::size_t>(i)]; k < end; ++k) f(spans_[k].first, spans_[k].last);
    }
    std::uint64_t cells(int) const { return static_cast<std::uint64_t>(itab_.size()); }
    int lines() const { return static_cast<int>(line_first_.size()) - 1; }

private:
    // The last stretch of [s, end) that starts at or before column j.
    static const Span* find(const Span* s, const Span* end, int j);

    using Cells = std::vector<int, UnwrittenAllocator<int>>;
    std::vector<std::size_t> line_first_;
    std::vector<Span> spans_;
    // A const SpanGrids lends its cells, as a const WholeGrids does the run's.
    mutable Cells itab_, layer_, grown_;
};

// One bit per pixel, by pixel number line * nb_col + column (or by cell
// number of a SpanGrids).
class PixelBits {
public:
    void resize(std::uint64_t cells) { words_.assign(static_cast<std::size_t>((cells + 63) / 64), 0); }
    bool test(std::uint64_t n) const { return (words_[n >> 6] >> (n & 63)) & 1; }
    void set(std::uint64_t n) { words_[n >> 6] |= std::uint64_t{1} << (n & 63); }
    void clear(std::uint64_t n) { words_[n >> 6] &= ~(std::uint64_t{1} << (n & 63)); }
    // The same, while other threads change other bits of the same words.
    bool test_shared(std::uint64_t n) const {
        return (std::atomic_ref<const std::uint64_t>(words_[n >> 6]).load(std::memory_order_relaxed) >> (n & 63)) & 1;
    }
    void set_shared(std::uint64_t n) {
        std::atomic_ref<std::uint64_t>(words_[n >> 6]).fetch_or(std::uint64_t{1} << (n & 63), std::memory_order_relaxed);
    }
    void clear_shared(std::uint64_t n) {
        std::atomic_ref<std::uint64_t>(words_[n >> 6])
            .fetch_and(~(std::uint64_t{1} << (n & 63)), std::memory_order_relaxed);
    }

private:
    std::vector<std::uint64_t> words_;
};

// The stretches of empty pixels of line i among the columns the grids hold
// there, left to right, into `out` (cleared first), each `longer` columns
// longer on the right.
template <typename Grids>
void empty_stretches(const Grids& g, int i, int longer, std::vector<Span>& out) {
    out.clear();
    g.spans(i, [&](int from, int last) {
        const typename Grids::Line row = g.line(i, from);
        for (int j = from; j <= last; ++j) {
            if (row.itab(j) != empty_value) continue;
            int e = j;
            while (e + 1 <= last && row.itab(e + 1) == empty_value) ++e;
            out.push_back({j, e + longer});
            j = e;
        }
    });
}

}  // namespace gapfill

#endif
