// The mixed zones (band zones whose boundary holds other contour values)
// against a plain flood fill of every zone on many small random grids.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "board.h"
#include "pixel_index.h"
#include "run.h"
#include "sourcemap.h"
#include "switches.h"
#include "zones.h"

namespace {

constexpr int E = empty_value;

struct Expected {
    std::vector<char> mixed_pixel;  // per pixel
    std::int64_t zones = 0, mixed = 0, mixed_pixels = 0, largest = 0, largest_levels = 0;
    // 1 when a later mixed zone as large as the largest has another number
    // of levels on its boundary.
    std::int64_t largest_tied_levels = 0;
};

// Zones flood-filled one by one, in the order of their first pixel line by
// line; a zone is mixed when a side neighbour of one of its pixels is a
// contour pixel of a value other than its band's bounds.
Expected flood_fill(const Grid& input, const Run& run) {
    const int lig = static_cast<int>(input.size()), col = static_cast<int>(input[0].size());
    Expected x;
    x.mixed_pixel.assign(static_cast<std::size_t>(lig) * col, 0);
    std::vector<char> seen(x.mixed_pixel.size(), 0);
    auto in_zone = [&](int i, int j) { return input[i][j] == E && run.tab[i][j] != 0; };
    for (int si = 0; si < lig; ++si)
        for (int sj = 0; sj < col; ++sj) {
            if (!in_zone(si, sj) || seen[si * col + sj]) continue;
            ++x.zones;
            const int band = run.tab[si][sj];
            std::vector<std::pair<int, int>> zone, stack{{si, sj}};
            std::set<int> levels;
            bool mixed = false;
            seen[si * col + sj] = 1;
            while (!stack.empty()) {
                const auto [i, j] = stack.back();
                stack.pop_back();
                zone.push_back({i, j});
                EXPECT_EQ(run.tab[i][j], band);
                const int di[4] = {-1, 0, 0, 1}, dj[4] = {0, -1, 1, 0};
                for (int d = 0; d < 4; ++d) {
                    const int a = i + di[d], b = j + dj[d];
                    if (a < 0 || a >= lig || b < 0 || b >= col) continue;
                    if (input[a][b] != E) {
                        levels.insert(input[a][b]);
                        if (input[a][b] != run.mit[band] && input[a][b] != run.mat[band]) mixed = true;
                    } else if (in_zone(a, b) && !seen[a * col + b]) {
                        seen[a * col + b] = 1;
                        stack.push_back({a, b});
                    }
                }
            }
            if (!mixed) continue;
            ++x.mixed;
            x.mixed_pixels += static_cast<std::int64_t>(zone.size());
            for (const auto& [i, j] : zone) x.mixed_pixel[i * col + j] = 1;
            if (static_cast<std::int64_t>(zone.size()) > x.largest) {
                x.largest = static_cast<std::int64_t>(zone.size());
                x.largest_levels = static_cast<std::int64_t>(levels.size());
                x.largest_tied_levels = 0;
            } else if (static_cast<std::int64_t>(zone.size()) == x.largest &&
                       static_cast<std::int64_t>(levels.size()) != x.largest_levels) {
                x.largest_tied_levels = 1;
            }
        }
    return x;
}

// Random contour rasters: pixels of five levels on a few lines and columns
// and scattered, so that zones of every band meet other levels.
Grid random_grid(std::mt19937& rng, int lig, int col) {
    Grid g(lig, std::vector<int>(col, E));
    std::uniform_int_distribution<int> level(0, 4), coin(0, 99);
    for (int k = 0; k < 3; ++k) {
        const int at = std::uniform_int_distribution<int>(0, col - 1)(rng), v = 100 + 10 * level(rng);
        for (int i = 0; i < lig; ++i)
            if (coin(rng) < 90) g[i][at] = v;
    }
    for (int k = 0; k < 2; ++k) {
        const int at = std::uniform_int_distribution<int>(0, lig - 1)(rng), v = 100 + 10 * level(rng);
        for (int j = 0; j < col; ++j)
            if (coin(rng) < 90) g[at][j] = v;
    }
    for (auto& row : g)
        for (int& v : row)
            if (coin(rng) < 4) v = 100 + 10 * level(rng);
    return g;
}

TEST(MixedZones, AgreeWithAFloodFillOfEveryZone) {
    std::mt19937 rng(20261224);
    std::int64_t zones = 0, mixed = 0, tied = 0;
    const int saved_threads = omp_get_max_threads();
    // The thread count and the run numbers as they were, however the test ends.
    struct Restore {
        int threads;
        ~Restore() {
            omp_set_num_threads(threads);
            gapfill_force_wide_indices(false);
        }
    } restore{saved_threads};
    for (int trial = 0; trial < 1000; ++trial) {
        // Every twentieth grid is large enough for the parallel loops, and is
        // judged at several thread counts (strips of several sizes), the
        // last time with the wide run numbers.
        const bool large = trial % 20 == 0;
        const int lig = std::uniform_int_distribution<int>(large ? 130 : 2, large ? 160 : 24)(rng);
        const int col = std::uniform_int_distribution<int>(large ? 130 : 3, large ? 160 : 24)(rng);
        const Grid input = random_grid(rng, lig, col);
        for (const int threads : large ? std::vector<int>{1, 2, 3, 5} : std::vector<int>{saved_threads}) {
            omp_set_num_threads(threads);
            gapfill_force_wide_indices(threads == 5);
            Board b(input);
            ASSERT_TRUE(set_band_table(b.run, 100, 140, 10));
            plages(b.run, b.run.nbplage);
            for (int i = 0; i < lig; ++i)
                for (int j = 0; j < col; ++j) b.run.itab[i][j] = input[i][j];  // the second read
            mark_input_pixels(b.run);
            SourceCensus census;
            find_band_zones(b.run, census);

            const Expected x = flood_fill(input, b.run);
            SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(lig) + " x " + std::to_string(col) +
                         ", " + std::to_string(threads) + " threads");
            EXPECT_EQ(census.band_zones, x.zones);
            EXPECT_EQ(census.mixed_zones, x.mixed);
            EXPECT_EQ(census.mixed_pixels, x.mixed_pixels);
            EXPECT_EQ(census.largest_mixed_zone, x.largest);
            EXPECT_EQ(census.largest_mixed_levels, x.largest_levels);
            for (int i = 0; i < lig; ++i)
                for (int j = 0; j < col; ++j) {
                    const int want = x.mixed_pixel[i * col + j] ? source_mixed_zone
                                     : input[i][j] != E         ? source_contour
                                                                : source_empty;
                    ASSERT_EQ(b.run.itab3[i][j], want) << "pixel " << i << ", " << j;
                }
            if (threads == (large ? 1 : saved_threads)) {
                zones += x.zones;
                mixed += x.mixed;
                tied += x.largest_tied_levels;
            }
        }
    }
    // The grids exercise both kinds of zone, and equally large mixed zones
    // with different levels, where only the first may give the count.
    EXPECT_GT(mixed, 100) << zones;
    EXPECT_GT(zones - mixed, 100) << zones;
    EXPECT_GT(tied, 0);
}

// One tall mixed zone crossing every strip, whose other levels lie only near
// its foot: its boundary's levels must come from all of its runs, whichever
// strip holds them.
TEST(MixedZones, TheLargestZoneCountsTheLevelsOfEveryStrip) {
    const int lig = 200, col = 100;  // enough pixels for the parallel loops
    Grid input(lig, std::vector<int>(col, E));
    for (int i = 0; i < lig; ++i) {
        input[i][0] = 100;
        input[i][col - 1] = 110;
    }
    input[190][40] = 120;
    input[192][60] = 130;
    const int saved_threads = omp_get_max_threads();
    struct Restore {
        int threads;
        ~Restore() { omp_set_num_threads(threads); }
    } restore{saved_threads};
    for (const int threads : {1, 2, 3, 5, 8}) {
        omp_set_num_threads(threads);
        Board b(input);
        ASSERT_TRUE(set_band_table(b.run, 100, 140, 10));
        plages(b.run, b.run.nbplage);
        for (int i = 0; i < lig; ++i)
            for (int j = 0; j < col; ++j) b.run.itab[i][j] = input[i][j];
        mark_input_pixels(b.run);
        SourceCensus census;
        find_band_zones(b.run, census);
        const Expected x = flood_fill(input, b.run);
        SCOPED_TRACE(std::to_string(threads) + " threads");
        EXPECT_EQ(x.largest_levels, 4);  // 100, 110, 120 and 130
        EXPECT_EQ(census.mixed_zones, 1);
        EXPECT_EQ(census.largest_mixed_zone, x.largest);
        EXPECT_EQ(census.largest_mixed_levels, x.largest_levels);
    }
}

}  // namespace
