// Bernstein surface smoothing.
//
// Arithmetic, bit for bit as the program has always done it: weights, window
// values and line sums are single-precision floats, positions and the running
// total are doubles, factorials are long double (80-bit x87), and every
// product and sum is formed in long double and then stored in the type of the
// variable that receives it.  Storing a long double result in a float rounds
// twice overall (to 64 bits in the x87 unit, then to 24 bits), which is not
// the same as float or double arithmetic, so the casts below are deliberate
// and must not be "simplified".
#include "smoothing.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "parallel.h"
#include "run.h"

namespace {

// Largest size whose binomial coefficients fit in an int: C(33, 16) =
// 1,166,803,110 does, C(34, 17) = 2,333,606,220 does not.
constexpr int largest_size = 33;

// z truncated toward zero.  A surface value beyond the int range (an altitude
// near +-2^31 rounded to float, weights summing to slightly more than 1) is
// clamped to the range instead of being undefined.
int truncate_altitude(double z) {
    if (z >= 2147483648.0) return INT_MAX;
    if (z <= -2147483649.0) return INT_MIN;
    if (std::isnan(z)) return 0;
    return static_cast<int>(z);
}

// First line (or column) of the window of degree n around position p on an
// axis of `size` cells: p - n/2 (arithmetic shift), moved into the axis
// without being cut, first away from the start, then away from the end.
// Needs n + 1 <= size.
int window_start(std::int64_t p, int n, int size) {
    std::int64_t first = p - (n >> 1);
    std::int64_t last = first + n;
    if (first < 0) {
        first = 0;
        last = n;
    }
    if (last >= size) {
        last = size - 1;
        first = last - n;
    }
    return static_cast<int>(first);
}

// Integer part of a coordinate, held in [-1, size]: every coordinate beyond
// that range gives the same shifted window as the range's end does.
std::int64_t integer_part(double x, int size) {
    if (!(x > -1.0)) return -1;
    if (x >= size) return size;
    return static_cast<std::int64_t>(x);
}

// Position of coordinate x in the window starting at `first`: (x - first) / n.
double window_position(double x, int first, int n) {
    return static_cast<double>((static_cast<long double>(x) - static_cast<long double>(first)) /
                               static_cast<long double>(n));
}

// The n + 1 Bernstein polynomials of degree n at position frac, each stored
// as a float in w[0 .. n].  The case i = n is tested before i = 0, so that a
// size of 0 gives w[0] = C(0, 0) * frac^0; no power with exponent 0 is taken
// otherwise, so 0^0 never arises at positions 0 and 1.
void bernstein_weights(double frac, int n, float* w) {
    const double ifrac = static_cast<double>(1.0L - static_cast<long double>(frac));
    for (int i = 0; i <= n; ++i) {
        const int Combi = Comb(i, n);
        if (i == n) {
            w[i] = static_cast<float>(static_cast<long double>(Combi) *
                                      static_cast<long double>(std::pow(frac, static_cast<double>(n))));
        } else if (i == 0) {
            w[0] = static_cast<float>(static_cast<long double>(Combi) *
                                      static_cast<long double>(std::pow(ifrac, static_cast<double>(n))));
        } else {
            const double bracket = static_cast<double>(
                static_cast<long double>(Combi) *
                static_cast<long double>(std::pow(ifrac, static_cast<double>(n - i))));
            w[i] = static_cast<float>(static_cast<long double>(std::pow(frac, static_cast<double>(i))) *
                                      static_cast<long double>(bracket));
        }
    }
}

// One step of a line sum: m = b * v + m, stored as a float.
inline float line_step(float b, float v, float m) {
    return static_cast<float>(static_cast<long double>(b) * static_cast<long double>(v) +
                              static_cast<long double>(m));
}

// One step of the surface value: z = u * m + z, stored as a double.
inline double total_step(float u, float m, double z) {
    return static_cast<double>(static_cast<long double>(u) * static_cast<long double>(m) +
                               static_cast<long double>(z));
}

// Fewest lines in a band of lines worth a thread of its own, for a window
// of degree n.  A band makes the line sums of its first window's n lines
// over again, and each thread keeps n + 2 lines of floats; with bands of at
// least 4 (n + 2) lines neither costs more than a quarter of a line per line.
int min_band_lines(int n) { return std::max(16, 4 * (n + 2)); }

// One thread's work space: the itab line being summed, as floats, and a ring
// of n + 1 lines of line sums.
struct Scratch {
    std::vector<float> row;
    std::vector<float> ring;
};

// Cells done side by side in the inner loops below: each step rounds through
// memory, so one chain of steps waits on itself, and the steps of other
// chains fill the wait.  Eight chains were 1.7 times the speed of one with
// size 5; 32 are 1.35 times the speed of eight with size 3 (3728 x 3728
// grid, one thread: 89 ms against 120), 64 hardly more.  The cells left over
// at the end of a line go eight at a time, then one by one.
constexpr int lanes = 32;
constexpr int few_lanes = 8;

// `L` line sums side by side: m[k] = sum over jj of b[jj + k] * v[jj].
template <int L>
inline void line_sums_side_by_side(const float* b, const float* v, int n, float* out) {
    float m[L] = {};
    for (int jj = 0; jj <= n; ++jj)
        for (int k = 0; k < L; ++k) m[k] = line_step(b[jj + k], v[jj], m[k]);
    std::copy(m, m + L, out);
}

// `L` surface values side by side, from the line sums rows[ii][k].
template <int L>
inline void surface_values_side_by_side(const float* const* rows, int c, const float* u, int n, int* target) {
    double z[L] = {};
    for (int ii = 0; ii <= n; ++ii) {
        const float* m = rows[ii] + c;
        for (int k = 0; k < L; ++k) z[k] = total_step(u[ii], m[k], z[k]);
    }
    for (int k = 0; k < L; ++k) target[c + k] = truncate_altitude(z[k]);
}

// Line sums of one itab line (row, as floats) into sums[0 .. nb_col).
// Columns away from the edges share one weight vector and one window
// placement, and are done `lanes` (then `few_lanes`) at a time.
void line_sums(const float* row, int n, int nb_col, const float* weights, float* sums) {
    const int width = n + 1;
    const int h = n >> 1;
    const int lo = std::min(h, nb_col);                    // first unshifted column
    const int hi = std::clamp(nb_col - n + h, lo, nb_col);  // one past the last
    auto one = [&](int j) {
        const int bxi = window_start(j, n, nb_col);
        const float* b = &row[bxi];
        const float* v = &weights[(j - bxi) * width];
        float m = 0.0f;
        for (int jj = 0; jj <= n; ++jj) m = line_step(b[jj], v[jj], m);
        sums[j] = m;
    };
    for (int j = 0; j < lo; ++j) one(j);
    const float* v = &weights[h * width];
    int j = lo;
    for (; j + lanes <= hi; j += lanes) line_sums_side_by_side<lanes>(&row[j - h], v, n, &sums[j]);
    for (; j + few_lanes <= hi; j += few_lanes) line_sums_side_by_side<few_lanes>(&row[j - h], v, n, &sums[j]);
    for (; j < nb_col; ++j) one(j);
}

// Surface values of `cells` cells of one line from the line sums of its n + 1
// window lines (rows[ii][c]) and its line weights u, truncated into target;
// `lanes` (then `few_lanes`) cells at a time.
void surface_values(const float* const* rows, const float* u, int n, int cells, int* target) {
    int c = 0;
    for (; c + lanes <= cells; c += lanes) surface_values_side_by_side<lanes>(rows, c, u, n, target);
    for (; c + few_lanes <= cells; c += few_lanes) surface_values_side_by_side<few_lanes>(rows, c, u, n, target);
    for (; c < cells; ++c) {
        double z = 0.0;
        for (int ii = 0; ii <= n; ++ii) z = total_step(u[ii], rows[ii][c], z);
        target[c] = truncate_altitude(z);
    }
}

}  // namespace

long double Fact(int n) {
    if (n < 0) return 0.0L;
    long double f = 1.0L;
    for (int k = 2; k <= n && !std::isinf(f); ++k) f = f * static_cast<long double>(k);
    return f;
}

int Comb(int p, int n) {
    const long double q =
        Fact(n) / (Fact(p) * Fact(static_cast<int>(std::clamp<std::int64_t>(
                                 static_cast<std::int64_t>(n) - p, INT_MIN, INT_MAX)))) +
        0.5L;
    if (std::isnan(q)) return 0;
    if (q >= 2147483648.0L) return INT_MAX;
    if (q <= -2147483649.0L) return INT_MIN;
    return static_cast<int>(q);
}

double InterpolePointSpline(const Run& run, double x, double y, int n) {
    if (n < 0 || static_cast<std::int64_t>(n) + 1 > run.nb_lig || static_cast<std::int64_t>(n) + 1 > run.nb_col)
        return 0.0;
    const int bxi = window_start(integer_part(x, run.nb_col), n, run.nb_col);
    const int byi = window_start(integer_part(y, run.nb_lig), n, run.nb_lig);
    std::vector<float> U(n + 1), V(n + 1);
    bernstein_weights(window_position(y, byi, n), n, U.data());
    bernstein_weights(window_position(x, bxi, n), n, V.data());
    double z = 0.0;
    for (int ii = 0; ii <= n; ++ii) {
        const int* line = run.itab[byi + ii] + bxi;
        float m = 0.0f;
        for (int jj = 0; jj <= n; ++jj) m = line_step(static_cast<float>(line[jj]), V[jj], m);
        z = total_step(U[ii], m, z);
    }
    return z;
}

// The surface value at a cell (i, j) is
//   z = sum over ii of U[ii] * M[ii],  M[ii] = sum over jj of V[jj] * itab[byi + ii][bxi + jj],
// both sums taken in increasing index order with the roundings above.  The
// weights of a cell depend only on its offset from its window's first line
// (column), which takes n + 1 values, so the (n + 1) weight vectors are made
// once and shared by both axes.  The line sum M[ii] depends only on the itab
// line byi + ii and on the cell's column j, not on the cell's line; each
// (line, column) line sum is therefore made once, when the window first
// reaches that line, and kept in a ring of n + 1 rows for the n + 1 cell lines
// that use it.  A cell then costs n + 1 line-sum steps and n + 1 total steps
// instead of (n + 1)^2 + n + 1, with no allocation, factorial or power.
// Lines are split into bands, four per thread, which the threads take as
// they come free; whole lines keep each thread's reads and writes in long
// runs of memory (stripes of columns, done before, were about 20 % slower
// at 4 and 14 threads on a 4000 x 4000 grid).  Every cell's value is made by
// the same sequence of operations whatever the split.
//
// correctness: each M and z is the same sequence of stores as in the per-cell
// procedure (same operands, same order, same types), and each weight vector
// the same computation at the same position, so the grid is identical bit for
// bit.  The differential test in tests/test_smoothing.cpp compares the phase,
// run with 1 and with 3 threads, with the literal per-cell procedure (its
// allocations, factorials and powers) on 960 random grids of sizes 2 to 7,
// the console text included; ExtendedPrecisionDecidesTheRoundings holds two
// grids whose results float or double arithmetic would get wrong.
namespace {

// The n + 1 weight vectors of degree n, one per offset of a cell from its
// window's first line (column): weights[o * (n + 1) ..].
std::vector<float> window_weights(int n) {
    const int width = n + 1;
    std::vector<float> weights(static_cast<std::size_t>(width) * width);
    for (int o = 0; o <= n; ++o) bernstein_weights(window_position(o, 0, n), n, &weights[o * width]);
    return weights;
}

// Lines i0 .. i1 - 1 of a grid of nb_lig x nb_col smoothed with degree n:
// rows[line - rows_first] is itab line `line` for every line their windows
// reach, out[i - out_first] receives line i.  w is the thread's scratch, of
// nb_col floats and (n + 1) x nb_col floats.
void smooth_band(const std::vector<float>& weights, int n, int nb_lig, int nb_col, const int* const* rows,
                 int rows_first, int i0, int i1, int* const* out, int out_first, Scratch& w) {
    const int width = n + 1;
    const float* sums[largest_size + 1];
    int next_line = window_start(i0, n, nb_lig);  // first itab line whose line sums are not made yet
    for (int i = i0; i < i1; ++i) {
        const int first = window_start(i, n, nb_lig);
        for (; next_line <= first + n; ++next_line) {
            const int* src = rows[next_line - rows_first];
            for (int c = 0; c < nb_col; ++c) w.row[c] = static_cast<float>(src[c]);
            line_sums(w.row.data(), n, nb_col, weights.data(),
                      &w.ring[static_cast<std::size_t>(next_line % width) * nb_col]);
        }
        for (int ii = 0; ii <= n; ++ii) sums[ii] = &w.ring[static_cast<std::size_t>((first + ii) % width) * nb_col];
        surface_values(sums, &weights[(i - first) * width], n, nb_col, out[i - out_first]);
    }
}

Scratch make_scratch(int n, int nb_col) {
    Scratch w;
    w.row.resize(static_cast<std::size_t>(nb_col));
    w.ring.resize(static_cast<std::size_t>(n + 1) * nb_col);
    return w;
}

}  // namespace

void smoothing_phase(Run& run, const SmoothingGrids& grids, int maille) {
    if (maille <= 1) return;
    // The dialogue refuses these sizes; a caller that passes one anyway gets
    // the unsmoothed grid rather than windows outside the grid.
    if (smoothing_size_problem(maille, run.nb_lig, run.nb_col) != nullptr) return;
    const int n = maille;
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    say(run, "\n\n Suavizacion de tamano %d \n", n);
    say(run, "\n");

    const std::vector<float> weights = window_weights(n);

    // The progress lines of a band are said once it and every band above it
    // are done, so that they come in order.
    const int bands =
        std::clamp(std::min(4 * omp_get_max_threads(), nb_lig / min_band_lines(n)), 1, nb_lig);
    const int threads = std::min(omp_get_max_threads(), bands);
    const Strips of_lines(0, nb_lig, bands);
    auto band_start = [&](int band) { return of_lines.begin(band); };
    std::vector<Scratch> scratch;
    for (int t = 0; t < threads; ++t) scratch.push_back(make_scratch(n, nb_col));
    std::vector<char> done(static_cast<std::size_t>(bands), 0);
    int said = 0;  // bands whose progress is said

#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int band = 0; band < bands; ++band) {
        Scratch& w = scratch[static_cast<std::size_t>(omp_get_thread_num())];
        smooth_band(weights, n, nb_lig, nb_col, grids.filled.rows(), 0, band_start(band), band_start(band + 1),
                    grids.final_grid.rows(), 0, w);
#pragma omp critical(smoothing_progress)
        {
            done[band] = 1;
            for (; said < bands && done[said]; ++said)
                for (int i = band_start(said); i < band_start(said + 1); ++i)
                    if ((i + 1) % 100 == 0) say(run, "\n linea %d ", i + 1);
        }
    }
}

void smoothing_window_lines(int maille, int nb_lig, int i0, int i1, int& first, int& last) {
    first = window_start(i0, maille, nb_lig);
    last = window_start(i1 - 1, maille, nb_lig) + maille;
}

void smooth_lines(int maille, int nb_lig, int nb_col, const int* const* rows, int rows_first, int i0, int i1,
                  int* const* out) {
    if (maille <= 1 || i1 <= i0) return;
    const std::vector<float> weights = window_weights(maille);
    Scratch w = make_scratch(maille, nb_col);
    smooth_band(weights, maille, nb_lig, nb_col, rows, rows_first, i0, i1, out, i0, w);
}

bool smoothing_overwrites(int maille, int nb_lig, int nb_col) {
    return maille > 1 && smoothing_size_problem(maille, nb_lig, nb_col) == nullptr;
}

const char* smoothing_size_problem(int maille, int nb_lig, int nb_col) {
    if (maille <= 1) return nullptr;
    thread_local char reason[160];
    if (maille > largest_size) {
        std::snprintf(reason, sizeof reason,
                      "sizes above %d are not supported (their binomial coefficients overflow)", largest_size);
    } else if (maille + 1 > nb_lig || maille + 1 > nb_col) {
        std::snprintf(reason, sizeof reason,
                      "size %d smooths over %d lines and %d columns, but the grid has %d lines and %d columns",
                      maille, maille + 1, maille + 1, nb_lig, nb_col);
    } else {
        return nullptr;
    }
    return reason;
}
