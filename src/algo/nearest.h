// The nearest contour pixel, exactly: the smallest Euclidean distance, as
// a whole squared distance in 64 bits, from a pixel to a set of pixels, by
// one of three methods, each for the sets and queries it suits:
//
//  - contour_index::ContourSet: the pixels of many contours (one set per
//    contour value) in static 2-d trees and column indexes, asked for
//    single pixels (nearest) or for whole runs of a line at once
//    (run_distances, the lower envelope of one parabola per column).  For
//    the band interpolation, which asks every zone pixel for its two
//    contours over the whole grid.
//  - nearest_sources: the distance transform of a rectangle, every pixel
//    with its nearest source pixel.  For many queries inside one area.
//  - nearest_in_scan_order: a search outwards from the query's line in a
//    list of pixels in scan order.  For a few queries, and for a search
//    bounded by a distance already found.
//
// correctness: the NearestPixel tests compare every method with a search
// over all pixels of the set, on many small random sets and queries (the
// trees with and without their column index, on narrow and wide
// coordinates); the band interpolation's differential tests and the refined
// tests compare their results with the literal procedures.
#ifndef TALVERON_NEAREST_H
#define TALVERON_NEAREST_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "parallel.h"

// ---------------------------------------------------------------------------
// Exact Euclidean distance transform over a rectangle of the grid, with the
// nearest source pixel: the nearest source line of every column first
// (block by block of lines, then across the blocks), then, line by line,
// the lower envelope of the parabolas (column - q)^2 + (line - source line
// of q)^2.  A column's nearest sources are the same whatever the blocks,
// and each line is done on its own, so the result does not depend on the
// threads.  The squared distances are whole numbers held exactly, the
// envelope's breakpoints are compared in double precision (exact for grids
// below 2^26 cells a side).  Of two sources as near, the one taken is the
// envelope's, not necessarily the first in scan order.

// Lines line_lo .. line_hi, columns col_lo .. col_hi, bounds included.
struct Rect {
    int line_lo = 0;
    int line_hi = -1;
    int col_lo = 0;
    int col_hi = -1;
    std::int64_t cells() const {
        return line_hi < line_lo || col_hi < col_lo
                   ? 0
                   : static_cast<std::int64_t>(line_hi - line_lo + 1) * (col_hi - col_lo + 1);
    }
};

// sink(line, column, squared distance, source line, source column) for every
// pixel of the rectangle, sources included; nothing when the rectangle holds
// no source.  is_source(line, column) says which pixels are sources.  Runs
// on several threads for large rectangles outside a parallel region.
// Returns whether the rectangle holds a source.
namespace nearest_sources_detail {

// Down the lines y0 .. y1 - 1 of a block: each pixel's nearest source
// above it in its column within the block (line, or -1), the block's first
// source line of each column into `top` and its last into `bottom`.
template <typename IsSource>
void down_a_block(const Rect& r, IsSource& is_source, int y0, int y1, int cols, int* near, int* top, int* bottom) {
    std::fill(top, top + cols, -1);
    for (int y = y0; y < y1; ++y) {
        int* const row = &near[static_cast<std::size_t>(y) * cols];
        const int* const up = y > y0 ? row - cols : nullptr;
        for (int x = 0; x < cols; ++x) {
            const bool source = is_source(r.line_lo + y, r.col_lo + x);
            row[x] = source ? y : (up != nullptr ? up[x] : -1);
            if (source && top[x] < 0) top[x] = y;
        }
    }
    std::copy(&near[static_cast<std::size_t>(y1 - 1) * cols], &near[static_cast<std::size_t>(y1) * cols], bottom);
}

// The blocks' first and last source lines made, per column, the last source
// line above each block (last[b]) and the first one below it (first[b]).
inline void across_blocks(int blocks, int cols, int* first, int* last) {
    std::vector<int> carry(static_cast<std::size_t>(cols), -1);
    for (int b = 0; b < blocks; ++b) {
        int* const l = &last[static_cast<std::size_t>(b) * cols];
        for (int x = 0; x < cols; ++x) {
            const int in_block = l[x];
            l[x] = carry[static_cast<std::size_t>(x)];
            if (in_block >= 0) carry[static_cast<std::size_t>(x)] = in_block;
        }
    }
    std::fill(carry.begin(), carry.end(), -1);
    for (int b = blocks - 1; b >= 0; --b) {
        int* const t = &first[static_cast<std::size_t>(b) * cols];
        for (int x = 0; x < cols; ++x) {
            const int in_block = t[x];
            t[x] = carry[static_cast<std::size_t>(x)];
            if (in_block >= 0) carry[static_cast<std::size_t>(x)] = in_block;
        }
    }
}

// Up the lines of a block: each pixel's nearest source in its column, the
// upper one of two as near, with the sources above the block (`above`) and
// below it (`below_block`).
inline void up_a_block(int y0, int y1, int cols, int* near, const int* below_block, const int* above) {
    std::vector<int> below(below_block, below_block + cols);
    for (int y = y1 - 1; y >= y0; --y) {
        int* const row = &near[static_cast<std::size_t>(y) * cols];
        for (int x = 0; x < cols; ++x) {
            const int up = row[x] >= 0 ? row[x] : above[x];
            if (up == y) below[static_cast<std::size_t>(x)] = y;
            const int down = below[static_cast<std::size_t>(x)];
            row[x] = down >= 0 && (up < 0 || down - y < y - up) ? down : up;
        }
    }
}

// Line y's lower envelope of one parabola per column with a source (its
// nearest source line in `row`): g[q] the squared line distance of column
// q's source, hull[0 .. k] the columns of the envelope, from[h] where
// hull[h] starts to be the lowest.  Returns k (-1 for none).
inline int lower_envelope(const int* row, int y, int cols, std::int64_t* g, int* hull, double* from) {
    int k = -1;
    for (int q = 0; q < cols; ++q) {
        if (row[q] < 0) continue;
        g[q] = static_cast<std::int64_t>(row[q] - y) * (row[q] - y);
        const double fq = static_cast<double>(g[q]) + static_cast<double>(q) * q;
        double s = 0;
        while (k >= 0) {
            const int v = hull[k];
            s = (fq - (static_cast<double>(g[v]) + static_cast<double>(v) * v)) / (2.0 * (q - v));
            if (s > from[k]) break;
            --k;
        }
        ++k;
        hull[k] = q;
        from[k] = k == 0 ? -std::numeric_limits<double>::infinity() : s;
    }
    return k;
}

}  // namespace nearest_sources_detail

template <typename IsSource, typename Sink>
bool nearest_sources(const Rect& r, IsSource is_source, Sink sink) {
    const int lines = r.line_hi - r.line_lo + 1;
    const int cols = r.col_hi - r.col_lo + 1;
    if (lines <= 0 || cols <= 0) return false;
    const bool threads = r.cells() >= (std::int64_t{1} << 16) && !omp_in_parallel();
    // Source line - line_lo, or -1: the nearest source of each column,
    // the upper one of two as near.  Found in blocks of lines, on their own
    // threads: within each block first, then with the nearest sources of
    // the blocks above and below.
    const std::unique_ptr<int[]> near(new int[static_cast<std::size_t>(lines) * cols]);
    // Blocks of 16 lines or more, a few for each thread so that a late
    // thread holds up little.
    const int blocks = std::max(1, std::min(lines / 16, 4 * omp_get_max_threads()));
    const Strips of_lines(0, lines, blocks);
    const auto block_lo = [&](int b) { return of_lines.begin(b); };
    // The first and the last source line of each block and column, then
    // the last one above each block and the first one below it.
    std::vector<int> first(static_cast<std::size_t>(blocks) * cols);
    std::vector<int> last(static_cast<std::size_t>(blocks) * cols);
    bool found = false;
#pragma omp parallel if (threads)
    {
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < blocks; ++b) {
            nearest_sources_detail::down_a_block(r, is_source, block_lo(b), block_lo(b + 1), cols, near.get(),
                                                 &first[static_cast<std::size_t>(b) * cols],
                                                 &last[static_cast<std::size_t>(b) * cols]);
        }
#pragma omp single
        {
            nearest_sources_detail::across_blocks(blocks, cols, first.data(), last.data());
        }
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < blocks; ++b) {
            nearest_sources_detail::up_a_block(block_lo(b), block_lo(b + 1), cols, near.get(),
                                               &first[static_cast<std::size_t>(b) * cols],
                                               &last[static_cast<std::size_t>(b) * cols]);
        }
        // A column without a source is -1 on every line.
#pragma omp single
        found = std::any_of(&near[0], &near[0] + cols, [](int v) { return v >= 0; });
        std::vector<std::int64_t> g(cols);
        std::vector<int> hull(cols);
        std::vector<double> from(cols);
        // None at all: no line to do (every thread sees the same `found`).
        const int to_do = found ? lines : 0;
#pragma omp for schedule(dynamic, 8)
        for (int y = 0; y < to_do; ++y) {
            const int* row = &near[static_cast<std::size_t>(y) * cols];
            const int k = nearest_sources_detail::lower_envelope(row, y, cols, g.data(), hull.data(), from.data());
            int h = 0;
            for (int x = 0; x < cols; ++x) {
                while (h < k && from[h + 1] <= x) ++h;
                const int v = hull[h];
                sink(r.line_lo + y, r.col_lo + x, static_cast<std::int64_t>(x - v) * (x - v) + g[v],
                     r.line_lo + row[v], r.col_lo + v);
            }
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// Squared distance from (line, column) to the nearest of `pixels` (pixel
// numbers line * cols + column, ordered by line), searching outwards from
// the pixel's line, and that pixel in `found` (of equally near ones, the
// first met: below the line before above it, and on one line the earliest);
// -1 when empty.  With a `bound` of 0 or more the search
// starts as if a pixel at that squared distance, after every pixel in scan
// order, had been found: it returns `bound` (and `found` the largest pixel
// number) unless a pixel at no greater distance is met, and whenever the
// full search finds a pixel nearer than `bound`, it finds the same one.
inline std::int64_t nearest_in_scan_order(const std::vector<std::int64_t>& pixels, std::int64_t cols, int line,
                                          int column, std::int64_t& found, std::int64_t bound = -1) {
    std::int64_t best = -1;
    if (bound >= 0) {
        best = bound;
        found = std::numeric_limits<std::int64_t>::max();
    }
    if (pixels.empty()) return best;
    const auto start = std::lower_bound(pixels.begin(), pixels.end(), static_cast<std::int64_t>(line) * cols);
    const auto consider = [&](std::int64_t p) {
        const std::int64_t di = p / cols - line;
        const std::int64_t dj = p % cols - column;
        const std::int64_t d2 = di * di + dj * dj;
        if (best < 0 || d2 < best || (d2 == best && p < found)) {
            best = d2;
            found = p;
        }
    };
    // Outwards, below and above the line, until the line distance alone is
    // no better than the best found.
    for (auto it = start; it != pixels.end(); ++it) {
        const std::int64_t di = *it / cols - line;
        if (best >= 0 && di * di >= best) break;
        consider(*it);
    }
    for (auto it = start; it != pixels.begin();) {
        --it;
        const std::int64_t di = line - *it / cols;
        if (best >= 0 && di * di >= best) break;
        consider(*it);
    }
    return best;
}

// ---------------------------------------------------------------------------
// The pixels of many contours, indexed for nearest-pixel queries.

namespace contour_index {

// Contour pixels are stored with 16-bit coordinates when both dimensions
// allow it, else with 32-bit ones.
template <typename Coord>
struct ContourPixel {
    Coord line;
    Coord col;
};

// Bounding box of some contour pixels, bounds included.
template <typename Coord>
struct Box {
    Coord line_lo, line_hi, col_lo, col_hi;
};

// A tree's pixels are cut into buckets of this many (the last one may hold
// fewer); a bucket is scanned in full.
constexpr std::ptrdiff_t bucket_size = 16;

// Beyond this distance from a run's end, the window of run_distances is
// bounded with the tree.
constexpr std::int64_t far_reach = 32;

// The pixels of one contour value.
//
// As a 2-d tree: pixels[first .. first + count), balanced over its buckets.
// The buckets a .. b - 1 of a node split into a .. s - 1 and s .. b - 1 with
// s = a + (b - a) / 2, every pixel of the first part lying no further along
// the node's wider side than any pixel of the second.  The pixels of every
// node stay in scan order: a split along the lines only cuts them, and a
// split along the columns takes them in order into its two parts.  Every
// node keeps the bounding box of its pixels: bucket x at boxes[box_first +
// x], the node split at s at boxes[box_first + buckets + s - 1].
//
// Column by column, when by_column: lines[first .. first + count) holds the
// lines of the pixels of column col_lo, then col_lo + 1, ... up to col_hi,
// each column in increasing order; the column col starts at entry
// starts[start_first + col - col_lo] of that range.
struct Contour {
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t box_first = 0;
    int col_lo = std::numeric_limits<int>::max();
    int col_hi = -1;
    bool by_column = false;
    std::size_t start_first = 0;

    std::ptrdiff_t buckets() const { return (static_cast<std::ptrdiff_t>(count) + bucket_size - 1) / bucket_size; }
};

template <typename Coord>
struct Nearest {
    std::int64_t d2;                // smallest squared distance found so far
    const ContourPixel<Coord>* at;  // the pixel at that distance, or null
};

template <typename Coord>
inline std::int64_t squared_distance(const ContourPixel<Coord>& p, int line, int col) {
    const std::int64_t di = static_cast<std::int64_t>(line) - p.line;
    const std::int64_t dj = static_cast<std::int64_t>(col) - p.col;
    return di * di + dj * dj;
}

// Squared distance from (line, col) to the nearest point of a box.
template <typename Coord>
inline std::int64_t squared_distance(const Box<Coord>& b, int line, int col) {
    const std::int64_t di = line < b.line_lo ? static_cast<std::int64_t>(b.line_lo) - line
                            : line > b.line_hi ? static_cast<std::int64_t>(line) - b.line_hi
                                               : 0;
    const std::int64_t dj = col < b.col_lo ? static_cast<std::int64_t>(b.col_lo) - col
                            : col > b.col_hi ? static_cast<std::int64_t>(col) - b.col_hi
                                             : 0;
    return di * di + dj * dj;
}

// Largest w with w * w <= d2.
inline std::int64_t floor_sqrt(std::int64_t d2) {
    auto w = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(d2)));
    const auto d = static_cast<std::uint64_t>(d2);
    while (w * w > d) --w;
    while ((w + 1) * (w + 1) <= d) ++w;
    return static_cast<std::int64_t>(w);
}

// Whether num / den > f, for den > 0 and an integer f, with the products
// formed in Wide.  For an integer x this is whether the parabola whose start
// is num / den is still above another at x.
template <typename Wide>
inline bool quotient_above(std::int64_t num, std::int64_t den, std::int64_t f) {
    return static_cast<Wide>(num) > static_cast<Wide>(f) * den;
}

// Whether num / den > num_t / den_t, for den, den_t > 0, with the products
// formed in Wide.
template <typename Wide>
inline bool fraction_above(std::int64_t num, std::int64_t den, std::int64_t num_t, std::int64_t den_t) {
    return static_cast<Wide>(num) * den_t > static_cast<Wide>(num_t) * den;
}

// Work space of one thread for run_distances: the parabolas of the lower
// envelope.  It grows with the widest window the thread meets, so a thread
// that gets short runs of a very long line keeps a small one.  Beside them,
// for every column of every column index, where the thread last found the
// first pixel at or below a line (an offset into the column): the next
// line of the same thread starts there, and mostly finds it within a step.
// An offset is only where a search starts, so it is kept in 16 bits, held
// at the largest when it is further (a column with more pixels is searched
// from there): every thread has one per column of every contour, and at
// many contours 32 bits each made them megabytes per thread, touched and
// given back on every run.
struct RunScratch {
    using Cursor = std::uint16_t;
    std::vector<std::int64_t> col, height, num, den;
    std::vector<Cursor> cursor;
    void fit(std::size_t n) {
        if (col.size() >= n) return;
        const std::size_t size = std::max(n, 2 * col.size());
        col.resize(size);
        height.resize(size);
        num.resize(size);
        den.resize(size);
    }
};

// An array of n elements left uninitialised until written.  Every entry of
// the pixel, box, line and column-start tables that is read is written
// first (the pixels by the filing, the boxes by the tree build, a contour's
// lines and column starts by its column index, the only reader of them), so
// zero-filling them would only touch their pages twice, the first time on
// one thread.
template <typename T>
class Table {
public:
    void resize(std::size_t n) {
        data_.reset(new T[n]);
        size_ = n;
    }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t x) { return data_[x]; }
    const T& operator[](std::size_t x) const { return data_[x]; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

template <typename Coord>
class ContourSet {
public:
    using Pixel = ContourPixel<Coord>;
    // The integer type of the products of the envelope's starts.  With 16-bit
    // coordinates (at most 65536 lines and columns) a column offset x and
    // a height g stay below 2^16 in size, a start's numerator below 2^33,
    // its denominator below 2^18 and the run's length below 2^17, so every
    // product stays below 2^51; wider coordinates take 128 bits.
    __extension__ typedef __int128 int128;
    using Wide = std::conditional_t<sizeof(Coord) == 2, std::int64_t, int128>;

    int nb_col = 0;
    // Column-index entries that contours spanning more columns than they
    // have pixels may take in all (0: none), given to them in order.  A set
    // of a few lines of a wide grid holds many such contours, whose runs
    // the column index serves far faster than the tree.
    std::size_t wide_columns = 0;
    Table<Pixel> pixels;
    Table<Box<Coord>> boxes;
    Table<Coord> lines;
    Table<std::uint32_t> starts;
    std::vector<Contour> contours;

    // Once every contour's count and column range are set: places each
    // contour's pixels, boxes and column starts in the tables, and sizes
    // them.  The pixels of contour c are then filed, in scan order, from
    // pixels[contours[c].first] on, and build(c) makes its tree.
    void lay_out() {
        std::size_t total = 0;
        std::size_t box_count = 0;
        std::size_t start_count = 0;
        std::size_t wide_left = wide_columns;
        for (Contour& t : contours) {
            t.first = total;
            t.box_first = box_count;
            t.start_first = start_count;
            total += t.count;
            if (t.count == 0) continue;
            box_count += static_cast<std::size_t>(2 * t.buckets() - 1);
            // A column index costs one entry per column of the contour's
            // extent: kept when that is at most one per pixel, or within
            // what wide_columns leaves.
            const std::size_t width = static_cast<std::size_t>(t.col_hi - t.col_lo) + 1;
            const bool narrow = width <= t.count;
            t.by_column = (narrow || width + 1 <= wide_left) && t.count < std::numeric_limits<std::uint32_t>::max();
            if (t.by_column && !narrow) wide_left -= width + 1;
            if (t.by_column) start_count += width + 1;
        }
        pixels.resize(total);
        boxes.resize(box_count);
        lines.resize(total);
        starts.resize(start_count);
    }

    // Builds the tree and the column index of contour c from its pixels,
    // which are in place in scan order.
    void build(std::size_t c) {
        const Contour& t = contours[c];
        if (t.count == 0) return;
        if (t.by_column) index_columns(t);
        TreeScratch scratch;
        scratch.pixels.resize(t.count);
        scratch.columns.resize(static_cast<std::size_t>(t.col_hi - t.col_lo) + 1);
        build_node(t, 0, t.buckets(), scratch);
    }

    // Lowers best below its d2 to the smallest squared distance from
    // (line, col) to the pixels of contour c, when that is smaller; leaves
    // it for a contour without pixels.
    void nearest(std::size_t c, int line, int col, Nearest<Coord>& best) const {
        const Contour& t = contours[c];
        const std::ptrdiff_t m = t.buckets();
        if (m == 0) return;  // no pixel, no tree
        if (squared_distance(box(t, 0, m), line, col) < best.d2) search_node(t, 0, m, line, col, best);
    }

    // Squared distances d2[0 .. b - a] from the pixels a .. b of a line to
    // the nearest pixel of contour c, which has pixels.  near holds the
    // contour indexes of the lines above, at and below the run (null beyond
    // the grid); hint is a pixel of the contour or null, and may come back
    // as another one near the run.
    //
    // A pixel j of the run is at most r(a) + (j - a) from a pixel of the
    // contour, where r(a) is the distance from a to any pixel of the
    // contour, so its nearest pixel lies in a column from a - r(a) to
    // b + r(b).  In that window each column keeps only its pixel nearest to
    // the line, at height g, and the squared distance of j is the lower
    // envelope of the parabolas (j - col)^2 + g^2, formed in exact integer
    // arithmetic.  r comes from the pixels just beside the run, above and
    // below its ends, and the hint; when those are far, from the tree.  When
    // the window would still be much wider than the run, each pixel asks the
    // tree instead.
    void run_distances(std::size_t c, int line, int a, int b, const int* const near[3], const Pixel*& hint,
                       std::int64_t* d2, RunScratch& scratch) const {
        const Contour& t = contours[c];
        const std::int64_t len = static_cast<std::int64_t>(b) - a + 1;
        const int me = static_cast<int>(c);
        auto reach = [&](int x) {
            std::int64_t r2 = std::numeric_limits<std::int64_t>::max();
            auto offer = [&](std::int64_t di, std::int64_t dj) { r2 = std::min(r2, di * di + dj * dj); };
            if (a > 0 && near[1][a - 1] == me) offer(0, x - (a - 1));
            if (b + 1 < nb_col && near[1][b + 1] == me) offer(0, (b + 1) - x);
            if ((near[0] != nullptr && near[0][x] == me) || (near[2] != nullptr && near[2][x] == me)) offer(1, 0);
            if (hint != nullptr) r2 = std::min(r2, squared_distance(*hint, line, x));
            if (r2 > far_reach * far_reach) {
                Nearest<Coord> n{r2, nullptr};
                nearest(c, line, x, n);
                if (n.at != nullptr) hint = n.at;
                r2 = n.d2;
            }
            return r2;
        };
        const std::int64_t wa = floor_sqrt(reach(a));
        const std::int64_t wb = floor_sqrt(reach(b));
        if (!t.by_column || wa + wb > 8 * len + 16) {
            const Pixel* at = hint;
            for (std::int64_t x = 0; x < len; ++x) {
                const int col = static_cast<int>(a + x);
                Nearest<Coord> n{std::numeric_limits<std::int64_t>::max(), nullptr};
                if (at != nullptr) n = {squared_distance(*at, line, col), at};
                nearest(c, line, col, n);
                d2[x] = n.d2;
                at = n.at;
            }
            hint = at;
            return;
        }
        // The window; x counts columns from a.
        const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(a) - wa, t.col_lo);
        const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(b) + wb, t.col_hi);
        scratch.fit(static_cast<std::size_t>(hi - lo) + 2);
        const Coord* column_lines = lines.data() + t.first;
        const std::uint32_t* column_start = starts.data() + t.start_first;
        if (scratch.cursor.size() != starts.size()) scratch.cursor.assign(starts.size(), 0);
        RunScratch::Cursor* column_cursor = scratch.cursor.data() + t.start_first;
        auto before = [](Coord v, int l) { return v < l; };
        std::int64_t* env_col = scratch.col.data();
        std::int64_t* env_height = scratch.height.data();
        std::int64_t* env_num = scratch.num.data();
        std::int64_t* env_den = scratch.den.data();
        std::ptrdiff_t n = 0;  // parabolas on the envelope; parabola p > 0 is lowest from env_num[p] / env_den[p] on
        for (std::int64_t col = lo; col <= hi; ++col) {
            const Coord* begin = column_lines + column_start[col - t.col_lo];
            const Coord* end = column_lines + column_start[col - t.col_lo + 1];
            if (begin == end) continue;
            // The first pixel of the column at or below the line, sought
            // from where the thread's last search in this column ended.  The
            // lines of a thread come in increasing order (the loop over the
            // lines hands out its chunks in order), so the search moves
            // forward, mostly by a step or none; beyond a step it is binary,
            // and so is a move back, should one come.
            RunScratch::Cursor& last = column_cursor[col - t.col_lo];
            const Coord* below = begin + std::min<std::ptrdiff_t>(last, end - begin);
            if (below != end && *below < line) {
                ++below;
                if (below != end && *below < line) below = std::lower_bound(below + 1, end, line, before);
            } else if (below != begin && below[-1] >= line) {
                below = std::lower_bound(begin, below - 1, line, before);
            }
            constexpr std::ptrdiff_t furthest = std::numeric_limits<RunScratch::Cursor>::max();
            last = static_cast<RunScratch::Cursor>(std::min<std::ptrdiff_t>(below - begin, furthest));
            std::int64_t g = std::numeric_limits<std::int64_t>::max();
            if (below != end) g = static_cast<std::int64_t>(*below) - line;
            if (below != begin) g = std::min<std::int64_t>(g, static_cast<std::int64_t>(line) - below[-1]);
            const std::int64_t x = col - a;
            const std::int64_t h = g * g;
            // This parabola lies at or below the top one from the point
            // num / den on (den > 0); tops that it undercuts from their own
            // start leave.  The starts are compared as fractions, without
            // dividing; the first parabola is lowest from the start.
            std::int64_t num = 0;
            std::int64_t den = 0;
            bool stays = true;
            while (n > 0) {
                const std::int64_t xt = env_col[n - 1];
                num = (x * x + h) - (xt * xt + env_height[n - 1]);
                den = 2 * (x - xt);
                if (n == 1 || fraction_above<Wide>(num, den, env_num[n - 1], env_den[n - 1])) {
                    stays = !quotient_above<Wide>(num, den, len - 1);  // else never lowest within the run
                    break;
                }
                --n;
            }
            if (!stays) continue;
            env_col[n] = x;
            env_height[n] = h;
            env_num[n] = num;
            env_den[n] = den;
            ++n;
        }
        // Parabola p is the lowest from its start (the first one from the
        // beginning) up to the start of the next one; the starts grow
        // strictly, and the last one lies before the end of the run.  At a
        // start both parabolas give the same value.
        std::ptrdiff_t p = 0;
        for (std::int64_t x = 0; x < len; ++x) {
            while (p + 1 < n && !quotient_above<Wide>(env_num[p + 1], env_den[p + 1], x)) ++p;
            const std::int64_t dx = x - env_col[p];
            d2[x] = dx * dx + env_height[p];
        }
    }

private:
    const Box<Coord>& box(const Contour& t, std::ptrdiff_t a, std::ptrdiff_t b) const {
        return b - a == 1 ? boxes[t.box_first + a] : boxes[t.box_first + t.buckets() + a + (b - a) / 2 - 1];
    }

    std::size_t bucket_begin(const Contour& t, std::ptrdiff_t a) const {
        return t.first + static_cast<std::size_t>(a * bucket_size);
    }
    std::size_t bucket_end(const Contour& t, std::ptrdiff_t b) const {
        return std::min(t.first + static_cast<std::size_t>(b * bucket_size), t.first + t.count);
    }

    // Counting sort of the contour's lines by column; pixels in scan order
    // give each column its lines in increasing order.
    void index_columns(const Contour& t) {
        std::uint32_t* start = starts.data() + t.start_first;
        const std::size_t width = static_cast<std::size_t>(t.col_hi - t.col_lo) + 1;
        std::fill(start, start + width + 1, 0u);
        const Pixel* p = pixels.data() + t.first;
        for (std::size_t x = 0; x < t.count; ++x) ++start[p[x].col - t.col_lo + 1];
        for (std::size_t x = 1; x <= width; ++x) start[x] += start[x - 1];
        for (std::size_t x = 0; x < t.count; ++x) lines[t.first + start[p[x].col - t.col_lo]++] = p[x].line;
        // Each start now holds the start of the next column.
        for (std::size_t x = width; x > 0; --x) start[x] = start[x - 1];
        start[0] = 0;
    }

    // Room for a split along the columns: its pixels, and a count per column.
    struct TreeScratch {
        std::vector<Pixel> pixels;
        std::vector<std::size_t> columns;
    };

    // Splits the pixels begin .. end - 1, in scan order, along the columns:
    // the first left of them, in scan order, lie no further right than the
    // others, which follow in scan order.  The column at which the parts
    // meet comes from a count of the pixels per column.
    static void split_columns(Pixel* begin, Pixel* end, std::size_t left, const Box<Coord>& bounds,
                              TreeScratch& scratch) {
        std::size_t* count = scratch.columns.data();
        const std::size_t width = static_cast<std::size_t>(bounds.col_hi - bounds.col_lo) + 1;
        std::fill(count, count + width, std::size_t{0});
        for (const Pixel* p = begin; p != end; ++p) ++count[p->col - bounds.col_lo];
        // Pixels of columns before `meet` all go first, then `ties` of the
        // column meet.
        std::size_t below = 0;
        std::size_t v = 0;
        while (below + count[v] <= left) below += count[v++];
        const int meet = bounds.col_lo + static_cast<int>(v);
        std::size_t ties = left - below;
        Pixel* first = scratch.pixels.data();
        Pixel* second = first + left;
        for (const Pixel* p = begin; p != end; ++p) {
            if (p->col < meet || (p->col == meet && ties > 0)) {
                if (p->col == meet) --ties;
                *first++ = *p;
            } else {
                *second++ = *p;
            }
        }
        std::copy(scratch.pixels.data(), second, begin);
    }

    void build_node(const Contour& t, std::ptrdiff_t a, std::ptrdiff_t b, TreeScratch& scratch) {
        Pixel* begin = pixels.data() + bucket_begin(t, a);
        Pixel* end = pixels.data() + bucket_end(t, b);
        Box<Coord> bounds{begin->line, begin->line, begin->col, begin->col};
        for (const Pixel* p = begin; p != end; ++p) {
            bounds.line_lo = std::min(bounds.line_lo, p->line);
            bounds.line_hi = std::max(bounds.line_hi, p->line);
            bounds.col_lo = std::min(bounds.col_lo, p->col);
            bounds.col_hi = std::max(bounds.col_hi, p->col);
        }
        const std::size_t at = b - a == 1 ? t.box_first + a : t.box_first + t.buckets() + a + (b - a) / 2 - 1;
        boxes[at] = bounds;
        if (b - a == 1) return;
        const std::ptrdiff_t s = a + (b - a) / 2;
        // Along the lines the pixels, in scan order, are split already.
        if (static_cast<std::int64_t>(bounds.line_hi) - bounds.line_lo <
            static_cast<std::int64_t>(bounds.col_hi) - bounds.col_lo) {
            split_columns(begin, end, bucket_begin(t, s) - bucket_begin(t, a), bounds, scratch);
        }
        build_node(t, a, s, scratch);
        build_node(t, s, b, scratch);
    }

    void search_node(const Contour& t, std::ptrdiff_t a, std::ptrdiff_t b, int line, int col,
                     Nearest<Coord>& best) const {
        if (b - a == 1) {
            const Pixel* end = pixels.data() + bucket_end(t, b);
            for (const Pixel* p = pixels.data() + bucket_begin(t, a); p != end; ++p) {
                const std::int64_t d2 = squared_distance(*p, line, col);
                if (d2 < best.d2) best = {d2, p};
            }
            return;
        }
        const std::ptrdiff_t s = a + (b - a) / 2;
        const std::int64_t low = squared_distance(box(t, a, s), line, col);
        const std::int64_t high = squared_distance(box(t, s, b), line, col);
        if (low <= high) {
            if (low < best.d2) search_node(t, a, s, line, col, best);
            if (high < best.d2) search_node(t, s, b, line, col, best);
        } else {
            if (high < best.d2) search_node(t, s, b, line, col, best);
            if (low < best.d2) search_node(t, a, s, line, col, best);
        }
    }
};

}  // namespace contour_index

#endif
