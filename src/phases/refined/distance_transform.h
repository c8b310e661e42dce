// Exact Euclidean distance transform over a rectangle of the grid, with the
// nearest source pixel: the nearest source line of every column first
// (block by block of lines, then across the blocks), then, line by line,
// the lower envelope of the parabolas (column - q)^2 + (line - source line
// of q)^2.  A column's nearest sources are the same whatever the blocks,
// and each line is done on its own, so the result does not depend on the
// threads.
//
// correctness: the squared distances are whole numbers held exactly, the
// envelope's breakpoints are compared in double precision (exact for grids
// below 2^26 cells a side); the RefinedDistances tests compare every
// distance with a search over all sources, and every source with the
// plain two sweeps down and up each column, on random grids of one block
// and of several, on several threads.
#ifndef TALVERON_DISTANCE_TRANSFORM_H
#define TALVERON_DISTANCE_TRANSFORM_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <omp.h>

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
    const auto block_lo = [&](int b) { return static_cast<int>(static_cast<std::int64_t>(lines) * b / blocks); };
    // The first and the last source line of each block and column, then
    // the last one above each block and the first one below it.
    std::vector<int> first(static_cast<std::size_t>(blocks) * cols);
    std::vector<int> last(static_cast<std::size_t>(blocks) * cols);
    bool found = false;
#pragma omp parallel if (threads)
    {
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < blocks; ++b) {
            int* const top = &first[static_cast<std::size_t>(b) * cols];
            std::fill(top, top + cols, -1);
            const int y0 = block_lo(b);
            const int y1 = block_lo(b + 1);
            for (int y = y0; y < y1; ++y) {
                int* const row = &near[static_cast<std::size_t>(y) * cols];
                const int* const up = y > y0 ? row - cols : nullptr;
                for (int x = 0; x < cols; ++x) {
                    const bool source = is_source(r.line_lo + y, r.col_lo + x);
                    row[x] = source ? y : (up != nullptr ? up[x] : -1);
                    if (source && top[x] < 0) top[x] = y;
                }
            }
            std::copy(&near[static_cast<std::size_t>(y1 - 1) * cols], &near[static_cast<std::size_t>(y1) * cols],
                      &last[static_cast<std::size_t>(b) * cols]);
        }
#pragma omp single
        {
            // last[b]: the last source line above block b; first[b]: the
            // first one below it.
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
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < blocks; ++b) {
            const int* const above = &last[static_cast<std::size_t>(b) * cols];
            std::vector<int> below(&first[static_cast<std::size_t>(b) * cols],
                                   &first[static_cast<std::size_t>(b + 1) * cols]);
            for (int y = block_lo(b + 1) - 1; y >= block_lo(b); --y) {
                int* const row = &near[static_cast<std::size_t>(y) * cols];
                for (int x = 0; x < cols; ++x) {
                    const int up = row[x] >= 0 ? row[x] : above[x];
                    if (up == y) below[static_cast<std::size_t>(x)] = y;
                    const int down = below[static_cast<std::size_t>(x)];
                    row[x] = down >= 0 && (up < 0 || down - y < y - up) ? down : up;
                }
            }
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

#endif
