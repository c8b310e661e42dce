// The nearest contour pixel against a search over every pixel of the set,
// on many small random grids: the contour trees pixel by pixel and run by
// run (with and without their column index, in 16- and 32-bit
// coordinates), and the scan-order search with and without a bound.  (The
// rectangle's distance transform has its own such test, RefinedDistances.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "nearest.h"

namespace {

using contour_index::ContourPixel;
using contour_index::ContourSet;
using contour_index::RunScratch;

struct Pixels {
    int lines = 0;
    int cols = 0;
    std::vector<int> index;  // per pixel: its contour (1 ..), 0 for none
    int at(int i, int j) const { return index[static_cast<std::size_t>(i) * cols + j]; }
};

Pixels random_pixels(std::mt19937_64& rng, int contours) {
    Pixels p;
    p.lines = static_cast<int>(rng() % 40) + 1;
    p.cols = static_cast<int>(rng() % 70) + 1;
    p.index.assign(static_cast<std::size_t>(p.lines) * p.cols, 0);
    // Sparse sets (a tree alone) and dense ones (a column index too).
    const unsigned per_mille = rng() % 2 == 0 ? static_cast<unsigned>(rng() % 30) + 1 : static_cast<unsigned>(rng() % 600) + 100;
    for (int& v : p.index) {
        if (rng() % 1000 < per_mille) v = static_cast<int>(rng() % contours) + 1;
    }
    return p;
}

// Smallest squared distance from (i, j) to the pixels of contour c, or -1.
std::int64_t brute(const Pixels& p, int c, int i, int j) {
    std::int64_t best = -1;
    for (int a = 0; a < p.lines; ++a)
        for (int b = 0; b < p.cols; ++b) {
            if (p.at(a, b) != c) continue;
            const std::int64_t d2 = static_cast<std::int64_t>(a - i) * (a - i) + static_cast<std::int64_t>(b - j) * (b - j);
            if (best < 0 || d2 < best) best = d2;
        }
    return best;
}

// The set as the band interpolation files it: counts and column ranges,
// the layout, the pixels in scan order, the trees.
template <typename Coord>
void fill(const Pixels& p, int contours, bool column_index, ContourSet<Coord>& set) {
    set.nb_col = p.cols;
    set.contours.assign(static_cast<std::size_t>(contours) + 1, {});
    for (int i = 0; i < p.lines; ++i)
        for (int j = 0; j < p.cols; ++j) {
            const int c = p.at(i, j);
            if (c == 0) continue;
            auto& t = set.contours[static_cast<std::size_t>(c)];
            ++t.count;
            t.col_lo = std::min(t.col_lo, j);
            t.col_hi = std::max(t.col_hi, j);
        }
    set.lay_out();
    if (!column_index) {
        for (auto& t : set.contours) t.by_column = false;
    }
    std::vector<std::size_t> next(set.contours.size());
    for (std::size_t c = 0; c < next.size(); ++c) next[c] = set.contours[c].first;
    for (int i = 0; i < p.lines; ++i)
        for (int j = 0; j < p.cols; ++j) {
            const int c = p.at(i, j);
            if (c != 0) set.pixels[next[static_cast<std::size_t>(c)]++] = {static_cast<Coord>(i), static_cast<Coord>(j)};
        }
    for (std::size_t c = 0; c < set.contours.size(); ++c) set.build(c);
}

template <typename Coord>
void check_trees(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int contours = static_cast<int>(rng() % 3) + 1;
    const Pixels p = random_pixels(rng, contours);
    const bool column_index = rng() % 3 != 0;
    ContourSet<Coord> set;
    fill(p, contours, column_index, set);
    RunScratch scratch;
    std::vector<std::int64_t> d2(static_cast<std::size_t>(p.cols));
    for (int c = 1; c <= contours; ++c) {
        const bool has = set.contours[static_cast<std::size_t>(c)].count > 0;
        for (int i = 0; i < p.lines; ++i) {
            // Pixel by pixel, from no bound.
            for (int j = 0; j < p.cols; ++j) {
                contour_index::Nearest<Coord> n{std::numeric_limits<std::int64_t>::max(), nullptr};
                set.nearest(static_cast<std::size_t>(c), i, j, n);
                const std::int64_t want = brute(p, c, i, j);
                if (!has) {
                    ASSERT_EQ(n.at, nullptr) << "seed " << seed;
                    continue;
                }
                ASSERT_EQ(n.d2, want) << "seed " << seed << ", contour " << c << ", pixel " << i << "," << j;
                ASSERT_NE(n.at, nullptr);
                ASSERT_EQ(p.at(n.at->line, n.at->col), c) << "seed " << seed;
                ASSERT_EQ(contour_index::squared_distance(*n.at, i, j), want) << "seed " << seed;
            }
            if (!has) continue;
            // Runs of pixels of no contour, as the zone pixels are, with the
            // contour indexes of the lines around them.
            const int* near[3] = {i > 0 ? &p.index[static_cast<std::size_t>(i - 1) * p.cols] : nullptr,
                                  &p.index[static_cast<std::size_t>(i) * p.cols],
                                  i + 1 < p.lines ? &p.index[static_cast<std::size_t>(i + 1) * p.cols] : nullptr};
            const ContourPixel<Coord>* hint = nullptr;
            if (rng() % 2 == 0) hint = &set.pixels[set.contours[static_cast<std::size_t>(c)].first];
            for (int a = 0; a < p.cols;) {
                if (p.at(i, a) != 0) {
                    ++a;
                    continue;
                }
                int b = a;
                while (b + 1 < p.cols && p.at(i, b + 1) == 0 && rng() % 8 != 0) ++b;
                set.run_distances(static_cast<std::size_t>(c), i, a, b, near, hint, d2.data(), scratch);
                for (int j = a; j <= b; ++j) {
                    ASSERT_EQ(d2[static_cast<std::size_t>(j - a)], brute(p, c, i, j))
                        << "seed " << seed << ", contour " << c << ", run " << a << ".." << b << " of line " << i
                        << ", pixel " << j << (column_index ? "" : ", no column index");
                }
                a = b + 1;
            }
        }
    }
}

TEST(NearestPixel, ContourTreesAreTheFullSearchNarrow) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        check_trees<std::uint16_t>(seed);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(NearestPixel, ContourTreesAreTheFullSearchWide) {
    for (std::uint64_t seed = 1001; seed <= 1200; ++seed) {
        check_trees<std::int32_t>(seed);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The scan-order search: the smallest squared distance and a pixel at it;
// with a bound, the bound itself unless a pixel nearer than it exists, and
// then the pixel the full search finds.
TEST(NearestPixel, ScanOrderSearchIsTheFullSearch) {
    std::mt19937_64 rng(7);
    for (int n = 0; n < 2000; ++n) {
        const int lines = static_cast<int>(rng() % 30) + 1;
        const std::int64_t cols = static_cast<std::int64_t>(rng() % 30) + 1;
        std::vector<std::int64_t> pixels;
        const unsigned per_mille = static_cast<unsigned>(rng() % 200);
        for (std::int64_t k = 0; k < lines * cols; ++k) {
            if (rng() % 1000 < per_mille) pixels.push_back(k);
        }
        const int i = static_cast<int>(rng() % lines);
        const int j = static_cast<int>(rng() % cols);
        std::int64_t want = -1;
        for (const std::int64_t q : pixels) {
            const std::int64_t di = q / cols - i;
            const std::int64_t dj = q % cols - j;
            if (want < 0 || di * di + dj * dj < want) want = di * di + dj * dj;
        }
        std::int64_t found = -1;
        ASSERT_EQ(nearest_in_scan_order(pixels, cols, i, j, found), want) << "case " << n;
        if (want >= 0) {
            ASSERT_TRUE(std::binary_search(pixels.begin(), pixels.end(), found)) << "case " << n;
            const std::int64_t di = found / cols - i;
            const std::int64_t dj = found % cols - j;
            ASSERT_EQ(di * di + dj * dj, want) << "case " << n;
        }
        const std::int64_t bound = static_cast<std::int64_t>(rng() % 200);
        std::int64_t bounded_found = -1;
        const std::int64_t bounded = nearest_in_scan_order(pixels, cols, i, j, bounded_found, bound);
        if (want >= 0 && want < bound) {
            ASSERT_EQ(bounded, want) << "case " << n;
            ASSERT_EQ(bounded_found, found) << "case " << n;
        } else if (want < 0 || want > bound) {
            ASSERT_EQ(bounded, bound) << "case " << n;
            ASSERT_EQ(bounded_found, std::numeric_limits<std::int64_t>::max()) << "case " << n;
        } else {
            ASSERT_EQ(bounded, bound) << "case " << n;  // as near as the bound: either
        }
    }
}

}  // namespace
