// One whole run of the built program on a small hill, against the same run
// made of the plain step-by-step phases of tests/literal and the encodings
// written out below: the three rasters, their descriptors, the source map
// and the phases' messages.  Every phase leaves its mark on the result.
//
// The hill: a summit enclosed by the 300 contour alone (left to the gap
// filling), wide band zones 100-200 and 200-300 whose pixels lie at clearly
// different distances from their two contours, the 100 contour open at the
// top edge (line 0 of a band zone is never labelled) and an edge area
// beyond it all around; smoothing size 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "e2e_util.h"
#include "literal_bands.h"
#include "literal_gapfill.h"
#include "literal_smoothing.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

// '.' empty, '1' 100, '2' 200, '3' 300.
const char* const kHill[] = {
    "........1...............1.....",  //
    "......11.................1....",  //
    ".....1........22222222....1...",  //
    "....1.......22........2...1...",  //
    "...1.......2...........2...1..",  //
    "...1......2............2...1..",  //
    "..1......2......33333...2..1..",  //
    "..1......2.....3.....3..2..1..",  //
    "..1.....2......3.....3..2..1..",  //
    "..1......2.....3.....3..2..1..",  //
    "..1......2......33333...2..1..",  //
    "...1......2............2...1..",  //
    "...1.......2...........2...1..",  //
    "....1.......22........2...1...",  //
    ".....1........22222222....1...",  //
    "......11.................1....",  //
    "........11..............1.....",  //
    "..........111..........1......",  //
    ".............1111111111.......",  //
    "..............................",
};
constexpr int kLines = 20, kCols = 30, kPixel = 25, kMaille = 3;
constexpr int kLower = 100, kUpper = 300, kInterval = 100;

Grid hill() {
    Grid g(kLines, std::vector<int>(kCols));
    for (int i = 0; i < kLines; ++i)
        for (int j = 0; j < kCols; ++j) {
            const char c = kHill[i][j];
            g[i][j] = c == '.' ? empty_value : 100 * (c - '0');
        }
    return g;
}

// The faults the chain below can be given, to show that the fixture sees
// each of them.
enum class Fault { none, averaging_first, no_smoothing, swapped_contours };

// Nearest distance from (i, j) to a pixel of the input holding v.
double nearest(const Grid& input, int i, int j, int v) {
    double best = 99999.0;
    for (int a = 0; a < kLines; ++a)
        for (int b = 0; b < kCols; ++b)
            if (input[a][b] == v) best = std::min(best, std::sqrt(double((a - i) * (a - i) + (b - j) * (b - j))));
    return best;
}

struct Chain {
    Grid grid;            // itab1 after the smoothing
    Grid source;          // which phase gave each pixel its altitude
    std::string console;  // what the phases print
};

// The run's phases in the driver's order, each one the literal version.
Chain literal_run(Fault fault) {
    const Grid input = hill();
    Board b(input);
    Run& run = b.run;
    EXPECT_TRUE(set_band_table(run, kLower, kUpper, kInterval));
    literal::plages(run, run.nbplage);
    const Grid zones = [&] {
        Grid z(kLines, std::vector<int>(kCols));
        for (int i = 0; i < kLines; ++i)
            for (int j = 0; j < kCols; ++j) z[i][j] = run.tab[i][j];
        return z;
    }();
    // The labelling marked its zones in itab: the input is read again.
    for (int i = 0; i < kLines; ++i)
        for (int j = 0; j < kCols; ++j) run.itab[i][j] = input[i][j];
    // Source classes: 1 contour, 2 interpolated, 3 dilation, 4 averaging,
    // 0 still empty; a pixel keeps the class of the phase that filled it.
    Grid source(kLines, std::vector<int>(kCols, 0));
    auto mark = [&](int code) {
        for (int i = 0; i < kLines; ++i)
            for (int j = 0; j < kCols; ++j)
                if (source[i][j] == 0 && run.itab[i][j] != empty_value) source[i][j] = code;
    };
    mark(1);
    literal::interpolate_bands(run);
    if (fault == Fault::swapped_contours) {
        for (int i = 0; i < kLines; ++i)
            for (int j = 0; j < kCols; ++j) {
                const int k = zones[i][j];
                if (k == 0) continue;
                const double up = nearest(input, i, j, run.mat[k]);
                const double low = nearest(input, i, j, run.mit[k]);
                run.itab[i][j] = (int)((long double)run.interval / (long double)(low + up) * (long double)up +
                                       (long double)run.mit[k]);
            }
    }
    mark(2);
    if (fault == Fault::averaging_first) {
        literal::residual_averaging(run);
        mark(4);
        literal::dilation_phase(run);
        mark(3);
    } else {
        literal::dilation_phase(run);
        mark(3);
        literal::residual_averaging(run);
        mark(4);
    }
    for (int i = 0; i < kLines; ++i)
        for (int j = 0; j < kCols; ++j) run.itab1[i][j] = run.itab[i][j];
    if (fault != Fault::no_smoothing) literal::smoothing_phase(run, kMaille);
    return {b.result(), source, b.con.str()};
}

// The encodings, the plain way: the range widened from 1000000 and
// -1000000, the stretch in double precision, the tenth through the double
// nearest 0.1 in extended precision, the bytes little-endian.
struct Encoded {
    std::string m1, m2, m4;
    int lo = 1000000, hi = -1000000;
};

Encoded encode(const Grid& g) {
    Encoded e;
    for (const auto& row : g)
        for (int z : row) {
            if (z < e.lo) e.lo = z;
            if (z > e.hi) e.hi = z;
        }
    std::vector<std::int32_t> flat;
    for (const auto& row : g)
        for (int z : row) {
            flat.push_back(z);
            const double s = 255.0 * ((double)z - (double)e.lo) / ((double)e.hi - (double)e.lo) + 0.5;
            e.m1.push_back(static_cast<char>((int)s));
            const int tenth = (int)((long double)z * (long double)0.1);
            e.m2.push_back(static_cast<char>(tenth & 0xFF));
            e.m2.push_back(static_cast<char>((tenth >> 8) & 0xFF));
        }
    e.m4 = e2e::raster_bytes(flat);
    return e;
}

std::string descriptor(int bytes, int lo, int hi) {
    return std::to_string(kLines) + "\n" + std::to_string(kCols) + "\n" + std::to_string(bytes) + "\n" +
           std::to_string(lo) + "\n" + std::to_string(hi) + "\n" + std::to_string(kPixel) + "\n";
}

// The run, by the dialogue or by the command line (-of raw, the same six
// files), with the environment of the case: without the refined switch
// (TALVERON_REFINED unset or any value but 1, and the command line without
// --refined, whatever the environment says) every byte is the literal one.
struct WholeRunCase {
    const char* name;
    bool command_line;
    std::vector<std::string> env;
};

void PrintTo(const WholeRunCase& c, std::ostream* os) { *os << c.name; }

class WholeRunFile : public ::testing::TestWithParam<WholeRunCase> {};

// The hill as the dialogue's input in ROOT/demo; returns that folder.
fs::path write_hill(const fs::path& root) {
    const fs::path dir = root / "demo";
    std::vector<std::int32_t> cells;
    for (const auto& row : hill()) cells.insert(cells.end(), row.begin(), row.end());
    e2e::write_file(dir / "colina_c4.raw", e2e::raster_bytes(cells));
    e2e::write_file(dir / "colina_c4.txt", descriptor(4, kLower, kUpper));
    return dir;
}

TEST_P(WholeRunFile, HillEqualsTheLiteralPhasesChained) {
    const WholeRunCase& c = GetParam();
    const Chain want = literal_run(Fault::none);
    const Encoded enc = encode(want.grid);
    ASSERT_LT(enc.lo, enc.hi);

    e2e::ScratchDir root;
    const fs::path dir = write_hill(root.path());
    std::vector<std::string> env = c.env;
    env.push_back("TALVERON_IMAGES=" + root.path().string());
    const auto r = c.command_line
                       ? e2e::run_command({TALVERON_BINARY, "-q", "-of", "raw", "--lowest", "100", "--highest", "300",
                                           "--interval", "100", "--smoothing", "3", (dir / "colina_c4.raw").string(),
                                           (dir / "colina").string()},
                                          "", env)
                       : e2e::run_command({TALVERON_BINARY}, "demo colina 0 100 300 100 3", env);
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(e2e::read_file(dir / "colina_m4.raw"), enc.m4);
    EXPECT_EQ(e2e::read_file(dir / "colina_m2.raw"), enc.m2);
    EXPECT_EQ(e2e::read_file(dir / "colina_m1.raw"), enc.m1);
    EXPECT_EQ(e2e::read_file(dir / "colina_m4.txt"), descriptor(4, enc.lo, enc.hi));
    EXPECT_EQ(e2e::read_file(dir / "colina_m2.txt"), descriptor(2, enc.lo / 10, enc.hi / 10));
    EXPECT_EQ(e2e::read_file(dir / "colina_m1.txt"), descriptor(1, 0, 255));
    if (c.command_line) return;  // no source map or console text asked
    std::string source;
    for (const auto& row : want.source)
        for (int code : row) source.push_back(static_cast<char>(code));
    EXPECT_EQ(e2e::read_file(dir / "colina_source.raw"), source);

    // Between the reading and the output the program prints what the
    // phases print.
    const std::string from = "\n\n Lectura \n", to = "\n\n Guardando el archivo\n";
    const auto a = r.out.find(from), z = r.out.find(to);
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(z, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(a + from.size(), z - a - from.size()), want.console);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WholeRunFile,
    ::testing::Values(WholeRunCase{"dialogue", false, {}},
                      WholeRunCase{"dialogue_refined_0", false, {"TALVERON_REFINED=0"}},
                      WholeRunCase{"dialogue_refined_empty", false, {"TALVERON_REFINED="}},
                      WholeRunCase{"dialogue_refined_yes", false, {"TALVERON_REFINED=yes"}},
                      WholeRunCase{"command_line", true, {}},
                      WholeRunCase{"command_line_ignores_the_variable", true, {"TALVERON_REFINED=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The switch is what changes the result: with TALVERON_REFINED=1 the same
// run differs from the literal one (so the cases above would see a switch
// that leaked).
TEST(WholeRun, TheRefinedSwitchChangesTheHill) {
    const Encoded enc = encode(literal_run(Fault::none).grid);
    e2e::ScratchDir root;
    const fs::path dir = write_hill(root.path());
    const auto r = e2e::run_command({TALVERON_BINARY}, "demo colina 0 100 300 100 3",
                                    {"TALVERON_IMAGES=" + root.path().string(), "TALVERON_REFINED=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(e2e::read_file(dir / "colina_m4.raw"), enc.m4);
    const auto cli = e2e::run_command({TALVERON_BINARY, "-q", "--refined", "-of", "raw", "--lowest", "100", "--highest",
                                       "300", "--interval", "100", "--smoothing", "3", (dir / "colina_c4.raw").string(),
                                       (dir / "cli").string()},
                                      "", {});
    ASSERT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(e2e::read_file(dir / "cli_m4.raw"), e2e::read_file(dir / "colina_m4.raw"));
}

// The hill gets altitudes from every phase, and each of these faults
// changes the literal result, so the run above catches it: the gap filling
// in the wrong order, no smoothing, the band's two contours taken the wrong
// way round.
TEST(WholeRun, HillShowsEachFault) {
    const Chain chain = literal_run(Fault::none);
    int classes[5] = {};
    for (const auto& row : chain.source)
        for (int c : row) ++classes[c];
    EXPECT_EQ(classes[0], 0);
    for (int c = 1; c <= 4; ++c) EXPECT_GE(classes[c], 10) << "source class " << c;

    const Grid& good = chain.grid;
    for (Fault f : {Fault::averaging_first, Fault::no_smoothing, Fault::swapped_contours}) {
        const Grid bad = literal_run(f).grid;
        int differing = 0;
        for (int i = 0; i < kLines; ++i)
            for (int j = 0; j < kCols; ++j) differing += bad[i][j] != good[i][j];
        EXPECT_GE(differing, 10) << "fault " << static_cast<int>(f);
    }
}

}  // namespace
