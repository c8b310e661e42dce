// What the refined steps know of the contours: their levels, and the areas
// between contour lines over the whole grid (4-connected sets of pixels
// that are not contour pixels), each with the levels on its boundary, its
// bounding box and its boundary pixels.
//
// correctness: the areas are the 4-connected components of the non-contour
// pixels (runs joined with the overlapping runs above, numbered by their
// first pixel in scan order); the refined tests check them through the
// values of hand-made grids whose areas are known (a cone's rings, a plane's
// bands, a mixed zone), against distances found by brute force, and the
// contour-field tests against flood fills on random grids.
#ifndef TALVERON_CONTOUR_FIELD_H
#define TALVERON_CONTOUR_FIELD_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <vector>

#include <omp.h>

#include "nearest.h"
#include "phase_grids.h"
#include "run.h"

struct Run;

// What bounds an area.
enum class AreaKind : unsigned char {
    none,    // no contour at all on its boundary
    band,    // exactly two levels, one interval apart
    mixed,   // two levels not one interval apart, or more than two
    summit,  // one level, closed (a summit or a pit)
    edge,    // one level, and the area reaches the map's edge
};

// An area's level numbers, in the field's list of every area's levels.
class AreaLevels {
public:
    AreaLevels() = default;
    AreaLevels(const int* first, std::uint32_t count) : first_(first), count_(count) {}
    const int* begin() const { return first_; }
    const int* end() const { return first_ + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    int operator[](std::size_t k) const { return first_[k]; }
    int front() const { return first_[0]; }
    int back() const { return first_[count_ - 1]; }

private:
    const int* first_ = nullptr;
    std::uint32_t count_ = 0;
};

struct Area {
    AreaLevels levels;  // level numbers on the boundary, increasing (in ContourField::area_levels)
    bool reaches_edge = false;
    AreaKind kind = AreaKind::none;
    Rect box;  // bounding box of its pixels
    // Its place among the areas whose boundary the labelling lists (those of
    // a large box, boundary_listed), -1 for the others.
    int listed = -1;
    bool bounded_by(int level) const;
};

// Whether the labelling lists the boundary of an area of this box: a small
// box is looked through instead, when the boundary is asked for
// (area_boundary), so that a map of very many small areas does not hold a
// list and a count per block for each.  A 4-connected area of a box of
// h x w pixels holds at least h + w - 1 of them, so that looking through
// the boxes of all the small areas costs a bounded number of cells per
// pixel, and the listed areas are few per pixel.
bool boundary_listed(const Rect& box);
// The box size (in cells) from which boundaries are listed.
std::int64_t listed_box_limit();

struct ContourField {
    ContourField() = default;
    // The areas' levels point into area_levels: moved, never copied.
    ContourField(const ContourField&) = delete;
    ContourField& operator=(const ContourField&) = delete;
    ContourField(ContourField&&) = default;
    ContourField& operator=(ContourField&&) = default;

    int lines = 0;
    int cols = 0;
    std::vector<int> values;  // altitude of each level number, increasing
    int* const* level = nullptr;  // per pixel: its level number, -1 for a pixel that is not a contour pixel
    int* const* area = nullptr;   // per pixel: its area number, -1 for a contour pixel
    std::vector<Area> areas;
    std::vector<int> area_levels;  // every area's levels, one area after the other
    // Boundary pixels of the listed areas (by Area::listed): the contour
    // pixels side by side with one of the area's pixels, as pixel numbers
    // line * cols + column in scan order; filled by collect_boundaries for
    // the areas asked.  area_boundary gives every area's.
    std::vector<std::vector<std::int64_t>> boundary;
    // The contour pixels of each level, as pixel numbers in scan order.
    std::vector<std::vector<std::int64_t>> of_level;
    // All contour pixels in scan order, in consecutive blocks of lines.
    std::vector<std::vector<std::int64_t>> contour_blocks;
    // Per block, each contour pixel's distinct listed areas beside it
    // (above, left, right, below), by their place among the listed areas,
    // one pixel after the other in the block's order, with how many each
    // pixel has; and how many each listed area has.
    std::vector<std::vector<int>> sides;
    std::vector<std::vector<unsigned char>> sides_of;
    std::vector<std::vector<std::int64_t>> side_counts;
};

// What the contour field knows once its levels are found, before it
// allocates anything for each run, area or level.
struct AreaCounts {
    std::int64_t lines = 0;
    std::int64_t pixels = 0;
    std::int64_t contour_pixels = 0;
    std::int64_t levels = 0;
    int blocks = 1;  // of lines, on their own threads
};
// The bytes the refined steps take from then on for their structures of
// every run, area, level and contour pixel, beyond their grids of a value
// per pixel (which the estimate made from the grid's size counts): at
// least their peak, whatever the areas turn out to be (refined.cpp).
unsigned long long refined_area_bytes(const AreaCounts& counts);

// From the contour pixels (source-map code 1, altitudes).  Borrows the
// levels and areas grids (itab1 and itab2, idle once the gap filling is
// done) for its two grids.  `interval` decides which two levels make a band.
// Once the levels are found, before the structures of its runs, areas and
// levels are allocated, asks run.check_memory (when set) for
// refined_area_bytes of its counts.  The first form on the run's grids.
void build_contour_field(Run& run, ContourField& field);
void build_contour_field(const Run& run, const RefinedGrids& grids, ContourField& field);
// Lists filled block by block of lines on their own threads, each block's
// items of a list after those of the blocks before it, so that every list
// keeps the scan order: counts[b][a], how many items block b has for list
// a, is made the place of its first one, for every list a (of `lists`)
// that wanted(a) asks for.  Returns the lists' lengths (0 for the others).
template <typename T, typename Wanted>
std::vector<T> places_by_block(std::vector<std::vector<T>>& counts, std::size_t lists, Wanted wanted) {
    std::vector<T> total(lists, 0);
    // Each list on its own: on several threads for many lists.
    const bool threads = static_cast<double>(lists) * static_cast<double>(counts.size()) >= 1 << 18 && !omp_in_parallel();
#pragma omp parallel for schedule(static) if (threads)
    for (std::size_t a = 0; a < lists; ++a) {
        if (!wanted(a)) continue;
        for (auto& c : counts) {
            const T n = c[a];
            c[a] = total[a];
            total[a] += n;
        }
    }
    return total;
}

// The boundary pixels of the listed areas whose `wanted` entry (by area
// number) is set, into field.boundary.  Once: the lists come from the
// sides, the counts and the contour blocks, which it lets go.
void collect_boundaries(const Run& run, ContourField& field, const std::vector<char>& wanted);

// The boundary pixels of area `a` in scan order: its list when the
// labelling listed its boundary (collected when it was asked), otherwise
// found in its box, into `scratch`.
const std::vector<std::int64_t>& area_boundary(const ContourField& f, int a, std::vector<std::int64_t>& scratch);

// The nearest contour pixel found from a pixel: its distance and level
// number (-1 when none was found).
struct Nearest {
    double distance = 0;
    int level = -1;
    std::int64_t pixel = -1;  // its pixel number
};

// Nearest pixels, one per query.
using Nearests = std::vector<Nearest, UnwrittenAllocator<Nearest>>;

// For each of `queries` (pixel numbers inside `rect`), the nearest pixel of
// `rect` for which is_source(line, column) holds, by an exact distance
// transform over the rectangle.
template <typename IsSource>
Nearests nearest_in(const ContourField& f, const Rect& rect, IsSource is_source,
                    std::span<const std::int64_t> queries);

// The boundary pixels of area `a` whose level is `level`, ordered by line,
// for nearest_in_scan_order.
std::vector<std::int64_t> boundary_of_level(const ContourField& f, int a, int level);

// For each of `queries` (pixels of area `a`), the nearest boundary pixel of
// the area whose level is `level`: by search for a few queries, by a
// distance transform over the area's box for many.
Nearests boundary_distances(const ContourField& f, int a, int level,
                            std::span<const std::int64_t> queries);

template <typename IsSource>
Nearests nearest_in(const ContourField& f, const Rect& rect, IsSource is_source,
                    std::span<const std::int64_t> queries) {
    const int width = rect.col_hi - rect.col_lo + 1;
    // Which query each pixel of the rectangle is, if any (the queries are
    // distinct pixels); on several threads where the transform takes them.
    const std::int64_t cells = rect.cells();
    const std::unique_ptr<int[]> query(new int[static_cast<std::size_t>(cells)]);
    const std::int64_t count = static_cast<std::int64_t>(queries.size());
#pragma omp parallel if (cells >= (std::int64_t{1} << 16) && !omp_in_parallel())
    {
#pragma omp for schedule(static)
        for (std::int64_t c = 0; c < cells; ++c) query[c] = -1;
#pragma omp for schedule(static)
        for (std::int64_t q = 0; q < count; ++q) {
            const int i = static_cast<int>(queries[q] / f.cols);
            const int j = static_cast<int>(queries[q] % f.cols);
            query[static_cast<std::size_t>(i - rect.line_lo) * width + (j - rect.col_lo)] = static_cast<int>(q);
        }
    }
    Nearests out(queries.size());  // each element written below
    const bool found = nearest_sources(rect, is_source, [&](int i, int j, std::int64_t d2, int si, int sj) {
        const int q = query[static_cast<std::size_t>(i - rect.line_lo) * width + (j - rect.col_lo)];
        if (q >= 0) out[q] = Nearest{std::sqrt(static_cast<double>(d2)), f.level[si][sj], static_cast<std::int64_t>(si) * f.cols + sj};
    });
    // With a source, every pixel of the rectangle went to the sink.
    if (!found) std::fill(out.begin(), out.end(), Nearest{});
    return out;
}

#endif
