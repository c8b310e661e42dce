// The source map and the summary: on fixtures whose answer is known by
// construction, every pixel carries the stage that gave it its altitude.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
constexpr std::int32_t E = 10000000;

struct Grid {
    int lines, cols;
    std::vector<std::int32_t> v;
    Grid(int l, int c) : lines(l), cols(c), v(static_cast<std::size_t>(l) * c, E) {}
    void ring(int first, int last, std::int32_t alt) {
        for (int k = first; k <= last; ++k) {
            at(first, k) = at(last, k) = at(k, first) = at(k, last) = alt;
        }
    }
    std::int32_t& at(int i, int j) { return v[static_cast<std::size_t>(i) * cols + j]; }
};

struct Outcome {
    std::vector<int> codes;  // the source map
    long long counted[5] = {0, 0, 0, 0, 0};
    long long zones = -1, areas = -1, largest = -1;
    int code(int i, int j, int cols) const { return codes[static_cast<std::size_t>(i) * cols + j]; }
};

Outcome run_fixture(const Grid& g, const std::string& bands) {
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "t";
    e2e::write_file(dir / "g_c4.raw", e2e::raster_bytes(g.v));
    e2e::write_file(dir / "g_c4.txt",
                    std::to_string(g.lines) + " " + std::to_string(g.cols) + " 4 0 0 10\n");
    const auto r = e2e::run_program(root.path(), "t g 0 " + bands + " 1");
    EXPECT_EQ(r.status, 0) << r.err;
    Outcome o;
    for (unsigned char c : e2e::read_file(dir / "g_source.raw")) o.codes.push_back(c);
    EXPECT_EQ(o.codes.size(), g.v.size());
    std::istringstream err(r.err);
    std::string line;
    while (std::getline(err, line)) {
        int code = 0;
        long long n = 0, m = 0;
        char name[64];
        if (std::sscanf(line.c_str(), "talveron:   %d %63[a-z ()] %lld", &code, name, &n) == 3 && code >= 0 &&
            code < 5) {
            o.counted[code] = n;
        } else if (std::sscanf(line.c_str(), "talveron:   band zones labelled: %lld", &n) == 1) {
            o.zones = n;
        } else if (std::sscanf(line.c_str(), "talveron:   areas left to the gap filling: %lld, the largest %lld",
                               &n, &m) == 2) {
            o.areas = n;
            o.largest = m;
        }
    }
    // The summary agrees with the map and accounts for every pixel.
    long long from_map[5] = {0, 0, 0, 0, 0};
    for (int c : o.codes) ++from_map[c];
    long long sum = 0;
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(o.counted[c], from_map[c]) << "code " << c;
        sum += o.counted[c];
    }
    EXPECT_EQ(sum, static_cast<long long>(g.v.size()));
    return o;
}

TEST(SourceMap, SummitInsideOneContourIsLeftToTheGapFilling) {
    Grid g(7, 7);
    g.ring(1, 5, 100);
    const Outcome o = run_fixture(g, "100 200 100");
    for (int i = 2; i <= 4; ++i)
        for (int j = 2; j <= 4; ++j) {
            const int c = o.code(i, j, g.cols);
            EXPECT_TRUE(c == 3 || c == 4) << i << "," << j << " code " << c;
        }
    EXPECT_EQ(o.code(1, 1, g.cols), 1);
    EXPECT_EQ(o.zones, 0);
    EXPECT_EQ(o.areas, 2);  // the summit and the frame outside the ring
    EXPECT_EQ(o.largest, 24);
}

TEST(SourceMap, PixelsBetweenNestedConsecutiveContoursAreInterpolated) {
    Grid g(9, 9);
    g.ring(1, 7, 100);
    g.ring(3, 5, 110);
    const Outcome o = run_fixture(g, "100 110 10");
    for (int i = 2; i <= 6; ++i)
        for (int j = 2; j <= 6; ++j) {
            if (i == 2 || i == 6 || j == 2 || j == 6) {
                EXPECT_EQ(o.code(i, j, g.cols), 2) << i << "," << j;
            }
        }
    EXPECT_EQ(o.code(3, 3, g.cols), 1);
    EXPECT_NE(o.code(4, 4, g.cols), 2);  // inside the 110 ring: no band
    EXPECT_EQ(o.zones, 1);
    EXPECT_EQ(o.areas, 2);
    EXPECT_EQ(o.largest, 32);
}

TEST(SourceMap, AreaBeyondTheLowestContourTouchingTheEdge) {
    Grid g(6, 8);
    for (int i = 0; i < 6; ++i) {
        g.at(i, 3) = 100;
        g.at(i, 6) = 110;
    }
    const Outcome o = run_fixture(g, "100 110 10");
    for (int i = 1; i < 6; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int c = o.code(i, j, g.cols);
            EXPECT_TRUE(c == 3 || c == 4) << i << "," << j << " code " << c;
        }
        EXPECT_EQ(o.code(i, 4, g.cols), 2);
        EXPECT_EQ(o.code(i, 5, g.cols), 2);
    }
    EXPECT_EQ(o.zones, 1);
}

}  // namespace
