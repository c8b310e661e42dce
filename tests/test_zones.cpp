// Band zone labelling: hand-made cases, a zone too jagged for a fixed seed
// stack, and the fast labelling against the literal scan and fill on random
// contour rasters.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "literal_bands.h"
#include "run.h"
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

}  // namespace
