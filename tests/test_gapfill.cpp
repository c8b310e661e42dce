#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cstdint>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "averaging.h"
#include "dilation.h"
#include "literal_gapfill.h"
#include "board.h"
#include "run.h"
#include "switches.h"

namespace {

constexpr int E = empty_value;

// The zone map and the 2-byte grid belong to other phases: the gap filling
// must leave them as they were.
void fill_foreign_grids(Run& run) {
    for (int i = 0; i < run.nb_lig; ++i)
        for (int j = 0; j < run.nb_col; ++j)
            run.tab[i][j] = run.itab3[i][j] = static_cast<unsigned short>(i * 31 + j * 7 + 1);
}
bool foreign_grids_intact(const Run& run) {
    for (int i = 0; i < run.nb_lig; ++i)
        for (int j = 0; j < run.nb_col; ++j) {
            const auto v = static_cast<unsigned short>(i * 31 + j * 7 + 1);
            if (run.tab[i][j] != v || run.itab3[i][j] != v) return false;
        }
    return true;
}

// Runs the whole phases during a test with the wide pixel lists.
struct WideIndices {
    explicit WideIndices(bool on) { gapfill_force_wide_indices(on); }
    ~WideIndices() { gapfill_force_wide_indices(false); }
};

// ---------------------------------------------------------------------------
// Worked numbers: a small grid, one phase on it, and the value it must leave
// at one pixel.  Both the fast phase and the literal one are held to them.

enum class Phase { dilation, averaging };

struct Worked {
    const char* name;
    Phase phase;
    Grid grid;
    int i, j;
    int expected;
};

class GapfillWorked : public ::testing::TestWithParam<Worked> {};

TEST_P(GapfillWorked, ValueAtProbe) {
    const Worked& w = GetParam();
    for (const bool fast : {true, false}) {
        Board b(w.grid);
        if (w.phase == Phase::dilation) {
            fast ? dilation_phase(b.run) : literal::dilation_phase(b.run);
        } else {
            fast ? residual_averaging(b.run) : literal::residual_averaging(b.run);
        }
        EXPECT_EQ(b.run.itab[w.i][w.j], w.expected) << (fast ? "fast" : "literal");
    }
}

const Phase D = Phase::dilation;
const Phase A = Phase::averaging;

INSTANTIATE_TEST_SUITE_P(
    Gapfill, GapfillWorked,
    ::testing::Values(
        // Midpoint (ival2 + alt_prov + 1) / 2, truncated toward zero.
        Worked{"step_100_to_201_gives_151", D, {{100, E, 201}}, 0, 1, 151},
        Worked{"step_100_to_200_gives_150", D, {{100, E, 200}}, 0, 1, 150},
        Worked{"step_minus3_to_minus1_gives_minus1", D, {{-3, E, -1}}, 0, 1, -1},
        Worked{"step_minus5_to_minus2_gives_minus3", D, {{-5, E, -2}}, 0, 1, -3},
        // Grown 100 (from the right), 300 above, 200 below: the one below is
        // the last higher neighbour.
        Worked{"last_higher_side_neighbour_wins", D, {{300, 300}, {E, 100}, {200, 200}}, 1, 0, 150},
        // One contour value all round: nothing rises, the pixel stays empty.
        Worked{"plateau_is_not_stamped", D, {{7, 7, 7}, {7, E, 7}, {7, 7, 7}}, 1, 1, E},
        // The minimum starts at 9999999; the midpoint sum needs 64 bits.
        Worked{"growth_capped_at_9999999", D, {{INT_MAX, E}}, 0, 1, 1078741823},
        Worked{"midpoint_of_extremes", D, {{INT_MIN, E, INT_MAX}}, 0, 1, 0},
        // Grown 9999999 below 10000001: the midpoint is the empty marker
        // itself and is not stamped.
        Worked{"midpoint_equal_to_marker_not_stamped", D, {{10000001, E}}, 0, 1, E},
        // Mean (2 tot + ico) / (2 ico), truncated toward zero.
        Worked{"mean_100_101_gives_101", A, {{100, E, 101}}, 0, 1, 101},
        Worked{"mean_100_100_101_gives_100", A, {{0, 100, 0}, {100, E, 101}}, 1, 1, 100},
        Worked{"mean_99_102_gives_101", A, {{99, E, 102}}, 0, 1, 101},
        Worked{"mean_minus3_gives_minus2", A, {{-3, E}}, 0, 1, -2},
        Worked{"mean_minus100_minus101_gives_minus100", A, {{-100, E, -101}}, 0, 1, -100},
        Worked{"mean_minus2_minus3_gives_minus2", A, {{-2, E, -3}}, 0, 1, -2},
        Worked{"mean_of_two_int_min", A, {{INT_MIN, E, INT_MIN}}, 0, 1, INT_MIN + 1},
        // A mean equal to the empty marker leaves the pixel empty, and the
        // passes end.
        Worked{"mean_equal_to_marker_left_empty", A, {{10000001, E, 9999999}}, 0, 1, E},
        Worked{"mean_of_four_int_max", A, {{0, INT_MAX, 0}, {INT_MAX, E, INT_MAX}, {0, INT_MAX, 0}}, 1, 1, INT_MAX},
        // Diagonal neighbours never count (with them the mean would be 5).
        Worked{"averaging_ignores_diagonals", A, {{0, 10, 0}, {10, E, 10}, {0, 10, 0}}, 1, 1, 10},
        // Filled left of its right-hand neighbours in the same pass: the
        // value spreads rightwards at once.
        Worked{"averaging_spreads_right_in_one_pass", A, {{8, E, E, E, 2}}, 0, 3, 5}),
    [](const ::testing::TestParamInfo<Worked>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Console of the dilation phase.

struct ConsoleCase {
    const char* name;
    Grid grid;
    std::string console;
};

class GapfillConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(GapfillConsole, MessagesAndCounters) {
    const ConsoleCase& c = GetParam();
    Board b(c.grid);
    dilation_phase(b.run);
    EXPECT_EQ(b.con.str(), c.console);
    EXPECT_EQ(b.run.modif, 0);
    EXPECT_EQ(b.run.nb_pix_mod, 0);
}

const std::string header = "\n\n Tratamiento por dilatacion\n";
std::string iteration(int n) { return "\n\n Iteracion de Tremaloz numero  " + std::to_string(n) + " \n"; }

INSTANTIATE_TEST_SUITE_P(
    Gapfill, GapfillConsole,
    ::testing::Values(ConsoleCase{"full_grid_one_iteration", {{1, 2}, {3, 4}}, header + iteration(1)},
                      ConsoleCase{"no_altitude_one_iteration", {{E, E}, {E, E}}, header + iteration(1)},
                      ConsoleCase{"count_printed_before_next_header", {{100, E, 201}},
                                  header + iteration(1) + "\n numero de puntos interpolados = 1 " + iteration(2)}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Differential: the fast phases against the pass-by-pass ones.

// Compares, on one grid: two lone gonflette calls; the dilation phase with
// its console and counters; the averaging after it (and checks that tab and
// itab3 are untouched); and the averaging of the grid as it stands.
void compare_with_literal(const Grid& g, const std::string& what) {
    SCOPED_TRACE(what + ", " + std::to_string(g.size()) + " x " + std::to_string(g[0].size()));
    {
        Board fast(g), slow(g);
        for (int call = 1; call <= 2; ++call) {
            gonflette(fast.run);
            literal::gonflette(slow.run);
            ASSERT_EQ(first_difference(fast.itab(), slow.itab()), "") << "after gonflette call " << call;
            ASSERT_EQ(fast.run.modif, slow.run.modif);
            ASSERT_EQ(fast.run.nb_pix_mod, slow.run.nb_pix_mod);
        }
    }
    {
        Board fast(g), slow(g);
        fill_foreign_grids(fast.run);
        dilation_phase(fast.run);
        literal::dilation_phase(slow.run);
        ASSERT_EQ(fast.con.str(), slow.con.str());
        ASSERT_EQ(first_difference(fast.itab(), slow.itab()), "") << "after the dilation";
        ASSERT_EQ(fast.run.modif, slow.run.modif);
        ASSERT_EQ(fast.run.nb_pix_mod, slow.run.nb_pix_mod);
        residual_averaging(fast.run);
        literal::residual_averaging(slow.run);
        ASSERT_EQ(first_difference(fast.itab(), slow.itab()), "") << "after dilation and averaging";
        ASSERT_EQ(fast.run.nb_pix_mod, slow.run.nb_pix_mod);
        ASSERT_TRUE(foreign_grids_intact(fast.run)) << "tab or itab3 written";
    }
    {
        Board fast(g), slow(g);
        residual_averaging(fast.run);
        literal::residual_averaging(slow.run);
        ASSERT_EQ(first_difference(fast.itab(), slow.itab()), "") << "after the averaging alone";
        ASSERT_EQ(fast.run.nb_pix_mod, slow.run.nb_pix_mod);
    }
}

// A random grid: altitudes from a narrow range (many ties), a wide one,
// mixed with extremes, or close around the empty marker (midpoints and means
// that equal it); empty pixels scattered at a random density and in a few
// random rectangles.
Grid random_grid(std::mt19937_64& rng, int lines, int cols, int style, double density, int rectangles) {
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    static const int extremes[] = {INT_MIN, INT_MAX, -10000000, 9999998, 9999999, 10000001, 0};
    std::bernoulli_distribution empty(density);
    Grid g(lines, std::vector<int>(cols));
    for (auto& line : g) {
        for (int& v : line) {
            if (style == 0) {
                v = pick(-3, 3);
            } else if (style == 3) {
                v = empty_value + (pick(0, 1) ? pick(1, 3) : -pick(1, 3));
            } else if (style == 1 || pick(0, 3) > 0) {
                v = pick(-1000, 1000);
            } else {
                v = extremes[pick(0, 6)];
            }
            if (empty(rng)) v = E;
        }
    }
    for (int r = rectangles; r > 0; --r) {
        const int i0 = pick(0, lines - 1), j0 = pick(0, cols - 1);
        const int i1 = pick(i0, lines - 1), j1 = pick(j0, cols - 1);
        for (int i = i0; i <= i1; ++i)
            for (int j = j0; j <= j1; ++j) g[i][j] = E;
    }
    return g;
}

Grid random_grid(std::mt19937_64& rng, int lines, int cols) {
    static const double densities[] = {0.0, 0.1, 0.3, 0.6, 0.85, 0.95, 1.0};
    const int style = std::uniform_int_distribution<int>(0, 3)(rng);
    const double density = densities[std::uniform_int_distribution<int>(0, 6)(rng)];
    return random_grid(rng, lines, cols, style, density, std::uniform_int_distribution<int>(0, 3)(rng));
}

TEST(GapfillDifferential, RandomGrids) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        std::mt19937_64 rng(seed);
        const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        int lines = pick(1, 20), cols = pick(1, 20);
        switch (seed % 10) {
            case 0: lines = 1; break;                       // single line
            case 1: cols = 1; break;                        // single column
            case 2: lines = pick(30, 48), cols = pick(30, 48); break;
            default: break;
        }
        const Grid g = random_grid(rng, lines, cols);
        const WideIndices wide(seed % 3 == 0);
        compare_with_literal(g, "seed " + std::to_string(seed) + (seed % 3 == 0 ? " (wide indices)" : ""));
        if (HasFatalFailure()) return;
    }
}

// Grids large enough for the sweeps that run on several threads, with
// more lines than one of their blocks, at one, four and eight threads: one with
// most pixels filled, one with a few scattered altitudes, whose growth
// fronts are wide enough to be shared among threads for several passes, and
// two of many empty areas; at eight threads fronts are shared among fewer
// threads than the team has.
TEST(GapfillDifferential, LargeGridAtOneFourAndEightThreads) {
    std::mt19937_64 rng(7);
    // The last ones hold many separate empty areas (rectangles, some
    // overlapping), which the averaging takes one by one on several threads.
    const Grid grids[] = {random_grid(rng, 300, 240, 1, 0.6, 3), random_grid(rng, 300, 240, 1, 0.985, 1),
                          random_grid(rng, 300, 240, 0, 0.0, 60), random_grid(rng, 300, 240, 2, 0.01, 200)};
    const int threads = omp_get_max_threads();
    // Fronts shared from 1024 pixels on, one thread per 256 of them.
    const DilationSharing sharing = dilation_sharing();
    dilation_set_sharing({sharing.large_area, 1024, 256});
    for (const Grid& g : grids) {
        for (const bool wide_on : {false, true}) {  // 32-bit and 64-bit pixel keys
            const WideIndices wide(wide_on);
            for (const int n : {1, 4, 8}) {
                omp_set_num_threads(n);
                compare_with_literal(g, "seed 7, " + std::to_string(n) + " thread(s)" +
                                            (wide_on ? " (wide indices)" : ""));
                if (HasFatalFailure()) break;
            }
        }
    }
    dilation_set_sharing(sharing);
    omp_set_num_threads(threads);
}

// The areas grown one by one on threads of their own, together on every
// thread (every area large, its first front wide enough), or some of each
// (the areas whose first front has 6 pixels or more together, the thinner
// ones alone), at several thread counts, on grids of many empty areas:
// scattered empty pixels, rectangles, both.
TEST(GapfillDifferential, AreasOnThreadsAtSeveralThreadCounts) {
    const int threads = omp_get_max_threads();
    struct Way {
        const char* name;
        std::size_t large_area, parallel_front;
    };
    const DilationSharing sharing = dilation_sharing();
    for (const Way way : {Way{"areas alone", std::size_t{1} << 40, sharing.parallel_front},
                          Way{"areas together", 0, 0}, Way{"wide fronts together, thin ones alone", 0, 6}}) {
        dilation_set_sharing({way.large_area, way.parallel_front, sharing.front_share});
        for (std::uint64_t seed = 1; seed <= 150; ++seed) {
            std::mt19937_64 rng(1000 + seed);
            const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
            static const double densities[] = {0.3, 0.45, 0.6, 0.75};
            const Grid g = random_grid(rng, pick(1, 40), pick(1, 40), pick(0, 3), densities[pick(0, 3)], pick(0, 8));
            for (const int n : {1, 3, 8}) {
                omp_set_num_threads(n);
                compare_with_literal(g, std::string(way.name) + ", seed " + std::to_string(1000 + seed) + ", " +
                                            std::to_string(n) + " threads");
                if (HasFatalFailure()) break;
            }
            if (HasFatalFailure()) break;
        }
        if (HasFatalFailure()) break;
    }
    dilation_set_sharing(sharing);
    omp_set_num_threads(threads);
}

TEST(GapfillDifferential, SpecialGrids) {
    const std::vector<std::pair<const char*, Grid>> grids = {
        {"1x1 empty", {{E}}},
        {"1x1 filled", {{5}}},
        {"no altitude", Grid(5, std::vector<int>(6, E))},
        {"full", {{1, 2, 3}, {4, 5, 6}}},
        {"line, altitude at the left end", {{9, E, E, E, E, E, E}}},
        {"line, altitude at the right end", {{E, E, E, E, E, E, 9}}},
        {"column, altitude at the bottom", {{E}, {E}, {E}, {E}, {-4}}},
        {"corner only", {{E, E, E, E}, {E, E, E, E}, {E, E, E, 3}}},
        {"ring of one value", {{4, 4, 4, 4}, {4, E, E, 4}, {4, E, E, 4}, {4, 4, 4, 4}}},
    };
    for (const bool wide_on : {false, true}) {
        const WideIndices wide(wide_on);
        for (const auto& [name, g] : grids) {
            compare_with_literal(g, std::string(name) + (wide_on ? " (wide indices)" : ""));
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
