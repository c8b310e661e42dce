// The centred smoothing step.  The standard window of an odd size n reaches
// n/2 + 1 cells on one side of its cell and n/2 on the other, at the
// position 1/3 or 2/5 of its span; here the weights of size n are the mean
// of that window's Bernstein weights and of their mirror image, so the
// window reaches as far on both sides and is symmetric (for an even size
// the two are the same, and so are the weights).  Where that window does
// not fit the grid, the cell keeps the standard window shifted into the
// grid at the cell's own position: either way the weights reproduce a plane
// exactly, up to the edges.  The weights are applied along the lines, then
// along the columns, in double precision; contour pixels keep their
// altitude unless smooth_contours is set; the result is converted to whole
// units once.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "refined.h"
#include "run.h"
#include "sourcemap.h"

namespace {

double bernstein(int n, int i, double t) {
    double c = 1;
    for (int k = 1; k <= i; ++k) c = c * (n - i + k) / k;
    return c * std::pow(t, i) * std::pow(1 - t, n - i);
}

// The weights of every cell of an axis of `length` cells: first[x] is the
// first cell of x's window, weights[x * span + k] the weight of cell
// first[x] + k.
struct AxisWeights {
    int span = 0;
    std::vector<int> first;
    std::vector<double> weights;

    AxisWeights(int n, int length) {
        const int h = n / 2;
        const int reach = n - h;
        span = 2 * reach + 1;
        first.resize(static_cast<std::size_t>(length));
        weights.assign(static_cast<std::size_t>(length) * span, 0.0);
        for (int x = 0; x < length; ++x) {
            double* w = &weights[static_cast<std::size_t>(x) * span];
            if (x - reach >= 0 && x + reach <= length - 1) {
                first[x] = x - reach;
                const double t = static_cast<double>(h) / n;
                for (int i = 0; i <= n; ++i) {
                    w[i - h + reach] += 0.5 * bernstein(n, i, t);  // the window x - h .. x + n - h
                    w[h - i + reach] += 0.5 * bernstein(n, i, t);  // and its mirror
                }
            } else {
                const int start = std::clamp(x - h, 0, length - 1 - n);
                first[x] = start;
                const double t = static_cast<double>(x - start) / n;
                for (int i = 0; i <= n; ++i) w[i] = bernstein(n, i, t);
            }
        }
    }
};

}  // namespace

void centred_smoothing(const Run& run, const RefinedSmoothingGrids& grids, const RefinedSurface& in, int n,
                       SurfaceValues& out) {
    const int lines = in.lines;
    const int cols = in.cols;
    const AxisWeights across_lines(n, cols);
    const AxisWeights down_columns(n, lines);
    out.resize(in.z.size());
    const bool nearest = run.refined.fractions;
    // The cells whose window fits the grid all have the same weights
    // (computed alike): along a line those are summed as one convolution,
    // each cell's terms in the same order as at the edges, and the loop
    // vectorises.
    const int span = across_lines.span;
    const int reach = span / 2;
    const int inner_lo = reach;
    const int inner_hi = cols - 1 - reach;  // inner_lo .. inner_hi, when not empty
    const double* const inner_w =
        inner_lo <= inner_hi ? &across_lines.weights[static_cast<std::size_t>(inner_lo) * span] : nullptr;
    const bool keep_contours = !run.refined.smooth_contours;
#pragma omp parallel if (worth_threads(run))
    {
        std::vector<double> column_sums(static_cast<std::size_t>(cols));
        std::vector<double> sums(static_cast<std::size_t>(cols));
#pragma omp for schedule(static)
        for (int i = 0; i < lines; ++i) {
            // Down the columns first, into one line of sums; then along it.
            std::fill(column_sums.begin(), column_sums.end(), 0.0);
            const double* w = &down_columns.weights[static_cast<std::size_t>(i) * down_columns.span];
            const int first = down_columns.first[i];
            const int k_end = std::min(down_columns.span, lines - first);
            for (int k = 0; k < k_end; ++k) {
                if (w[k] == 0) continue;
                const float* src = &in.z[static_cast<std::size_t>(first + k) * cols];
                for (int j = 0; j < cols; ++j) column_sums[j] += w[k] * src[j];
            }
            const double* const cs = column_sums.data();
            double* const sum = sums.data();
            const auto edge_cell = [&](int j) {
                const double* v = &across_lines.weights[static_cast<std::size_t>(j) * span];
                const double* c = cs + across_lines.first[j];
                const int m_end = std::min(span, cols - across_lines.first[j]);
                double t = 0;
                for (int m = 0; m < m_end; ++m) t += v[m] * c[m];
                sum[j] = t;
            };
            if (inner_w != nullptr) {
                for (int j = 0; j < inner_lo; ++j) edge_cell(j);
                std::fill(sum + inner_lo, sum + inner_hi + 1, 0.0);
                for (int m = 0; m < span; ++m) {
                    const double v = inner_w[m];
                    const double* const c = cs + (m - reach);
                    for (int j = inner_lo; j <= inner_hi; ++j) sum[j] += v * c[j];
                }
                for (int j = inner_hi + 1; j < cols; ++j) edge_cell(j);
            } else {
                for (int j = 0; j < cols; ++j) edge_cell(j);
            }
            const float* own = &in.z[static_cast<std::size_t>(i) * cols];
            float* dst = &out[static_cast<std::size_t>(i) * cols];
            const unsigned short* const code = grids.source_map[i];
            int* const altitudes = grids.final_grid[i];
            for (int j = 0; j < cols; ++j) {
                dst[j] = keep_contours && code[j] == source_contour ? own[j] : static_cast<float>(sum[j]);
                altitudes[j] = refined_integer(dst[j], nearest);
            }
        }
    }
}
