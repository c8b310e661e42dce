// Whole runs on the input side's corner cases and on the fuzz corpus, in
// memory through the fuzz entry, whose checks (status, stderr lines, files
// left, encodings consistent with the 4-byte raster) apply to every case.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz_entry.h"

namespace {

namespace fs = std::filesystem;
using fuzz_entry::raster_of;

constexpr std::int32_t E = 10000000;

std::string desc(int lines, int cols, int pix = 7) {
    return std::to_string(lines) + "\n" + std::to_string(cols) + "\n4\n0\n0\n" + std::to_string(pix) + "\n";
}

// Every pixel a contour, a different altitude each, over the whole range.
std::vector<std::int32_t> spread(int n) {
    std::vector<std::int32_t> v;
    for (int k = 0; k < n; ++k) v.push_back(static_cast<std::int32_t>(-2147483647 + 262000LL * k));
    return v;
}

std::vector<std::int32_t> ring6() {
    // A 100 contour around the border, a 120 square in the middle.
    std::vector<std::int32_t> v;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            const bool border = i == 0 || i == 5 || j == 0 || j == 5;
            const bool middle = (i == 2 || i == 3) && (j == 2 || j == 3);
            v.push_back(border ? 100 : middle ? 120 : E);
        }
    }
    return v;
}

struct Corner {
    const char* name;
    std::optional<std::string> descriptor;
    std::string answers;
    std::vector<std::int32_t> raster;
    int status;
    bool output_is_input;  // no pixel to fill and no smoothing: m4 is the raster
};

const std::vector<std::int32_t> kExtremes = {INT_MIN, INT_MAX, 9999999, 10000001, -1000000,
                                             1000000, -1000001, 1000001, 0,       -1};

const Corner kCorners[] = {
    {"every_pixel_contour_extremes", desc(2, 5), "d v 0 0 0 1 1", kExtremes, 0, true},
    {"every_pixel_contour_flat", desc(2, 3), "d v 0 100 500 100 1", std::vector<std::int32_t>(6, 500), 0, true},
    {"every_pixel_empty_bands", desc(3, 4), "d v 0 0 100 10 1", std::vector<std::int32_t>(12, E), 0, true},
    {"one_by_one_empty", desc(1, 1), "d v 0 0 100 10 1", {E}, 0, true},
    {"one_by_one_contour", desc(1, 1), "d v 0 100 200 100 1", {INT_MIN}, 0, true},
    {"one_by_one_smoothing_refused_then_none", desc(1, 1), "d v 0 0 100 10 3 1", {7}, 0, true},
    // Wider than the pieces in which a line is written.
    {"line_of_16390_pixels", desc(1, 16390), "d v 0 0 0 1 1", spread(16390), 0, true},
    {"one_by_n", desc(1, 7), "d v 0 100 120 10 1", {100, E, E, 110, E, E, 120}, 0, false},
    {"n_by_one", desc(7, 1), "d v 0 100 120 10 1", {100, E, E, 110, E, E, 120}, 0, false},
    {"one_by_n_beyond_the_contours", desc(1, 6), "d v 0 100 110 10 1", {E, E, 100, 110, E, E}, 0, false},
    {"n_by_one_typed", std::nullopt, "d v 5 1 3 0 100 110 10 1", {E, 100, E, 110, E}, 0, false},
    // Bands whose contours are the extreme values: -2^31, -2^30, 0, 2^30.
    {"bands_over_the_whole_range", desc(5, 3), "d v 0 -2147483648 2147483647 1073741824 1",
     {INT_MIN, INT_MIN, INT_MIN, E, E, E, -1073741824, 0, 0, E, E, E, 1073741824, 1073741824, 1073741824}, 0,
     false},
    // Interval INT_MAX: bands INT_MIN .. -1 .. 2147483646.
    {"interval_int_max", desc(5, 2), "d v 0 -2147483648 2147483647 2147483647 1",
     {INT_MIN, INT_MIN, E, E, -1, -1, E, E, 2147483646, 2147483646}, 0, false},
    {"extremes_next_to_empty_pixels", desc(3, 4), "d v 0 0 0 1 1",
     {INT_MIN, E, INT_MAX, E, E, 9999999, E, 10000001, INT_MAX, E, INT_MIN, E}, 0, false},
    // Contours on both sides of the empty marker, itself a band boundary
    // here: the mean of the middle line's side neighbours is the marker, which
    // must not keep the averaging going for ever.
    {"bands_around_the_empty_marker", desc(3, 3), "d v 0 9999999 10000001 1 1",
     {9999999, 9999999, 9999999, E, E, E, 10000001, 10000001, 10000001}, 0, false},
    {"many_bands", desc(4, 4), "d v 0 0 60000 1 1",
     {0, 1, 2, 3, E, E, E, E, 59990, 59991, E, 60000, E, 30000, E, 7}, 0, false},
    {"descending_table", desc(6, 6), "d v 0 120 100 -10 1", ring6(), 0, false},
    {"interval_int_min", desc(6, 6), "d v 0 0 0 -2147483648 1", ring6(), 0, false},
    {"too_many_bands_then_fewer", desc(6, 6), "d v 0 -2147483648 2147483647 1 100 120 10 1", ring6(), 0, false},
    {"smoothing_0", desc(6, 6), "d v 0 100 120 10 0", ring6(), 0, false},
    {"smoothing_negative", desc(6, 6), "d v 0 100 120 10 -7", ring6(), 0, false},
    {"smoothing_2", desc(6, 6), "d v 0 100 120 10 2", ring6(), 0, false},
    {"smoothing_3", desc(6, 6), "d v 0 100 120 10 3", ring6(), 0, false},
    {"smoothing_4", desc(6, 6), "d v 0 100 120 10 4", ring6(), 0, false},
    {"smoothing_5", desc(6, 6), "d v 0 100 120 10 5", ring6(), 0, false},
    {"smoothing_too_large_then_none", desc(6, 6), "d v 0 100 120 10 33 1", ring6(), 0, false},
    {"smoothing_int_min_extremes", desc(2, 5), "d v 0 0 0 1 -2147483648", kExtremes, 0, true},
    {"smoothing_extremes", desc(4, 4), "d v 0 0 0 1 3",
     {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MIN, INT_MAX, INT_MIN, INT_MAX,
      INT_MAX, INT_MIN, INT_MAX, INT_MIN},
     0, false},
    {"descriptor_extreme_fields", "2 2 4 2147483647 -2147483648 -2147483648", "d v 0 0 0 1 1",
     {1, 2, 3, 4}, 0, true},
    {"descriptor_bytes_per_pixel_not_4", "2 2 -2147483648 0 0 1", "d v 0 0 0 1 1", {1, 2, 3, 4}, 1, false},
    {"longer_raster_warns", desc(1, 2), "d v 0 0 0 1 1", {5, 6, 7}, 0, false},
    {"control_character_in_name", desc(1, 1), "d v 1 a\x01" "b 0 0 1 1", {5}, 0, true},
    {"nul_in_output_name", desc(1, 1), std::string("d v 1 a\0b 0 0 1 1", 17), {5}, 1, false},
    {"ends_at_the_band_questions", desc(1, 1), "d v 0 0", {5}, 1, false},
    {"ends_at_the_smoothing_question", desc(6, 6), "d v 0 100 120 10", ring6(), 1, false},
    {"not_a_number_at_smoothing", desc(6, 6), "d v 0 100 120 10 -x", ring6(), 1, false},
};

class CornerRun : public ::testing::TestWithParam<Corner> {};

TEST_P(CornerRun, CompletesOrRefusesCleanly) {
    const Corner& c = GetParam();
    const auto o = fuzz_entry::run({c.descriptor, c.answers, raster_of(c.raster)});
    ASSERT_TRUE(o.ran);
    EXPECT_EQ(o.problem, "") << o.err;
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.output_is_input) {
        EXPECT_EQ(fuzz_entry::values_of(o.m4), c.raster);
    }
}

INSTANTIATE_TEST_SUITE_P(InputSide, CornerRun, ::testing::ValuesIn(kCorners),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputSide, AllEmptyRasterStaysEmptyInEveryFileWithTheRangeFromAMillionToTheMarker) {
    const auto o = fuzz_entry::run({desc(2, 3, 25), "d v 0 100 200 10 1", raster_of(std::vector<std::int32_t>(6, E))});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.problem, "");
    EXPECT_EQ(o.m4, raster_of(std::vector<std::int32_t>(6, E)));
    EXPECT_EQ(o.m1, std::string(6, '\xff'));
    std::string m2;
    for (int k = 0; k < 6; ++k) m2 += "\x40\x42";  // 16960 = 1000000 mod 65536
    EXPECT_EQ(o.m2, m2);
    EXPECT_EQ(o.d1, "2\n3\n1\n0\n255\n25\n");
    EXPECT_EQ(o.d2, "2\n3\n2\n100000\n1000000\n25\n");
    EXPECT_EQ(o.d4, "2\n3\n4\n1000000\n10000000\n25\n");
}

TEST(InputSide, RefusalNamesTheAnswerOnOnePrintableLine) {
    // A NUL and an escape typed into a name are shown escaped, and the
    // whole message stays one line.
    const auto o = fuzz_entry::run({desc(1, 1), std::string("d v 1 a\0\x1b[2Jb 0 0 1 1", 21), raster_of({5})});
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.problem, "");
    EXPECT_NE(o.err.find("'a\\x00\\x1b[2Jb'"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

TEST(FuzzCorpus, EveryInputRunsCleanly) {
    const fs::path dir = fs::path(TALVERON_SOURCE_DIR) / "tests" / "fuzz_corpus";
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        const std::string bytes = s.str();
        const auto o = fuzz_entry::run_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const std::string name = e.path().filename().string();
        EXPECT_EQ(o.problem, "") << name << "\n" << o.err;
        // The hand-made seeds are complete runs; keep them so.
        if (name.rfind("seed_", 0) == 0) {
            EXPECT_EQ(o.status, 0) << name << "\n" << o.err;
        }
        ++files;
    }
    EXPECT_GT(files, 0) << "no corpus in " << dir;
}

}  // namespace
