// Band zone labelling: hand-made cases, a zone too jagged for a fixed seed
// stack, and the fast labelling against the literal scan and fill on random
// contour rasters.
#include <gtest/gtest.h>
#include <omp.h>

#include <sstream>
#include <string>
#include <vector>

#include "literal_bands.h"
#include "pixel_index.h"
#include "run.h"
#include "switches.h"
#include "zones.h"

namespace {

using Labeller = void (*)(Run&, int);

// Grid and band table of a test run, itab filled line by line from cells.
void load(Run& run, std::ostringstream& con, int lines, int cols, const std::vector<int>& cells, int lower,
          int upper, int interval) {
    run.out = &con;
    ASSERT_TRUE(make_grids(run, lines, cols));
    ASSERT_TRUE(set_band_table(run, lower, upper, interval));
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j) run.itab[i][j] = cells[static_cast<std::size_t>(i) * cols + j];
}

struct Labelled {
    std::vector<int> tab;
    std::vector<int> itab;
};

Labelled label(Labeller labeller, int lines, int cols, const std::vector<int>& cells, int lower, int upper,
               int interval) {
    Run run;
    std::ostringstream con;
    load(run, con, lines, cols, cells, lower, upper, interval);
    labeller(run, run.nbplage);
    Labelled out;
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j) {
            out.tab.push_back(run.tab[i][j]);
            out.itab.push_back(run.itab[i][j]);
        }
    EXPECT_EQ(con.str(), "") << "the labelling prints nothing";
    return out;
}

// Hand-made rasters with the table 100 .. 120 by 10 (band 1 is 100-110,
// band 2 is 110-120): '.' empty, 'a' 100, 'b' 110, 'c' 120, 'x' 105.
// Expected zone map: one digit per pixel.
struct ZoneCase {
    const char* name;
    std::vector<std::string> raster;
    std::vector<std::string> zones;
};

int cell_of(char ch) {
    switch (ch) {
        case 'a': return 100;
        case 'b': return 110;
        case 'c': return 120;
        case 'x': return 105;
        default: return empty_value;
    }
}

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class ZonesCase : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ZonesCase, FastAndLiteralGiveTheZoneMap) {
    const ZoneCase& c = GetParam();
    const int lines = static_cast<int>(c.raster.size());
    const int cols = static_cast<int>(c.raster[0].size());
    std::vector<int> cells;
    for (const auto& line : c.raster)
        for (char ch : line) cells.push_back(cell_of(ch));
    const Labeller labellers[] = {plages, literal::plages};
    for (Labeller labeller : labellers) {
        const bool fast = labeller == plages;
        const Labelled got = label(labeller, lines, cols, cells, 100, 120, 10);
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) {
                const std::size_t p = static_cast<std::size_t>(i) * cols + j;
                const int zone = c.zones[i][j] - '0';
                ASSERT_EQ(got.tab[p], zone) << (fast ? "fast" : "literal") << " tab at " << i << "," << j;
                ASSERT_EQ(got.itab[p], zone != 0 ? zone : cells[p]) << (fast ? "fast" : "literal") << " itab at "
                                                                    << i << "," << j;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZonesCase,
    ::testing::Values(
        ZoneCase{"run_between_100_and_110", {"......", "a...b.", "aaaabb"}, {"000000", "011100", "000000"}},
        ZoneCase{"same_value_both_sides", {"aaaaa", "a...a", "aaaaa"}, {"00000", "00000", "00000"}},
        ZoneCase{"values_not_consecutive", {"aaaaa", "a...c", "aaaaa"}, {"00000", "00000", "00000"}},
        ZoneCase{"value_off_the_grid", {"aaaaa", "a...x", "aaaaa"}, {"00000", "00000", "00000"}},
        // The stretch of line 1 reaches the last column and starts nothing;
        // the start on line 2 fills it up to the last column.
        ZoneCase{"filled_to_last_column", {"aaaaa", "a....", "a..b.", "aaaaa"},
                 {"00000", "01111", "01101", "00000"}},
        // The zone reaches column 0: column 0 stays unlabelled.
        ZoneCase{"zone_reaches_column_0", {"aaaaa", "....b", "a...b", "aaaaa"},
                 {"00000", "01110", "01110", "00000"}},
        ZoneCase{"contour_in_column_1", {"aaaaaa", ".a..b.", "aaaaaa"}, {"000000", "001100", "000000"}},
        ZoneCase{"zone_reaches_last_line", {"aaaaa", "a..ba", "a...a"}, {"00000", "01100", "01110"}},
        // Inside the 110 ring both bounds are 110; outside the 100 ring one
        // side has no contour.
        ZoneCase{"nested_rings",
                 {".........", ".aaaaaaa.", ".a.....a.", ".a.bbb.a.", ".a.b.b.a.", ".a.bbb.a.", ".a.....a.",
                  ".aaaaaaa.", "........."},
                 {"000000000", "000000000", "001111100", "001000100", "001000100", "001000100", "001111100",
                  "000000000", "000000000"}},
        // (2,2) touches the zone of (1,1) only at a corner.
        ZoneCase{"diagonal_contact", {"aaaaaa", "a.bccc", "cb.bcc", "cccccc"},
                 {"000000", "010000", "000000", "000000"}},
        // The gap in the 110 line joins both bands' areas; the first start
        // (line 1, band 2) labels all of it.
        ZoneCase{"broken_contour_first_start_decides", {"cccccc", "b....c", "bbb.bb", "a....b", "aaaaaa"},
                 {"000000", "022220", "000200", "022220", "000000"}},
        ZoneCase{"two_zones_same_band", {"aaaaaaa", "a.ba.ba", "aaaaaaa"}, {"0000000", "0100100", "0000000"}},
        ZoneCase{"one_line", {"a..b"}, {"0000"}},
        ZoneCase{"two_columns", {"ab", "ab", "ab"}, {"00", "00", "00"}}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.name); });

// A comb: one bar along line 1 and 10 000 teeth hanging from it.  The
// literal fill has more than 9999 seeds pending at once here; every pixel of
// the comb must still be labelled.
TEST(Zones, CombBeyondAnyFixedSeedStack) {
    const int teeth = 10000;
    const int lines = 6;
    const int cols = 2 * teeth + 2;
    std::vector<int> cells(static_cast<std::size_t>(lines) * cols, 100);
    auto at = [&](int i, int j) -> int& { return cells[static_cast<std::size_t>(i) * cols + j]; };
    for (int j = 1; j < cols - 1; ++j) at(1, j) = empty_value;
    at(1, cols - 1) = 110;
    for (int t = 0; t < teeth; ++t)
        for (int i = 2; i < lines - 1; ++i) at(i, 1 + 2 * t) = empty_value;
    const Labelled fast = label(plages, lines, cols, cells, 100, 120, 10);
    const Labelled slow = label(literal::plages, lines, cols, cells, 100, 120, 10);
    for (std::size_t p = 0; p < cells.size(); ++p) {
        ASSERT_EQ(fast.tab[p], cells[p] == empty_value ? 1 : 0) << "pixel " << p;
        ASSERT_EQ(slow.tab[p], fast.tab[p]) << "pixel " << p;
    }
}

// The fast labelling against the literal one on random contour rasters.
TEST(ZonesDifferential, RandomRastersMatchTheLiteralLabelling) {
    for (std::uint64_t seed = 1; seed <= 600; ++seed) {
        const literal::BandRaster r = literal::random_band_raster(seed, 1, 40);
        const Labelled fast = label(plages, r.lines, r.cols, r.cells, r.lower, r.upper, r.interval);
        const Labelled slow = label(literal::plages, r.lines, r.cols, r.cells, r.lower, r.upper, r.interval);
        ASSERT_EQ(fast.tab, slow.tab) << "seed " << seed << ", " << r.lines << " x " << r.cols;
        ASSERT_EQ(fast.itab, slow.itab) << "seed " << seed << ", " << r.lines << " x " << r.cols;
    }
}

// After the labelling, literal or fast, removing the markers gives back the
// input raster (what a second read of the file gives).
TEST(ZonesDifferential, UnmarkingGivesBackTheInput) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const literal::BandRaster r = literal::random_band_raster(seed, 1, 40);
        for (const Labeller labeller : {Labeller{literal::plages}, Labeller{plages}}) {
            ::Run run;
            std::ostringstream con;
            load(run, con, r.lines, r.cols, r.cells, r.lower, r.upper, r.interval);
            labeller(run, run.nbplage);
            unmark_zones(run);
            for (int i = 0; i < r.lines; ++i)
                for (int j = 0; j < r.cols; ++j)
                    ASSERT_EQ(run.itab[i][j], r.cells[static_cast<std::size_t>(i) * r.cols + j])
                        << "seed " << seed << ", pixel " << i << "," << j;
        }
    }
}

// Rasters large enough for the labelling to run on several threads, cut
// into strips of lines that are joined afterwards: at one and at several
// threads the result is the literal one, with 32-bit stretch numbers and
// (at 5 threads) with the 64-bit ones of the largest grids.
struct ThreadCountGuard {
    int saved = omp_get_max_threads();
    ~ThreadCountGuard() {
        omp_set_num_threads(saved);
        gapfill_force_wide_indices(false);
    }
};

void expect_literal_at_any_thread_count(int lines, int cols, const std::vector<int>& cells, int lower, int upper,
                                        int interval, const std::string& what) {
    const ThreadCountGuard guard;
    const Labelled slow = label(literal::plages, lines, cols, cells, lower, upper, interval);
    for (const int threads : {1, 2, 5}) {
        omp_set_num_threads(threads);
        gapfill_force_wide_indices(threads == 5);
        const Labelled fast = label(plages, lines, cols, cells, lower, upper, interval);
        ASSERT_EQ(fast.tab, slow.tab) << what << ", " << lines << " x " << cols << ", " << threads << " threads";
        ASSERT_EQ(fast.itab, slow.itab) << what << ", " << lines << " x " << cols << ", " << threads << " threads";
    }
}

TEST(ZonesDifferential, LargerRastersAnyThreadCount) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        const literal::BandRaster r = literal::random_band_raster(seed, 128, 200);
        ASSERT_GE(static_cast<std::int64_t>(r.lines) * r.cols, parallel_cells);
        expect_literal_at_any_thread_count(r.lines, r.cols, r.cells, r.lower, r.upper, r.interval,
                                           "seed " + std::to_string(seed));
    }
}

// A serpentine crossing every strip border many times, seen first on line 1
// but started only on the last line (a 110 in its right wall), beside a
// column of small zones started on their own lines.
TEST(ZonesDifferential, SerpentineStartedOnItsLastLine) {
    const int lines = 200;
    const int cols = 163;
    std::vector<int> cells(static_cast<std::size_t>(lines) * cols, empty_value);
    auto at = [&](int i, int j) -> int& { return cells[static_cast<std::size_t>(i) * cols + j]; };
    for (int i = 0; i < lines; ++i) at(i, 0) = at(i, cols - 1) = at(i, 150) = 100;
    for (int j = 0; j < cols; ++j) at(0, j) = at(lines - 1, j) = 100;
    // Walls at columns 3, 6, .. 147, open at the bottom and the top in turn.
    for (int w = 3, k = 0; w < 150; w += 3, ++k)
        for (int i = (k % 2 == 0 ? 1 : 3); i < (k % 2 == 0 ? lines - 3 : lines - 1); ++i) at(i, w) = 100;
    at(lines - 2, 150) = 110;
    // Right of column 150: one-line zones between 100 and 110 every other line.
    for (int i = 1; i < lines - 1; i += 2) {
        for (int j = 151; j < cols - 1; ++j) at(i + 1, j) = 100;
        at(i, cols - 1) = i % 4 == 1 ? 110 : 100;
    }
    expect_literal_at_any_thread_count(lines, cols, cells, 100, 120, 10, "serpentine");
    const Labelled fast = label(plages, lines, cols, cells, 100, 120, 10);
    for (int i = 1; i < lines - 1; ++i)
        for (int j = 1; j < 150; ++j) {
            const std::size_t p = static_cast<std::size_t>(i) * cols + j;
            ASSERT_EQ(fast.tab[p], cells[p] == empty_value ? 1 : 0) << "pixel " << i << "," << j;
        }
}

}  // namespace
