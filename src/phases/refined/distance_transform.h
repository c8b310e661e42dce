// Exact Euclidean distance transform over a rectangle of the grid, with the
// nearest source pixel: the nearest source line of every column first (two
// sweeps), then, line by line, the lower envelope of the parabolas
// (column - q)^2 + (line - source line of q)^2.  Each column and each line
// is done on its own, so the result does not depend on the threads.
//
// correctness: the squared distances are whole numbers held exactly, the
// envelope's breakpoints are compared in double precision (exact for grids
// below 2^26 cells a side); the RefinedDistances test compares every
// distance and source with a search over all sources on 300 random grids.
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
template <typename IsSource, typename Sink>
void nearest_sources(const Rect& r, IsSource is_source, Sink sink) {
    const int lines = r.line_hi - r.line_lo + 1;
    const int cols = r.col_hi - r.col_lo + 1;
    if (lines <= 0 || cols <= 0) return;
    const bool threads = r.cells() >= (std::int64_t{1} << 16) && !omp_in_parallel();
    // Source line - line_lo, or -1; every cell is written by the first sweep.
    const std::unique_ptr<int[]> near(new int[static_cast<std::size_t>(lines) * cols]);
#pragma omp parallel for schedule(static) if (threads)
    for (int c0 = 0; c0 < cols; c0 += 256) {
        const int c1 = std::min(cols, c0 + 256);
        for (int y = 0; y < lines; ++y) {
            int* row = &near[static_cast<std::size_t>(y) * cols];
            for (int x = c0; x < c1; ++x) {
                if (is_source(r.line_lo + y, r.col_lo + x)) {
                    row[x] = y;
                } else {
                    row[x] = y > 0 ? row[x - cols] : -1;
                }
            }
        }
        for (int y = lines - 2; y >= 0; --y) {
            int* row = &near[static_cast<std::size_t>(y) * cols];
            for (int x = c0; x < c1; ++x) {
                const int below = row[x + cols];
                if (below >= 0 && (row[x] < 0 || below - y < y - row[x])) row[x] = below;
            }
        }
    }
#pragma omp parallel if (threads)
    {
        std::vector<std::int64_t> g(cols);
        std::vector<int> hull(cols);
        std::vector<double> from(cols);
#pragma omp for schedule(static)
        for (int y = 0; y < lines; ++y) {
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
            if (k < 0) continue;
            int h = 0;
            for (int x = 0; x < cols; ++x) {
                while (h < k && from[h + 1] <= x) ++h;
                const int v = hull[h];
                sink(r.line_lo + y, r.col_lo + x, static_cast<std::int64_t>(x - v) * (x - v) + g[v],
                     r.line_lo + row[v], r.col_lo + v);
            }
        }
    }
}

#endif
