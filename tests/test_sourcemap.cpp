// The source map and the summary: on fixtures whose answer is known by
// construction, every pixel carries the stage that gave it its altitude.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_util.h"
#include "run.h"
#include "sourcemap.h"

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
    long long counted[6] = {0, 0, 0, 0, 0, 0};
    long long zones = -1, areas = -1, largest = -1;
    long long mixed = -1, mixed_pixels = -1, largest_mixed = -1, mixed_levels = -1;
    std::vector<std::string> warnings;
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
        long long p = 0, q = 0;
        if (std::sscanf(line.c_str(), "talveron:   %d %63[a-z ()] %lld", &code, name, &n) == 3 && code >= 0 &&
            code < 6) {
            o.counted[code] = n;
        } else if (std::sscanf(line.c_str(),
                               "talveron:   mixed zones (boundary holds other contours): %lld, %lld pixels, the "
                               "largest %lld pixels with %lld levels on its boundary",
                               &n, &m, &p, &q) == 4) {
            o.mixed = n;
            o.mixed_pixels = m;
            o.largest_mixed = p;
            o.mixed_levels = q;
        } else if (line.rfind("talveron: warning: ", 0) == 0) {
            o.warnings.push_back(line);
        } else if (std::sscanf(line.c_str(), "talveron:   band zones labelled: %lld", &n) == 1) {
            o.zones = n;
        } else if (std::sscanf(line.c_str(), "talveron:   areas left to the gap filling: %lld, the largest %lld",
                               &n, &m) == 2) {
            o.areas = n;
            o.largest = m;
        }
    }
    // The summary agrees with the map and accounts for every pixel.
    long long from_map[6] = {0, 0, 0, 0, 0, 0};
    for (int c : o.codes) ++from_map[c];
    long long sum = 0;
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(o.counted[c], from_map[c]) << "code " << c;
        sum += o.counted[c];
    }
    EXPECT_EQ(sum, static_cast<long long>(g.v.size()));
    EXPECT_EQ(o.mixed_pixels, o.counted[5]);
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
    EXPECT_EQ(o.mixed, 0);  // bordered by its band's two contours only
    EXPECT_EQ(o.areas, 2);
    EXPECT_EQ(o.largest, 32);
    EXPECT_EQ(o.warnings, std::vector<std::string>{});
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

const std::string kMixedWarning =
    "talveron: warning: mixed zones cover %s of the pixels: each is interpolated between its band's two contours "
    "only, although other contours border it; usual causes: a frame of empty pixels around the lines, lines "
    "overwritten where contours run closer than a pixel, missing contours";

std::string mixed_warning(const char* share) {
    std::string w = kMixedWarning;
    w.replace(w.find("%s"), 2, share);
    return w;
}

// Three contours that stop short of the edges: the frame of empty pixels
// joins every area into one zone, started between 100 and 110, bordered by
// 120 as well.
TEST(SourceMap, AFrameAroundTheLinesMakesOneMixedZone) {
    Grid g(8, 12);
    for (int i = 2; i <= 5; ++i) {
        g.at(i, 3) = 100;
        g.at(i, 6) = 110;
        g.at(i, 9) = 120;
    }
    const Outcome o = run_fixture(g, "100 120 10");
    // Line 0 and column 0 are never labelled; every other empty pixel is.
    const long long zone = 7 * 11 - 12;
    for (int i = 1; i < 8; ++i)
        for (int j = 1; j < 12; ++j) {
            if (g.at(i, j) == E) {
                EXPECT_EQ(o.code(i, j, g.cols), 5) << i << "," << j;
            }
        }
    EXPECT_TRUE(o.code(0, 5, g.cols) == 3 || o.code(0, 5, g.cols) == 4);
    EXPECT_EQ(o.zones, 1);
    EXPECT_EQ(o.mixed, 1);
    EXPECT_EQ(o.mixed_pixels, zone);
    EXPECT_EQ(o.largest_mixed, zone);
    EXPECT_EQ(o.mixed_levels, 3);
    EXPECT_EQ(o.warnings, std::vector<std::string>{mixed_warning("67.7%")});
}

// Nested rings 100, 110, 120 with a gap in the 110 ring: the zone between
// 100 and 110 and the one between 110 and 120 are one, labelled band 1, its
// boundary holding all three levels.  Closed, the same rings give two zones
// and no mixed one.
TEST(SourceMap, ABrokenLineJoinsTwoBandsIntoAMixedZone) {
    Grid g(13, 13);
    g.ring(1, 11, 100);
    g.ring(3, 9, 110);
    g.ring(5, 7, 120);
    const Outcome closed = run_fixture(g, "100 120 10");
    EXPECT_EQ(closed.zones, 2);
    EXPECT_EQ(closed.mixed, 0);
    EXPECT_EQ(closed.counted[5], 0);
    EXPECT_EQ(closed.code(2, 2, g.cols), 2);
    EXPECT_EQ(closed.code(4, 4, g.cols), 2);

    g.at(6, 9) = E;  // a one-pixel gap in the right side of the 110 ring
    const Outcome o = run_fixture(g, "100 120 10");
    EXPECT_EQ(o.zones, 1);
    EXPECT_EQ(o.mixed, 1);
    // Between 100 and 110: 9 x 9 less 7 x 7; between 110 and 120: 5 x 5
    // less 3 x 3; and the gap.
    const long long zone = (81 - 49) + (25 - 9) + 1;
    EXPECT_EQ(o.mixed_pixels, zone);
    EXPECT_EQ(o.largest_mixed, zone);
    EXPECT_EQ(o.mixed_levels, 3);
    EXPECT_EQ(o.code(2, 2, g.cols), 5);
    EXPECT_EQ(o.code(4, 4, g.cols), 5);
    EXPECT_EQ(o.code(6, 9, g.cols), 5);
    EXPECT_TRUE(o.code(6, 6, g.cols) == 3 || o.code(6, 6, g.cols) == 4);  // the summit
    EXPECT_EQ(o.warnings, std::vector<std::string>{mixed_warning("29.0%")});
}

// A contour whose value is off the band table but lies between the band's
// two bounds (a spot height of 105 between the rings 100 and 110) still
// makes the zone mixed: its boundary holds a value other than 100 and 110.
TEST(SourceMap, AnOffTableContourBetweenTheBoundsMakesTheZoneMixed) {
    Grid g(13, 13);
    g.ring(1, 11, 100);
    g.ring(3, 9, 110);
    g.ring(5, 7, 120);
    g.at(2, 6) = 105;
    const Outcome o = run_fixture(g, "100 120 10");
    EXPECT_EQ(o.zones, 2);
    EXPECT_EQ(o.mixed, 1);
    EXPECT_EQ(o.mixed_pixels, 81 - 49 - 1);
    EXPECT_EQ(o.mixed_levels, 3);
    EXPECT_EQ(o.code(2, 2, g.cols), 5);
    EXPECT_EQ(o.code(4, 4, g.cols), 2);  // the band between 110 and 120
}

// A small mixed zone is counted and marked, but below 5 % of the pixels it
// draws no warning.  Inside a 110 box in the band between 100 and 110, a 100
// line splits the box; the right part holds a 120 pixel.
TEST(SourceMap, ASmallMixedZoneIsCountedWithoutWarning) {
    Grid g(30, 30);
    for (int i = 0; i < 30; ++i) {
        g.at(i, 5) = 100;
        g.at(i, 25) = 110;
    }
    g.ring(10, 16, 110);
    for (int i = 11; i <= 15; ++i) g.at(i, 12) = 100;
    g.at(13, 15) = 120;
    const Outcome o = run_fixture(g, "100 120 10");
    EXPECT_EQ(o.zones, 3);
    EXPECT_EQ(o.mixed, 1);
    EXPECT_EQ(o.mixed_pixels, 14);  // lines 11 .. 15, columns 13 .. 15, less the 120
    EXPECT_EQ(o.largest_mixed, 14);
    EXPECT_EQ(o.mixed_levels, 3);
    for (int i = 11; i <= 15; ++i)
        for (int j = 13; j <= 15; ++j) {
            if (g.at(i, j) == E) {
                EXPECT_EQ(o.code(i, j, g.cols), 5) << i << "," << j;
            }
        }
    EXPECT_EQ(o.code(13, 11, g.cols), 2);  // the left part of the box
    EXPECT_EQ(o.code(5, 15, g.cols), 2);   // the band outside it
    EXPECT_EQ(o.warnings, std::vector<std::string>{});
}

}  // namespace

// ---------------------------------------------------------------------------
// The area counts against a flood fill, on grids large enough to be cut into
// strips on several threads.

namespace census_check {

// Components of the 4-connected cells where in[cell] holds: count and the
// largest, by a plain flood fill.
void flood_count(int lines, int cols, const std::vector<char>& in, long long& count, long long& largest) {
    std::vector<char> seen(in.size(), 0);
    std::vector<int> stack;
    count = largest = 0;
    for (int start = 0; start < lines * cols; ++start) {
        if (!in[start] || seen[start]) continue;
        ++count;
        long long size = 0;
        stack.assign(1, start);
        seen[start] = 1;
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            ++size;
            const int i = p / cols, j = p % cols;
            const int next[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            for (const auto& n : next) {
                if (n[0] < 0 || n[0] >= lines || n[1] < 0 || n[1] >= cols) continue;
                const int q = n[0] * cols + n[1];
                if (in[q] && !seen[q]) {
                    seen[q] = 1;
                    stack.push_back(q);
                }
            }
        }
        largest = std::max(largest, size);
    }
}

}  // namespace census_check

TEST(SourceCensus, AreaCountsMatchAFloodFillAtAnyThreadCount) {
    const int saved = omp_get_max_threads();
    std::uint64_t s = 77;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (const auto& [lines, cols, percent] : {std::tuple{211, 97, 45}, std::tuple{150, 160, 60}, std::tuple{40, 600, 55}}) {
        ::Run run;
        std::ostringstream con;
        run.out = &con;
        ASSERT_TRUE(make_grids(run, lines, cols));
        ASSERT_GE(static_cast<std::int64_t>(lines) * cols, parallel_cells);
        std::vector<char> empty(static_cast<std::size_t>(lines) * cols);
        for (int i = 0; i < lines; ++i) {
            for (int j = 0; j < cols; ++j) {
                const std::size_t p = static_cast<std::size_t>(i) * cols + j;
                // Blobs rather than noise: a cell mostly follows its upper
                // neighbour, so components cross many lines.
                const bool up_empty = i > 0 && empty[p - cols];
                empty[p] = static_cast<char>(static_cast<int>(next() % 100) < (up_empty ? 85 : percent - 20));
                run.itab[i][j] = empty[p] ? empty_value : 100;
            }
        }
        long long areas = 0, largest = 0;
        census_check::flood_count(lines, cols, empty, areas, largest);
        ASSERT_GT(areas, 20);
        ASSERT_GT(largest, cols);
        for (const int threads : {1, 3, 7}) {
            omp_set_num_threads(threads);
            SourceCensus census;
            count_areas(run, census);
            EXPECT_EQ(census.empty_areas, areas) << lines << " x " << cols << ", " << threads << " threads";
            EXPECT_EQ(census.largest_empty_area, largest) << lines << " x " << cols << ", " << threads << " threads";
        }
    }
    omp_set_num_threads(saved);
}
