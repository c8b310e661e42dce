#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "literal_smoothing.h"
#include "board.h"
#include "run.h"
#include "smoothing.h"

namespace {

Grid flat(int lines, int cols, int value) { return Grid(lines, std::vector<int>(cols, value)); }

Grid smoothed(const Grid& g, int maille, std::string* console = nullptr) {
    Board b(g);
    smoothing_phase(b.run, maille);
    if (console) *console = b.con.str();
    return b.result();
}


// ---------------------------------------------------------------------------
// A single 1600 at line 10, column 10 of a 21 x 21 grid of zeros.  Away from
// the edges the 1-D weights of size n at the cell's own position are
// num[k] / den for window points k = 0 .. n, the window starting n/2 cells
// before the cell; the spike reaches cell (i, j) through window points
// a = 10 - i + n/2 and b = 10 - j + n/2, giving 1600 num[a] num[b] / den^2,
// truncated.  (Sizes 2 and 4 have binary weights, exact in float; with size 3
// no value lies within float error of an integer.)
struct SpikeCase {
    const char* name;
    int n;
    std::vector<int> num;
    int den;
    std::vector<std::vector<int>> spots;  // {line, column, value} as worked by hand
};

class SmoothingSpike : public ::testing::TestWithParam<SpikeCase> {};

TEST_P(SmoothingSpike, SpreadsTheSpikeByTheInteriorWeights) {
    const SpikeCase& c = GetParam();
    Grid g = flat(21, 21, 0);
    g[10][10] = 1600;
    const Grid got = smoothed(g, c.n);

    Grid want = flat(21, 21, 0);
    const int h = c.n / 2;
    for (int i = 0; i < 21; ++i)
        for (int j = 0; j < 21; ++j) {
            const int a = 10 - i + h, b = 10 - j + h;
            if (a >= 0 && a <= c.n && b >= 0 && b <= c.n)
                want[i][j] = static_cast<int>(1600LL * c.num[a] * c.num[b] / (1LL * c.den * c.den));
        }
    EXPECT_EQ(first_difference(got, want), "");
    for (const auto& s : c.spots) EXPECT_EQ(got[s[0]][s[1]], s[2]) << "line " << s[0] << " column " << s[1];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmoothingSpike,
    ::testing::Values(
        SpikeCase{"size2_symmetric", 2, {1, 2, 1}, 4,
                  {{10, 10, 400}, {9, 10, 200}, {11, 10, 200}, {10, 9, 200}, {10, 11, 200},
                   {9, 9, 100}, {9, 11, 100}, {11, 9, 100}, {11, 11, 100}, {8, 10, 0}, {10, 12, 0}}},
        SpikeCase{"size3_reaches_two_left_one_right", 3, {8, 12, 6, 1}, 27,
                  {{10, 10, 316}, {10, 9, 158}, {10, 11, 210}, {10, 8, 26}, {10, 12, 0}, {10, 7, 0}}},
        SpikeCase{"size4_symmetric", 4, {1, 4, 6, 4, 1}, 16, {{10, 10, 225}, {10, 12, 37}, {10, 13, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// At a corner both positions are 0 or 1 and only the corner point has weight.
TEST(Smoothing, CornersKeepTheirAltitudeForEverySize) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> alt(-(1 << 24), 1 << 24);
    for (int n = 2; n <= 33; ++n) {
        const int lines = n + 1 + n % 3, cols = n + 1 + (n + 1) % 4;
        Grid g = flat(lines, cols, 0);
        for (auto& line : g)
            for (int& v : line) v = alt(gen);
        const Grid got = smoothed(g, n);
        for (int i : {0, lines - 1})
            for (int j : {0, cols - 1}) EXPECT_EQ(got[i][j], g[i][j]) << "size " << n << " corner " << i << "," << j;
    }
}

// ---------------------------------------------------------------------------
// A grid of exactly n + 1 lines: every window spans all lines, so line l sits
// at position l / n.  With 2560 in the first cell and 0 elsewhere, column 0
// (position 0, only its own point weighs) of line l becomes
// 2560 ((n - l) / n)^n, truncated.  The same with n + 1 columns.
TEST(Smoothing, WindowSpanningTheWholeGridUsesPositionLOverN) {
    for (int n = 2; n <= 5; ++n)
        for (bool across_columns : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(n) + (across_columns ? " columns" : " lines"));
            Grid g = across_columns ? flat(7, n + 1, 0) : flat(n + 1, 7, 0);
            g[0][0] = 2560;
            const Grid got = smoothed(g, n);
            for (int l = 0; l <= n; ++l) {
                std::int64_t p = 1, q = 1;
                for (int e = 0; e < n; ++e) p *= n - l, q *= n;
                EXPECT_EQ(across_columns ? got[0][l] : got[l][0], static_cast<int>(2560 * p / q)) << "at " << l;
            }
        }
}

// ---------------------------------------------------------------------------
// Flat areas.  With sizes 2 and 4 every weight is a binary fraction and an
// altitude below 2^16 in magnitude is reproduced exactly, at every distance
// from the edges.  With size 5 the float weights do not add up to exactly 1,
// and, depending on the altitude, truncation takes one unit off some lines
// and columns: with 97, exactly the second and the next-to-last lines and
// columns (positions 1/5 and 4/5) come out as 96.
TEST(Smoothing, FlatAreaIsExactWithSizesTwoAndFour) {
    for (int n : {2, 4})
        for (int a : {1, 7, 1000, 12345, 65535, -1, -4097, -65535}) {
            const Grid g = flat(n + 6, n + 7, a);
            EXPECT_EQ(first_difference(smoothed(g, n), g), "") << "size " << n << " altitude " << a;
        }
}

TEST(Smoothing, FlatAreaLosesOneUnitNextToTheEdgesWithSizeFive) {
    const int a = 97, lines = 12, cols = 13;
    Grid want = flat(lines, cols, a);
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j)
            if (i == 1 || i == lines - 2 || j == 1 || j == cols - 2) want[i][j] = a - 1;
    EXPECT_EQ(first_difference(smoothed(flat(lines, cols, a), 5), want), "");
}

// ---------------------------------------------------------------------------
// Sums formed in long double and then stored round twice, which float or
// double arithmetic does not reproduce.  Two 8 x 8 grids of zeros with two
// altitudes each, smoothed with size 7: the first sends a line sum through a
// tie that float and double arithmetic break the other way (they give
// 570425344); in the second the running total differs in its last bit from
// the double-arithmetic total (-0x1.0385b54659e1dp+25).
TEST(Smoothing, ExtendedPrecisionDecidesTheRoundings) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> cells;  // {line, column, altitude}
        int line, column;
        double surface;
    };
    const Case cases[] = {
        {"line_sum", {{0, 2, 1782209800}, {0, 3, 11083929}}, 0, 2, 570425280.0},
        {"running_total", {{3, 0, -617586589}, {7, 0, -687}}, 1, 0, -0x1.0385b54659e1cp+25},
    };
    for (const Case& c : cases) {
        Grid g = flat(8, 8, 0);
        for (const auto& cell : c.cells) g[cell[0]][cell[1]] = cell[2];
        Board b(g);
        EXPECT_EQ(InterpolePointSpline(b.run, c.column, c.line, 7), c.surface) << c.name;
        EXPECT_EQ(smoothed(g, 7)[c.line][c.column], static_cast<int>(c.surface)) << c.name;
    }
}

// ---------------------------------------------------------------------------
TEST(Smoothing, PrintsTheSizeAndEveryHundredthLine) {
    std::string console;
    smoothed(flat(250, 4, 3), 3, &console);
    EXPECT_EQ(console, "\n\n Suavizacion de tamano 3 \n\n\n linea 100 \n linea 200 ");
}

TEST(Smoothing, NoSmoothingLeavesTheGridAndSaysNothing) {
    Grid g = flat(5, 6, 0);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 6; ++j) g[i][j] = (i * 37 + j * 11) % 23 - 9;
    // 1, 0 and below mean no smoothing; 5 needs 6 lines and would be refused.
    for (int maille : {1, 0, -3, INT_MIN, 5}) {
        std::string console;
        EXPECT_EQ(first_difference(smoothed(g, maille, &console), g), "") << "size " << maille;
        EXPECT_EQ(console, "") << "size " << maille;
    }
}

TEST(Smoothing, RefusesSizesThatDoNotFitOrOverflow) {
    struct Case {
        int maille, lines, cols;
        const char* reason;  // part of the refusal, or null for none
    };
    const Case cases[] = {
        {1, 1, 1, nullptr},
        {0, 1, 1, nullptr},
        {INT_MIN, 1, 1, nullptr},
        {2, 3, 3, nullptr},
        {7, 8, 100, nullptr},
        {33, 34, 34, nullptr},
        {2, 2, 3, "the grid has 2 lines and 3 columns"},
        {7, 100, 7, "size 7 smooths over 8 lines and 8 columns, but the grid has 100 lines and 7 columns"},
        {34, 100, 100, "above 33"},
        {INT_MAX, INT_MAX, INT_MAX, "above 33"},
    };
    for (const Case& c : cases) {
        const char* problem = smoothing_size_problem(c.maille, c.lines, c.cols);
        const std::string text = problem ? problem : "";
        SCOPED_TRACE(std::to_string(c.maille) + " on " + std::to_string(c.lines) + " x " + std::to_string(c.cols));
        if (c.reason == nullptr) {
            EXPECT_EQ(problem, nullptr) << text;
        } else {
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
    }
}

TEST(Smoothing, BinomialCoefficientsAreExactUpToThirtyThree) {
    std::vector<std::int64_t> pascal{1};
    for (int n = 0; n <= 33; ++n) {
        for (int p = 0; p <= n; ++p) ASSERT_EQ(Comb(p, n), pascal[p]) << "C(" << n << ", " << p << ")";
        std::vector<std::int64_t> next(n + 2, 1);
        for (int p = 1; p <= n; ++p) next[p] = pascal[p - 1] + pascal[p];
        pascal = next;
    }
    EXPECT_EQ(Fact(0), 1.0L);
    EXPECT_EQ(Fact(1), 1.0L);
    EXPECT_EQ(Fact(-1), 0.0L);
    EXPECT_EQ(Fact(20), 2432902008176640000.0L);
}

// ---------------------------------------------------------------------------
// Differential test: the phase against the literal per-cell procedure on
// random grids, with one thread and with several, console text included.

// Altitudes of four kinds: small, within float's exact range, the whole int
// range with its extremes, and a flat base with sparse spikes (which puts
// many results next to an integer, where the roundings decide).
Grid random_grid(std::mt19937_64& gen, int lines, int cols) {
    std::uniform_int_distribution<int> kind_of(0, 3);
    std::uniform_int_distribution<int> small(-60, 60);
    std::uniform_int_distribution<int> exact(-(1 << 24), 1 << 24);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> pick(0, 9);
    const int kind = kind_of(gen);
    const int base = std::uniform_int_distribution<int>(-(1 << 21), 1 << 21)(gen);
    const int extremes[] = {INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1, (1 << 24) + 1, -(1 << 24) - 1, 0};
    Grid g = flat(lines, cols, 0);
    for (auto& line : g)
        for (int& v : line) {
            switch (kind) {
                case 0: v = small(gen); break;
                case 1: v = exact(gen); break;
                case 2: v = pick(gen) < 3 ? extremes[pick(gen) % 7] : any(gen); break;
                default: v = pick(gen) == 0 ? base + small(gen) * 1000 : base; break;
            }
        }
    return g;
}

// Restores the thread count however the test ends.
struct ThreadCountGuard {
    int saved = omp_get_max_threads();
    ~ThreadCountGuard() { omp_set_num_threads(saved); }
};

TEST(SmoothingDifferential, PhaseEqualsThePerCellProcedure) {
    const ThreadCountGuard guard;
    std::uint64_t seed = 1000;
    for (int n = 2; n <= 7; ++n) {
        // Small grids of every shape from the smallest that fits; some wide
        // ones that several threads split; one tall one for the progress.
        for (int k = 0; k < 160; ++k, ++seed) {
            std::mt19937_64 gen(seed);
            int lines = n + 1 + static_cast<int>(gen() % 14);
            int cols = n + 1 + static_cast<int>(gen() % 14);
            if (k % 20 == 19) cols = 96 + static_cast<int>(gen() % 80);
            if (k == 0) lines = 201 + static_cast<int>(gen() % 10);
            const Grid g = random_grid(gen, lines, cols);
            SCOPED_TRACE("size " + std::to_string(n) + ", grid " + std::to_string(lines) + " x " +
                         std::to_string(cols) + ", seed " + std::to_string(seed));

            Board reference(g);
            literal::smoothing_phase(reference.run, n);
            const Grid want = reference.result();
            for (int threads : {1, 3}) {
                omp_set_num_threads(threads);
                std::string console;
                const Grid got = smoothed(g, n, &console);
                ASSERT_EQ(first_difference(got, want), "") << threads << " threads";
                ASSERT_EQ(console, reference.con.str()) << threads << " threads";
            }
            omp_set_num_threads(guard.saved);

            // The surface at a few coordinates between cells.
            std::uniform_real_distribution<double> fx(0.0, cols - 1.0), fy(0.0, lines - 1.0);
            for (int p = 0; p < 4; ++p) {
                const double x = fx(gen), y = fy(gen);
                const double a = InterpolePointSpline(reference.run, x, y, n);
                const double b = literal::InterpolePointSpline(reference.run, x, y, n);
                ASSERT_EQ(a, b) << "at x " << x << ", y " << y;
            }
        }
    }
}

}  // namespace
