// The range scan and the 1- and 2-byte encodings of the final grid.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <vector>

#include "encodings.h"
#include "run.h"

namespace {

struct Stretch {
    int z, min_al, max_al;
    int expected;
};

TEST(OutputEncoding, StretchRoundsHalfUpAndNeverOverflows) {
    const Stretch cases[] = {
        {1, 0, 1000, 0},      {2, 0, 1000, 1},     {100, 0, 1000, 26},  // 25.5 goes up
        {1000, 0, 1000, 255}, {0, 0, 1000, 0},     {-5, -5, 5, 0},     {0, -5, 5, 128},
        // Extreme ranges: the difference and 255 * (z - min) exceed 32 bits.
        {INT_MAX, INT_MIN, INT_MAX, 255},          {INT_MIN, INT_MIN, INT_MAX, 0},
        {0, INT_MIN, INT_MAX, 128},  // 127.50000002...
        {-1, INT_MIN, INT_MAX, 127},  // 127.4999999...
        {7, 7, 7, 0},  // flat range
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stretch_byte(c.z, c.min_al, c.max_al), c.expected)
            << "z=" << c.z << " range " << c.min_al << ".." << c.max_al;
    }
}

TEST(OutputEncoding, StretchEqualsTheDoublePrecisionFormula) {
    // The integer form against 255 * (z - min) / (max - min) + 0.5 in
    // double precision, on ranges of every width.
    std::uint64_t s = 12345;
    // The fixed seed repeats the same cases on each run; keeping the low 32 bits yields negative
    // values too.
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::int32_t>(s);
    };
    for (int n = 0; n < 200000; ++n) {
        int a = next(), b = next();
        if (n % 3 == 0) b = a + static_cast<int>(static_cast<unsigned>(b) % 3000u);
        if (n % 3 == 1) { a %= 1000000; b %= 1000000; }
        const int lo = std::min(a, b), hi = std::max(a, b);
        // A zero span would make the formula below divide by zero.
        if (lo == hi) continue;
        const std::int64_t span = static_cast<std::int64_t>(hi) - lo;
        // The draw is reduced modulo span + 1, so z can land on either end of the range as well as
        // inside it.
        const int z = static_cast<int>(lo + static_cast<std::int64_t>(static_cast<std::uint64_t>(next()) % (span + 1)));
        // q is at least 0.5, so the cast to int below rounds half up: 25.5 + 0.5 gives 26.
        const double q = 255.0 * static_cast<double>(static_cast<std::int64_t>(z) - lo) / static_cast<double>(span) + 0.5;
        ASSERT_EQ(stretch_byte(z, lo, hi), static_cast<int>(q)) << z << " " << lo << " " << hi;
    }
}

// The division truncates toward zero before the low 16 bits are kept: -9 gives 0, -15 gives -1 and
// so 65535, and 10000000 gives 1000000 - 15 * 65536 = 16960.
TEST(OutputEncoding, TenthWrapsModulo65536) {
    const std::pair<int, int> cases[] = {
        {1234, 123},  {655359, 65535}, {655360, 0},        {-15, 65535}, {-9, 0},
        {-10, 65535}, {10000000, 16960}, {INT_MIN, 13108}, {INT_MAX, 52428},
    };
    for (const auto& [z, expected] : cases) EXPECT_EQ(tenth_word(z), expected) << z;
}

class RangeScan : public ::testing::Test {
protected:
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
    void grid(int lig, int col, int value) {
        run.out = &con;
        ASSERT_TRUE(make_grids(run, lig, col));
        for (int i = 0; i < lig; ++i)
            for (int j = 0; j < col; ++j) run.itab1[i][j] = value;
    }
    ::Run run;
    std::ostringstream con;
};

TEST_F(RangeScan, EmptyGridRangesFromAMillionToTheMarkerAndEncodesAs255And16960) {
    grid(3, 4, 10000000);
    find_range(run);
    EXPECT_EQ(run.min_al, 1000000);
    EXPECT_EQ(run.max_al, 10000000);
    EXPECT_EQ(con.str(), "\n Min=1000000  Max=10000000");
    std::vector<unsigned char> one(4, 0), two(8, 0);
    encode_lines(run, 2, 1, one.data(), two.data());
    EXPECT_EQ(one[3], 255);
    EXPECT_EQ(two[6] | two[7] << 8, 16960);  // little-endian
}

TEST_F(RangeScan, LinesEncodeAsTheirFilesHoldThem) {
    grid(3, 2, 0);
    run.itab1[1][0] = -15;
    run.itab1[1][1] = 1000;
    run.itab1[2][0] = 100;
    run.itab1[2][1] = 985;
    // encode_lines stretches over the range held in the run, so it must be set before the call.
    run.min_al = -15;
    run.max_al = 1000;
    // Line 1 then line 2; 255 x 115 / 1015 = 28.9, 255 x 1000 / 1015 = 251.2.
    std::vector<unsigned char> one(4, 7), two(8, 7);
    encode_lines(run, 1, 2, one.data(), two.data());
    EXPECT_EQ(one, (std::vector<unsigned char>{0, 255, 29, 251}));
    EXPECT_EQ(two, (std::vector<unsigned char>{0xFF, 0xFF, 100, 0, 10, 0, 98, 0}));
}

// Each limit binds one way: min never ends above 1000000 nor max below -1000000, while values
// beyond them still widen the range.
TEST_F(RangeScan, RangeIsClampedAtPlusMinusAMillion) {
    grid(2, 2, 2000000);
    find_range(run);
    EXPECT_EQ(run.min_al, 1000000);
    EXPECT_EQ(run.max_al, 2000000);

    ::Run low;
    std::ostringstream con2;
    low.out = &con2;
    ASSERT_TRUE(make_grids(low, 2, 2));
    for (int i = 0; i < 2; ++i) low.itab1[i][0] = low.itab1[i][1] = -2000000;
    find_range(low);
    EXPECT_EQ(low.min_al, -2000000);
    EXPECT_EQ(low.max_al, -1000000);
    unsigned char one[2] = {9, 9}, two[4] = {9, 9, 9, 9};
    encode_lines(low, 0, 1, one, two);
    EXPECT_EQ(one[0], 0);
}

TEST_F(RangeScan, ProgressEveryTwoHundredLines) {
    grid(450, 1, 5);
    find_range(run);
    // The last 50 lines print no progress, and the range text brings its own leading newline,
    // hence the blank line.
    EXPECT_EQ(con.str(), " linea 200\n linea 400\n\n Min=5  Max=5");
}

}  // namespace
