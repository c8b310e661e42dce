// The synthetic contour rasters that the demonstration and the benchmark
// use: deterministic, only contour levels or empty pixels, lines without
// gaps (every empty area lies between two consecutive levels) and thinned to
// one pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../tools/synth_terrain.h"

namespace {

// One terrain to test. The name becomes the suffix of the generated test names, so it has to be
// unique and made of letters, digits and underscores only.
struct SynthCase {
    const char* name;
    synth::Params params;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SynthCase; without it a failing case would be shown as raw bytes.
void PrintTo(const SynthCase& c, std::ostream* os) { *os << c.name; }

// An interval of 0 lets the band count decide the spacing of the levels; a nonzero interval is
// kept as given, and the band count then follows from the terrain.
synth::Params params(int lines, int cols, std::uint64_t seed, int bands, int interval, bool half) {
    synth::Params p;
    p.lines = lines;
    p.cols = cols;
    p.seed = seed;
    p.bands = bands;
    p.interval = interval;
    p.half_beyond = half;
    return p;
}

class SynthRaster : public ::testing::TestWithParam<SynthCase> {};

// Two separate calls with equal parameters must agree byte for byte, which catches state carried
// over from one call to the next.
TEST_P(SynthRaster, SameSeedSameBytesOtherSeedOtherBytes) {
    const synth::Params p = GetParam().params;
    const synth::Contours a = synth::make_contours(p);
    const synth::Contours b = synth::make_contours(p);
    EXPECT_EQ(synth::raster_bytes(a), synth::raster_bytes(b));
    synth::Params q = p;
    q.seed += 1;
    EXPECT_NE(synth::raster_bytes(a), synth::raster_bytes(synth::make_contours(q)));
}

TEST_P(SynthRaster, LevelsDescriptorAndAnswersAgree) {
    const synth::Params p = GetParam().params;
    const synth::Contours c = synth::make_contours(p);
    ASSERT_GE(c.bands, 1);
    // With 8 bands there are 9 levels, both ends included.
    EXPECT_EQ(c.highest, c.lowest + c.bands * c.interval);
    if (p.interval == 0) {
        EXPECT_EQ(c.bands, p.bands);
    } else {
        EXPECT_EQ(c.interval, p.interval);
    }
    std::set<int> levels;
    for (std::int32_t v : c.raster) {
        if (v == synth::empty_value) continue;
        // The remainder alone is not enough: a value one interval below the lowest level also
        // leaves 0, hence the two range checks after it.
        ASSERT_EQ((v - c.lowest) % c.interval, 0) << v;
        ASSERT_GE(v, c.lowest);
        ASSERT_LE(v, c.highest);
        levels.insert(v);
    }
    // The set is sorted, so its ends are the extreme levels really drawn; a declared lowest or
    // highest level without a single pixel fails here.
    EXPECT_EQ(*levels.begin(), c.lowest);
    EXPECT_EQ(*levels.rbegin(), c.highest);
    const std::string l = std::to_string(c.lowest), h = std::to_string(c.highest), i = std::to_string(c.interval);
    EXPECT_EQ(synth::descriptor_text(c, 20),
              std::to_string(p.lines) + "\n" + std::to_string(p.cols) + "\n4\n" + l + "\n" + h + "\n20\n");
    EXPECT_EQ(synth::answers_text(c, "f", "n", 3), "f\nn\n0\n" + l + "\n" + h + "\n" + i + "\n3\n");
    const auto bytes = synth::raster_bytes(c);
    ASSERT_EQ(bytes.size(), c.raster.size() * 4);
    // Rebuilds the first pixel with the least significant byte first: 300 is stored as 44, 1, 0,
    // 0, and 44 + 1 * 256 gives 300 back.
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, c.raster[0]);
}

// Every 4-connected empty area holds pixels of one terrain band only and
// touches the lines of at most two levels, consecutive ones: a gap in a line
// would join two bands' areas and show three levels.
TEST_P(SynthRaster, EveryEmptyAreaLiesBetweenTwoConsecutiveLevels) {
    const synth::Contours c = synth::make_contours(GetParam().params);
    ASSERT_EQ(c.merged_pixels, 0) << "these terrains are gentle enough for lines never to meet";
    const int lines = c.lines, cols = c.cols;
    // -1 marks a pixel not yet reached. The number is set when a pixel is pushed, not when it is
    // popped, so no pixel enters the stack twice.
    std::vector<int> zone(c.raster.size(), -1);
    int zones = 0;
    for (std::size_t seed = 0; seed < c.raster.size(); ++seed) {
        if (c.raster[seed] != synth::empty_value || zone[seed] >= 0) continue;
        std::set<int> touched;
        std::vector<std::size_t> stack{seed};
        zone[seed] = zones;
        while (!stack.empty()) {
            const std::size_t at = stack.back();
            stack.pop_back();
            ASSERT_EQ(c.band[at], c.band[seed]) << "area " << zones << " mixes bands at pixel " << at;
            const int i = static_cast<int>(at / cols), j = static_cast<int>(at % cols);
            // Side neighbours only: a thinned line may step diagonally, and a fill that moved
            // diagonally would slip through it.
            const int di[4] = {-1, 0, 0, 1}, dj[4] = {0, -1, 1, 0};
            for (int n = 0; n < 4; ++n) {
                const int a = i + di[n], b = j + dj[n];
                if (a < 0 || a >= lines || b < 0 || b >= cols) continue;
                const std::size_t next = static_cast<std::size_t>(a) * cols + b;
                if (c.raster[next] != synth::empty_value) {
                    touched.insert(c.raster[next]);
                } else if (zone[next] < 0) {
                    zone[next] = zones;
                    stack.push_back(next);
                }
            }
        }
        // One level is allowed too, as for a summit enclosed by a single contour; only areas
        // touching two levels have a spacing to check.
        ASSERT_LE(touched.size(), 2u) << "area " << zones << " from pixel " << seed;
        if (touched.size() == 2) {
            EXPECT_EQ(*touched.rbegin() - *touched.begin(), c.interval);
        }
        ++zones;
    }
    EXPECT_GT(zones, c.bands) << "a landscape has several areas per band";
}

// Thin lines: no line pixel is a corner that the line does not need, i.e.
// one whose two perpendicular line neighbours of its level touch diagonally
// while its two other side neighbours and the pixel between them are empty.
TEST_P(SynthRaster, LinesAreOnePixelWide) {
    const synth::Contours c = synth::make_contours(GetParam().params);
    const int cols = c.cols;
    auto at = [&](int i, int j) { return c.raster[static_cast<std::size_t>(i) * cols + j]; };
    // The directions go clockwise, so entries r and r + 1 are perpendicular and r + 2 and r + 3
    // are their opposites. The loops skip the border pixels, which keeps all neighbour reads
    // inside the raster.
    const int si[4] = {-1, 0, 1, 0}, sj[4] = {0, 1, 0, -1};  // up, right, down, left
    for (int i = 1; i + 1 < c.lines; ++i) {
        for (int j = 1; j + 1 < cols; ++j) {
            const int v = at(i, j);
            if (v == synth::empty_value) continue;
            for (int r = 0; r < 4; ++r) {
                // For r = 0 the open sides are up and right and the line goes on down and left.
                // Those two pixels touch diagonally, so the line would stay connected without this
                // corner.
                const int a = r, b = (r + 1) % 4, oa = (r + 2) % 4, ob = (r + 3) % 4;
                const bool open = at(i + si[a], j + sj[a]) == synth::empty_value &&
                                  at(i + si[b], j + sj[b]) == synth::empty_value &&
                                  at(i + si[a] + si[b], j + sj[a] + sj[b]) == synth::empty_value;
                const bool closed = at(i + si[oa], j + sj[oa]) == v && at(i + si[ob], j + sj[ob]) == v;
                EXPECT_FALSE(open && closed) << "redundant corner at line " << i << ", column " << j;
            }
        }
    }
    // Shows that thinning had work to do on this terrain, so the check above does not pass merely
    // for want of corners.
    EXPECT_GT(c.thinned_pixels, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SynthRaster,
    ::testing::Values(SynthCase{"hills_150x200_8_bands", params(150, 200, 4, 8, 0, false)},
                      SynthCase{"interval_250_on_220x130", params(220, 130, 11, 0, 250, false)},
                      SynthCase{"half_beyond_160x160", params(160, 160, 5, 6, 0, true)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SynthHalfBeyond, LowerLeftHalfLiesBelowTheLowestContour) {
    const synth::Contours c = synth::make_contours(params(200, 300, 2, 10, 0, true));
    // For 200 x 300 pixels the bound is 60000 * 2 / 5 = 24000, a little under half to leave room
    // for the transition.
    EXPECT_GT(c.below_lowest_pixels, c.raster.size() * 2 / 5);
    for (int i = 0; i < c.lines; ++i) {
        for (int j = 0; j < c.cols; ++j) {
            // Well past the transition along the diagonal: no line.
            if ((i + 0.5) / c.lines - (j + 0.5) / c.cols > 0.2) {
                ASSERT_EQ(c.raster[static_cast<std::size_t>(i) * c.cols + j], synth::empty_value) << i << " " << j;
            }
        }
    }
}

// Same seed and band count with 16 times the pixels: levels taken from the extremes of the sampled
// pixels could shift with the size.
TEST(SynthTerrain, LevelsDoNotDependOnTheRasterSize) {
    const synth::Contours small = synth::make_contours(params(100, 100, 9, 30, 0, false));
    const synth::Contours large = synth::make_contours(params(400, 400, 9, 30, 0, false));
    EXPECT_EQ(small.lowest, large.lowest);
    EXPECT_EQ(small.interval, large.interval);
}

TEST(SynthTerrain, RefusesParametersWithoutABand) {
    EXPECT_THROW(synth::make_contours(params(50, 50, 1, 1, 100000, false)), std::invalid_argument);
    EXPECT_THROW(synth::make_contours(params(0, 50, 1, 5, 0, false)), std::invalid_argument);
}

}  // namespace
