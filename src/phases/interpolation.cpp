#include "interpolation.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "line_masks.h"
#include "parallel.h"
#include "run.h"

// The band pass, as the console shows it, goes band by band: for band k it
// lists the pixels of its lower contour (value mit[k]) and of its upper
// contour (mat[k]), gives every zone pixel of band k (tab == k) the altitude
//
//     mit[k] + interval / (distinf + distsup) * distinf
//
// from its Euclidean distances to the nearest pixel of each list (99999.0
// for an empty list), merges the band into itab2 and stamps the lower
// contour into itab2 and tab.  After the last band, pixels of zone 0 keep
// their input value, and itab2 becomes itab.
//
// Here all bands are done in one pass over the grid.  The contour values of
// the table are mit[1] + (c - 1) * interval for c = 1 .. nbplage + 1 (the
// band table is that progression: mat[k] = mit[k + 1]).  Every pixel is
// filed under the index c of its value, and the pixels of each contour
// value are indexed twice: column by column, and in a static 2-d tree.  A
// run of zone pixels of band k along a line gets its distances to contour k
// (lower) and k + 1 (upper) from the lower envelope of one parabola per
// column near the run (see run_distances), or pixel by pixel from the tree.
//
// correctness: both methods give the exact minimum of the 64-bit squared
// distances over all pixels of the value, searched over the whole image;
// the square root, correctly rounded and monotone, of the minimum is the
// minimum of the square roots that the list scan keeps, so distinf and
// distsup are the same doubles, and the altitude is formed in long double in
// the same order.  Each pixel's value matches at most one mit[k], so the
// band stamps commute and can be applied in the same pass: a pixel whose
// input value is mit[s] ends with tab = s and its input value in itab2 (had
// it been a zone pixel, the stamp of band s would have overwritten it, or,
// for s < its band, removed it from its zone before its band came).  The
// progress messages depend on nothing but nb_lig and the table.  Shown by
// the InterpolationDifferential tests against the literal procedure (with
// zone maps from the labelling and arbitrary ones, on rasters narrow and
// wider than 65536 columns) and by the worked altitudes in
// tests/test_interpolation.cpp.

namespace {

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

// Grows a thread's distance buffer to hold a run of n pixels.
inline void fit(std::vector<std::int64_t>& v, std::size_t n) {
    if (v.size() < n) v.resize(std::max(n, 2 * v.size()));
}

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
    Table<Pixel> pixels;
    Table<Box<Coord>> boxes;
    Table<Coord> lines;
    Table<std::uint32_t> starts;
    std::vector<Contour> contours;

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
    // (line, col) to the pixels of contour c, when there is one.
    void nearest(std::size_t c, int line, int col, Nearest<Coord>& best) const {
        const Contour& t = contours[c];
        const std::ptrdiff_t m = t.buckets();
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

// The distance that the list scan keeps for a squared distance d2 to the
// nearest contour pixel: 99999.0, lowered to the square root when that is
// strictly smaller.  A contour without pixels leaves 99999.0.
inline double list_distance(bool has_pixels, std::int64_t d2) {
    double distance = 99999.0;
    if (!has_pixels) return distance;
    const double d = std::sqrt(static_cast<double>(d2));
    if (distance > d) distance = d;
    return distance;
}

// The altitude v truncated toward zero, as (int)v gives it, for v between
// two ints (it lies between mit[k] and mat[k]), without switching the x87
// rounding mode as (int)v does.  The double nearest to v truncates to the
// same integer or, when it rounds onto an integer beyond v (v within 2^-22
// below it), to one step further from zero; the nearest double is never
// nearer zero than an integer that v reaches, since that integer is a double
// at least as near.
inline int truncate_altitude(long double v) {
    int t = static_cast<int>(static_cast<double>(v));
    if (v >= 0) {
        if (static_cast<long double>(t) > v) --t;
    } else if (static_cast<long double>(t) < v) {
        ++t;
    }
    return t;
}

// The contour values of the table, mit[1] + (c - 1) * interval for
// c = 1 .. nbplage + 1.
struct ContourValues {
    std::int64_t base;
    std::int64_t step;
    std::int64_t count;
    double reciprocal;  // 1 / step, rounded

    ContourValues(std::int64_t base_, std::int64_t step_, std::int64_t count_)
        : base(base_), step(step_), count(count_), reciprocal(1.0 / static_cast<double>(step_)) {}

    // Index c of value x, or 0 when x is not a contour value of the table.
    // Within the table's range offset / step lies in 0 .. count - 1.  When
    // step divides offset, offset * reciprocal is that quotient q within a
    // relative 2^-52, far less than 1/2 away, so rounding it gives q; when it
    // does not, no integer times step is offset.  One product then tells
    // which, instead of a division.
    int index(int x) const {
        const std::int64_t offset = static_cast<std::int64_t>(x) - base;
        const std::int64_t last = (count - 1) * step;
        if (step > 0 ? (offset < 0 || offset > last) : (offset > 0 || offset < last)) return 0;
        const auto q = static_cast<std::int64_t>(static_cast<double>(offset) * reciprocal + 0.5);
        if (q * step != offset) return 0;
        return static_cast<int>(q + 1);
    }
};

// Calls f(j) for the columns j of a line of contour indexes where the index
// is not 0, left to right, testing the line 64 pixels at a time.
template <typename F>
void for_each_indexed(const int* index, int nb_col, F&& f) {
    for (int base = 0; base < nb_col; base += 64) {
        const int len = std::min(64, nb_col - base);
        const std::uint64_t zero = value_mask(index + base, len, 0);
        std::uint64_t indexed = ~zero & (len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1);
        while (indexed != 0) {
            f(base + __builtin_ctzll(indexed));
            indexed &= indexed - 1;
        }
    }
}

// Files the pixels of every wanted contour, in scan order, and builds their
// trees and column indexes.  itab1 holds every pixel's contour index.
template <typename Coord>
void collect_contours(const Run& run, const std::vector<unsigned char>& wanted, ContourSet<Coord>& set) {
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    set.nb_col = nb_col;
    set.contours.resize(wanted.size());
    if (std::find(wanted.begin(), wanted.end(), 1) == wanted.end()) return;
    // Strips of lines are counted, then filed, on several threads: each
    // strip files its pixels after those of the strips above it, so every
    // contour keeps its pixels in scan order whatever the strips.
    const std::size_t values = set.contours.size();
    const bool threads = worth_threads(run);
    const int strips = threads ? std::clamp(2 * omp_get_max_threads(), 1, nb_lig) : 1;
    auto strip_begin = [&](int s) { return static_cast<int>(static_cast<std::int64_t>(nb_lig) * s / strips); };
    std::vector<std::size_t> counts(static_cast<std::size_t>(strips) * values, 0);
    std::vector<int> col_lo(static_cast<std::size_t>(strips) * values, std::numeric_limits<int>::max());
    std::vector<int> col_hi(static_cast<std::size_t>(strips) * values, -1);
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips; ++s) {
        std::size_t* count = counts.data() + static_cast<std::size_t>(s) * values;
        int* lo = col_lo.data() + static_cast<std::size_t>(s) * values;
        int* hi = col_hi.data() + static_cast<std::size_t>(s) * values;
        for (int i = strip_begin(s); i < strip_begin(s + 1); ++i) {
            const int* index = run.itab1[i];
            for_each_indexed(index, nb_col, [&](int j) {
                const int c = index[j];
                if (!wanted[c]) return;
                ++count[c];
                lo[c] = std::min(lo[c], j);
                hi[c] = std::max(hi[c], j);
            });
        }
    }
    for (std::size_t c = 0; c < values; ++c) {
        Contour& t = set.contours[c];
        for (int s = 0; s < strips; ++s) {
            const std::size_t x = static_cast<std::size_t>(s) * values + c;
            t.count += counts[x];
            t.col_lo = std::min(t.col_lo, col_lo[x]);
            t.col_hi = std::max(t.col_hi, col_hi[x]);
        }
    }
    std::size_t total = 0;
    std::size_t boxes = 0;
    std::size_t starts = 0;
    for (Contour& t : set.contours) {
        t.first = total;
        t.box_first = boxes;
        t.start_first = starts;
        total += t.count;
        if (t.count == 0) continue;
        boxes += static_cast<std::size_t>(2 * t.buckets() - 1);
        // A column index costs one entry per column of the contour's
        // extent: kept when that is at most one per pixel.
        const std::size_t width = static_cast<std::size_t>(t.col_hi - t.col_lo) + 1;
        t.by_column = width <= t.count && t.count < std::numeric_limits<std::uint32_t>::max();
        if (t.by_column) starts += width + 1;
    }
    set.pixels.resize(total);
    set.boxes.resize(boxes);
    set.lines.resize(total);
    set.starts.resize(starts);
    // Where each strip files its pixels of each contour: the counts become
    // the next free entries.
    for (std::size_t c = 0; c < values; ++c) {
        std::size_t next = set.contours[c].first;
        for (int s = 0; s < strips; ++s) {
            std::size_t& x = counts[static_cast<std::size_t>(s) * values + c];
            const std::size_t here = x;
            x = next;
            next += here;
        }
    }
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips; ++s) {
        std::size_t* next = counts.data() + static_cast<std::size_t>(s) * values;
        for (int i = strip_begin(s); i < strip_begin(s + 1); ++i) {
            const int* index = run.itab1[i];
            for_each_indexed(index, nb_col, [&](int j) {
                if (wanted[index[j]]) set.pixels[next[index[j]]++] = {static_cast<Coord>(i), static_cast<Coord>(j)};
            });
        }
    }
    // A tree's build takes room of its own: no exception leaves the loop.
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (worth_threads(run))
    for (std::size_t c = 0; c < set.contours.size(); ++c) errors.guard([&] { set.build(c); });
    errors.rethrow();
}

// One pass: band stamps, zone altitudes, input values elsewhere; then the
// merged line becomes the line of itab.  A run of zone pixels of one band
// gets its distances to both contours at once.
template <typename Coord>
void merge_bands(Run& run, const std::vector<unsigned char>& wanted) {
    ContourSet<Coord> set;
    collect_contours(run, wanted, set);
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    const int nbplage = run.nbplage;
    const long double interval = static_cast<long double>(run.interval);
    RegionErrors errors;
    float* const fractions = run.band_fractions.empty() ? nullptr : run.band_fractions.data();
    float* const widths = run.band_widths.empty() ? nullptr : run.band_widths.data();
#pragma omp parallel if (worth_threads(run))
    {
        RunScratch scratch;
        std::vector<std::int64_t> lower_d2, upper_d2;
#pragma omp for schedule(dynamic, 16)
        for (int i = 0; i < nb_lig; ++i) errors.guard([&] {
            const int* index = run.itab1[i];
            zone_t* zone = run.tab[i];
            int* merged = run.itab2[i];
            int* row = run.itab[i];
            const int* const near[3] = {i > 0 ? run.itab1[i - 1] : nullptr, index,
                                        i + 1 < nb_lig ? run.itab1[i + 1] : nullptr};
            auto stamped = [&](int j) { return nbplage > 0 && index[j] != 0 && index[j] <= nbplage; };
            int last_band = 0;
            const ContourPixel<Coord>* near_lower = nullptr;
            const ContourPixel<Coord>* near_upper = nullptr;
            // Fractions and widths: NaN where no run of a band gives them.
            float* const fraction_line = fractions != nullptr ? fractions + static_cast<std::size_t>(i) * nb_col : nullptr;
            float* const width_line = widths != nullptr ? widths + static_cast<std::size_t>(i) * nb_col : nullptr;
            const auto none_here = [&](int x) {
                if (fraction_line == nullptr) return;
                fraction_line[x] = std::numeric_limits<float>::quiet_NaN();
                if (width_line != nullptr) width_line[x] = std::numeric_limits<float>::quiet_NaN();
            };
            int j = 0;
            while (j < nb_col) {
                const int k = zone[j];
                if (stamped(j)) {
                    zone[j] = static_cast<zone_t>(index[j]);
                    merged[j] = row[j];
                    none_here(j);
                    ++j;
                    continue;
                }
                if (k == 0 || k > nbplage) {
                    if (k == 0) merged[j] = row[j];
                    none_here(j);
                    ++j;
                    continue;
                }
                int e = j;
                while (e + 1 < nb_col && zone[e + 1] == k && !stamped(e + 1)) ++e;
                // The nearest pixels of the last run of this line start the
                // searches when they belong to the same contours.
                if (k != last_band) {
                    const ContourPixel<Coord>* old_lower = near_lower;
                    const ContourPixel<Coord>* old_upper = near_upper;
                    near_lower = k == last_band + 1 ? old_upper : nullptr;
                    near_upper = k == last_band - 1 ? old_lower : nullptr;
                    last_band = k;
                }
                const bool has_lower = set.contours[k].count > 0;
                const bool has_upper = set.contours[k + 1].count > 0;
                const auto len = static_cast<std::size_t>(e - j) + 1;
                fit(lower_d2, len);
                fit(upper_d2, len);
                if (has_lower) set.run_distances(k, i, j, e, near, near_lower, lower_d2.data(), scratch);
                if (has_upper) set.run_distances(k + 1, i, j, e, near, near_upper, upper_d2.data(), scratch);
                const long double base = static_cast<long double>(run.mit[k]);
                for (int x = j; x <= e; ++x) {
                    const double distinf = list_distance(has_lower, lower_d2[x - j]);
                    const double distsup = list_distance(has_upper, upper_d2[x - j]);
                    const double distot = distinf + distsup;
                    const long double altitude = interval / (long double)distot * (long double)distinf + base;
                    merged[x] = truncate_altitude(altitude);
                    if (fraction_line != nullptr) {
                        fraction_line[x] = static_cast<float>(altitude - static_cast<long double>(merged[x]));
                        if (width_line != nullptr) width_line[x] = static_cast<float>(distot);
                    }
                }
                j = e + 1;
            }
            std::copy(merged, merged + nb_col, row);
        });
    }
    errors.rethrow();
}

void print_band_messages(Run& run) {
    std::string lines;
    for (int i2 = 50; i2 < run.nb_lig; i2 += 50) {
        lines += "\n line ";
        lines += std::to_string(i2);
        lines += ' ';
    }
    for (int k = 1; k <= run.nbplage; ++k) {
        say(run, "\n\n tratamiento en la zona codificada con el valor %d ", k);
        say(run, "\n y comprendida entre las curvas %d y %d ", run.mit[k], run.mat[k]);
        say(run, "\n");
        run.out->write(lines.data(), static_cast<std::streamsize>(lines.size()));
    }
}

}  // namespace

void interpolate_bands(Run& run) {
    const int nbplage = run.nbplage;
    const ContourValues values{run.mit[1], run.interval, static_cast<std::int64_t>(nbplage) + 1};
    const int empty_index = nbplage > 0 ? values.index(empty_value) : 0;

    // Every pixel's contour index into itab1, which is free during this
    // phase, and which contours the zone pixels will ask: band k asks k and
    // k + 1.  A zone pixel that a band stamp will overwrite asks nothing.
    std::vector<unsigned char> wanted(static_cast<std::size_t>(nbplage) + 2, 0);
    if (nbplage > 0) {
        RegionErrors errors;
#pragma omp parallel if (worth_threads(run))
        {
            std::vector<unsigned char> seen;
            errors.guard([&] { seen.assign(wanted.size(), 0); });
#pragma omp for schedule(static)
            for (int i = 0; i < run.nb_lig; ++i) {
                if (errors.failed()) continue;
                const int* row = run.itab[i];
                const zone_t* zone = run.tab[i];
                int* index = run.itab1[i];
                for (int j = 0; j < run.nb_col; ++j) {
                    const int c = row[j] == empty_value ? empty_index : values.index(row[j]);
                    index[j] = c;
                    const int k = zone[j];
                    if (k != 0 && k <= nbplage && (c == 0 || c > nbplage)) seen[k] = seen[k + 1] = 1;
                }
            }
#pragma omp critical
            for (std::size_t c = 0; c < seen.size(); ++c) wanted[c] |= seen[c];
        }
        errors.rethrow();
    }

    if (run.nb_lig <= 65536 && run.nb_col <= 65536) {
        merge_bands<std::uint16_t>(run, wanted);
    } else {
        merge_bands<std::int32_t>(run, wanted);
    }
    print_band_messages(run);
}
