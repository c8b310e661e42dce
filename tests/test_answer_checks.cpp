// The answers held against the contours read: the levels present, the
// answers that would fit them, and the warnings when the answers leave the
// contours without a band.  The run goes on as answered, on stderr only.
#include <gtest/gtest.h>

#include <omp.h>

#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tools/synth_terrain.h"
#include "board.h"
#include "e2e_util.h"
#include "levels.h"
#include "run.h"

namespace {

using e2e::lines_of;

constexpr int E = empty_value;

struct AnswerCase {
    const char* name;
    std::vector<int> pixels;  // one line of the raster
    int lower, upper, interval;
    std::string levels_line;
    std::vector<std::string> warnings;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const std::string kNoBandOf = " give no band whose two contours are both in the raster: no band zone can be "
                              "labelled, and the gap filling alone will fill every empty pixel";

const AnswerCase kAnswerCases[] = {
    {"answers_that_fit", {100, E, 110, E, 120, 120}, 100, 120, 10,
     "the contours hold 3 levels from 100 to 120; answers 100, 120 and 10 would fit them", {}},
    // 30 and 60 apart: the interval suggested is their divisor 30.
    {"interval_is_the_common_divisor", {190, E, 100, 130, E}, 100, 190, 30,
     "the contours hold 3 levels from 100 to 190; answers 100, 190 and 30 would fit them", {}},
    {"negative_altitudes", {-30, E, -10, -20}, -30, -10, 10,
     "the contours hold 3 levels from -30 to -10; answers -30, -10 and 10 would fit them", {}},
    // The README's scripted answers on contours every 100 from 600 up.
    {"band_table_beside_the_contours", {600, 700, 800, 900, 1000, 1000, 1100, E, 1200}, 100, 900, 50,
     "the contours hold 7 levels from 600 to 1200; answers 600, 1200 and 100 would fit them",
     {"the answers 100, 900 and 50" + kNoBandOf,
      "4 contour pixels hold 3 values not on the band table of the answers 100, 900 and 50 (for example 1000 "
      "and 1100): those lines bound no band"}},
    // Every value on the table, none of them consecutive on it.
    {"interval_half_the_contours", {100, E, 200, E, 300}, 100, 300, 50,
     "the contours hold 3 levels from 100 to 300; answers 100, 300 and 100 would fit them",
     {"the answers 100, 300 and 50" + kNoBandOf}},
    {"one_value_off_the_table", {100, E, 110, E, 115}, 100, 110, 10,
     "the contours hold 3 levels from 100 to 115; answers 100, 115 and 5 would fit them",
     {"1 contour pixel holds 1 value not on the band table of the answers 100, 110 and 10 (115): those lines "
      "bound no band"}},
    // Part of the contours on the table is enough for the first warning to
    // stay silent.
    {"contours_beyond_the_highest_answer", {100, E, 110, E, 120, 130}, 100, 110, 10,
     "the contours hold 4 levels from 100 to 130; answers 100, 130 and 10 would fit them",
     {"2 contour pixels hold 2 values not on the band table of the answers 100, 110 and 10 (for example 120 and "
      "130): those lines bound no band"}},
    {"lowest_above_highest", {100, E, 110, E, 120}, 120, 100, 10,
     "the contours hold 3 levels from 100 to 120; answers 100, 120 and 10 would fit them",
     {"the lowest contour altitude answered, 120, is above the highest, 100: no band can be labelled"}},
    // Equal answers make no band (and no table to hold the contours
    // against), but the lowest is not above the highest.
    {"lowest_equal_to_highest", {100, E, 110}, 100, 100, 10,
     "the contours hold 2 levels from 100 to 110; answers 100, 110 and 10 would fit them",
     {"the answers 100, 100 and 10" + kNoBandOf}},
    // The highest answer is the top of the last band, not the start of one:
    // its contours and those one interval above bound no band.
    {"highest_answer_and_the_level_above_it", {100, E, 110}, 90, 100, 10,
     "the contours hold 2 levels from 100 to 110; answers 100, 110 and 10 would fit them",
     {"the answers 90, 100 and 10" + kNoBandOf,
      "1 contour pixel holds 1 value not on the band table of the answers 90, 100 and 10 (110): those lines "
      "bound no band"}},
    {"negative_interval", {100, E, 110, E, 120}, 100, 120, -10,
     "the contours hold 3 levels from 100 to 120; answers 100, 120 and 10 would fit them",
     {"the contour interval answered, -10, is negative: the bands run upward from the lowest altitude, so no "
      "band can be labelled"}},
    // Downward answers give two bands on the table, neither labelled.
    {"downward_answers", {100, E, 110, E, 120}, 120, 100, -10,
     "the contours hold 3 levels from 100 to 120; answers 100, 120 and 10 would fit them",
     {"the lowest contour altitude answered, 120, is above the highest, 100: no band can be labelled",
      "the contour interval answered, -10, is negative: the bands run upward from the lowest altitude, so no "
      "band can be labelled"}},
    {"interval_wider_than_the_answers", {100, E, 110, E, 120}, 100, 120, 5000,
     "the contours hold 3 levels from 100 to 120; answers 100, 120 and 10 would fit them",
     {"the answers 100, 120 and 5000" + kNoBandOf}},
    {"one_level", {100, E, 100}, 100, 110, 10, "the contours hold 1 level, 100; a band needs contours of two levels",
     {"the answers 100, 110 and 10" + kNoBandOf}},
    {"no_contour", {E, E, E}, 100, 110, 10, "",
     {"the input raster holds no contour pixel: every pixel of the results stays empty (10000000)"}},
    // Differences beyond 32 bits: the suggestion and the table positions are
    // formed in 64.
    {"far_apart_levels", {-2000000000, E, 2000000000}, -2000000000, 2000000000, 2000000000,
     "the contours hold 2 levels from -2000000000 to 2000000000; answers -2000000000, 2000000000 and 4000000000 "
     "would fit them",
     {"the answers -2000000000, 2000000000 and 2000000000" + kNoBandOf}},
};

class AnswerChecks : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerChecks, LevelsLineAndWarnings) {
    const AnswerCase& c = GetParam();
    Board b({c.pixels});
    ASSERT_TRUE(set_band_table(b.run, c.lower, c.upper, c.interval));
    const AnswerCheck check = check_answers(contour_levels(b.run), b.run);
    EXPECT_EQ(check.levels_line, c.levels_line);
    EXPECT_EQ(check.warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerChecks, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// contour_levels of g at 1, 3 and 8 threads: the levels in increasing
// order, each with its count in `want`, and the pixel total.
void expect_counts_at_several_thread_counts(const Grid& g, const std::map<int, std::int64_t>& want) {
    Board b(g);
    const int threads = omp_get_max_threads();
    for (int t : {1, 3, 8}) {
        omp_set_num_threads(t);
        const ContourLevels got = contour_levels(b.run);
        std::map<int, std::int64_t> counted;
        std::int64_t total = 0;
        for (std::size_t k = 0; k < got.levels.size(); ++k) {
            if (k > 0) {
                EXPECT_LT(got.levels[k - 1].value, got.levels[k].value);
            }
            counted[got.levels[k].value] = got.levels[k].pixels;
            total += got.levels[k].pixels;
        }
        EXPECT_EQ(counted, want) << t << " threads";
        EXPECT_EQ(got.levels.size(), want.size()) << t << " threads";
        EXPECT_EQ(got.contour_pixels, total) << t << " threads";
    }
    omp_set_num_threads(threads);
}

// A grid large enough for several threads: every value counted once, the
// same whatever the number of threads.  Lines of whole words of 64 pixels
// and a tail of 8, or of 11 (the tail's last 3 one by one).
TEST(ContourLevelsOfAGrid, CountEveryValueWhateverTheThreads) {
    for (const int cols : {200, 203}) {
        SCOPED_TRACE(std::to_string(cols) + " columns");
        std::mt19937 rng(14);
        std::uniform_int_distribution<int> pick(0, 99);
        Grid g(300, std::vector<int>(cols, E));
        std::map<int, std::int64_t> want;
        for (auto& row : g)
            for (int& v : row) {
                const int p = pick(rng);
                if (p < 60) continue;
                v = p < 95 ? 100 * (p % 7) - 300 : 2147483647 - p;  // runs of few values, and outliers
                ++want[v];
            }
        expect_counts_at_several_thread_counts(g, want);
    }
}

// Thousands of values, most of them once, some in runs along a line, the
// most negative and the largest int among them: every count kept while the
// threads' tables grow.
TEST(ContourLevelsOfAGrid, CountThousandsOfValues) {
    std::mt19937 rng(15);
    std::uniform_int_distribution<int> pick(0, 99);
    Grid g(240, std::vector<int>(170, E));
    std::map<int, std::int64_t> want;
    int next = -4000;
    for (auto& row : g)
        for (int& v : row) {
            const int p = pick(rng);
            if (p < 30) continue;
            v = p < 80 ? next++ : p < 90 ? next : p == 90 ? INT_MIN : p == 91 ? INT_MAX : 64 * (p - 92);
            ++want[v];
        }
    ASSERT_GT(want.size(), 10000u);
    expect_counts_at_several_thread_counts(g, want);
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
    return n;
}

// The demonstration raster with the README's scripted answers: told on
// stderr, asked nothing again, the run completes as answered.
TEST(AnswerChecksInARun, ScriptedAnswersThatMissTheDemoContours) {
    synth::Params p;  // the demonstration's parameters (synth_contours --demo)
    p.lines = 200;
    p.cols = 300;
    p.seed = 7;
    p.interval = 100;
    p.relief = 2200;
    p.roughness = 0.3;
    const synth::Contours c = synth::make_contours(p);
    ASSERT_EQ(c.interval, 100);
    e2e::ScratchDir root;
    const auto dir = root.path() / "demo";
    e2e::write_file(dir / "valle_c4.raw", e2e::raster_bytes(c.raster));
    e2e::write_file(dir / "valle_c4.txt", "200\n300\n4\n0\n0\n20\n");

    // Off the table 100, 150 .. 900: whatever lies above 900 or between its
    // values.
    std::int64_t off_pixels = 0;
    std::vector<int> off_values;
    for (int v = c.lowest; v <= c.highest; v += c.interval) {
        std::int64_t n = 0;
        for (std::int32_t x : c.raster) n += x == v;
        if (n > 0 && (v > 900 || v < 100 || (v - 100) % 50 != 0)) {
            off_pixels += n;
            off_values.push_back(v);
        }
    }
    ASSERT_GE(off_values.size(), 2u);
    const int levels = (c.highest - c.lowest) / c.interval + 1;

    const auto r = e2e::run_program(root.path(), "demo\nvalle\n0\n100\n900\n50\n3\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "talveron: the contours hold " + std::to_string(levels) + " levels from " +
                          std::to_string(c.lowest) + " to " + std::to_string(c.highest) + "; answers " +
                          std::to_string(c.lowest) + ", " + std::to_string(c.highest) + " and 100 would fit them");
    EXPECT_EQ(err[1], "talveron: warning: the answers 100, 900 and 50" + kNoBandOf);
    EXPECT_EQ(err[2], "talveron: warning: " + std::to_string(off_pixels) + " contour pixels hold " +
                          std::to_string(off_values.size()) +
                          " values not on the band table of the answers 100, 900 and 50 (for example " +
                          std::to_string(off_values[0]) + " and " + std::to_string(off_values[1]) +
                          "): those lines bound no band");
    EXPECT_NE(r.err.find("talveron:   band zones labelled: 0\n"), std::string::npos) << r.err;
    // Nothing of it on stdout, and every question asked once.
    EXPECT_EQ(r.out.find("talveron"), std::string::npos);
    EXPECT_EQ(r.out.find("warning"), std::string::npos);
    for (const char* q : {"Valor del altitud inferior ?", "Valor del altitud superior ?", "Intervalo altimetrico ?",
                          "Suavizacion (1, 3 o 5) ?"})
        EXPECT_EQ(occurrences(r.out, q), 1u) << q;
    EXPECT_EQ(occurrences(r.out, "tratamiento en la zona codificada"), 16u);
}

}  // namespace
