// The contour field (levels, areas, their kinds and boundaries) and the
// refined driver's pass over the pixels, against their literal versions on
// many small random grids, on one thread and on several (grids large
// enough to be cut into blocks of lines).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <omp.h>

#include "contour_field.h"
#include "literal_contour_field.h"
#include "refined.h"
#include "refined_steps.h"
#include "run.h"
#include "sourcemap.h"
#include "switches.h"

namespace {

// A random grid: contour lines running down the grid one band apart (band
// areas), closed squares (summits, pits), scattered contour pixels, some of
// an altitude off the table (mixed areas); the zone map mostly the band
// each pixel lies in along its line; fractions with NaN here and there.
struct Case {
    ::Run run;
    std::vector<float> fractions;
};

void make_case(Case& c, std::uint32_t seed, int lines, int cols) {
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    ::Run& run = c.run;
    ASSERT_TRUE(make_grids(run, lines, cols));
    ASSERT_TRUE(set_band_table(run, 0, 60, 10));
    if (next() % 4 == 0) {  // two bands alike: the table is searched for the area's band
        run.mit[4] = run.mit[3];
        run.mat[4] = run.mat[3];
    }
    const int count = 1 + static_cast<int>(next() % 6);
    std::vector<int> at(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) at[t] = static_cast<int>((t + 1) * cols / (count + 1));
    const int noise = static_cast<int>(next() % 20);  // per mille
    for (int i = 0; i < lines; ++i) {
        for (int t = 0; t < count; ++t) at[t] += static_cast<int>(next() % 3) - 1;  // lines wander
        int crossed = 0;
        for (int j = 0; j < cols; ++j) {
            bool contour = false;
            int value = 0;
            for (int t = 0; t < count; ++t) {
                if (at[t] == j) contour = true, value = 10 * t, crossed = t + 1;
            }
            if (!contour && static_cast<int>(next() % 1000) < noise) {
                contour = true;
                value = next() % 7 == 0 ? 5 : 10 * static_cast<int>(next() % 7);
            }
            run.itab3[i][j] = static_cast<unsigned short>(contour ? static_cast<unsigned>(source_contour) : 2 + next() % 4);
            run.itab[i][j] = contour ? value : static_cast<int>(next() % 80) - 5;
            run.tab[i][j] = static_cast<zone_t>(next() % 5 == 0 ? next() % 9 : crossed);
        }
    }
    for (int n = static_cast<int>(next() % 4); n > 0; --n) {  // squares
        const int size = 2 + static_cast<int>(next() % 8);
        const int i0 = static_cast<int>(next() % lines);
        const int j0 = static_cast<int>(next() % cols);
        const int value = 10 * static_cast<int>(next() % 7);
        for (int i = i0; i <= i0 + size && i < lines; ++i) {
            for (int j = j0; j <= j0 + size && j < cols; ++j) {
                if (i != i0 && i != i0 + size && j != j0 && j != j0 + size) continue;
                run.itab3[i][j] = source_contour;
                run.itab[i][j] = value;
            }
        }
    }
    c.fractions.resize(static_cast<std::size_t>(lines) * cols);
    for (float& x : c.fractions) {
        x = next() % 6 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(next() % 1000) / 1000;
    }
}

// A grid of many small areas: the random grid's tables, its contour
// pixels replaced by a lattice (every even line and every even column) with
// some of its pixels left out, so that the one-pixel cells join into larger
// areas here and there; the lattice's altitudes at random, so that the areas
// have one, two or more levels.  Tens of thousands of areas on the larger
// grids, more than the labelling keeps at hand at a time.
void make_lattice(Case& c, std::uint32_t seed, int lines, int cols) {
    make_case(c, seed, lines, cols);
    const auto next = [&] { return seed = seed * 22695477u + 1u, seed >> 8; };
    ::Run& run = c.run;
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            const bool even_line = i % 2 == 0;
            const bool even_column = j % 2 == 0;
            // The lattice's crossings always, its sides mostly, its cells never.
            const bool lattice = even_line && even_column ? true : even_line || even_column ? next() % 8 != 0 : false;
            run.itab3[i][j] = static_cast<unsigned short>(lattice ? static_cast<unsigned>(source_contour) : 2 + next() % 4);
            run.itab[i][j] = lattice ? 10 * static_cast<int>(next() % 4) : static_cast<int>(next() % 80) - 5;
        }
    }
}

struct Size {
    int lines;
    int cols;
};
// Small grids on one block; large ones (16384 cells or more) in blocks.
const Size sizes[] = {{1, 1}, {1, 9}, {7, 1}, {5, 6}, {12, 17}, {23, 40}, {40, 23}, {128, 128}, {131, 150}, {300, 60}};
// Lattices, the last ones of many areas.
const Size lattice_sizes[] = {{5, 6}, {31, 40}, {120, 90}, {300, 300}};

using Maker = void (*)(Case&, std::uint32_t, int, int);
struct Grids {
    Maker make;
    const Size* begin;
    const Size* end;
    int rounds;  // the most rounds of seeds a test takes (the plain field is slow on many areas)
};
const Grids grids[] = {{make_case, std::begin(sizes), std::end(sizes), 4},
                       {make_lattice, std::begin(lattice_sizes), std::end(lattice_sizes), 1}};

TEST(ContourField, TheAreasAndBoundariesAreTheFloodFills) {
    const int threads = omp_get_max_threads();
    std::size_t most_areas = 0;
    for (const Grids& g : grids) {
        std::uint32_t seed = 11;
        for (int round = 0; round < std::min(3, g.rounds); ++round) {
            for (const Size& size : std::vector<Size>(g.begin, g.end)) {
                seed = seed * 7 + 3;
                Case fresh;
                g.make(fresh, seed, size.lines, size.cols);
                const literal::ContourField plain = literal::contour_field(fresh.run);
                most_areas = std::max(most_areas, plain.areas.size());
                // Every area's boundary listed by the labelling, the usual
                // limit, and every one found in its box.
                for (const std::int64_t listed_from : {std::int64_t{0}, std::int64_t{4096}, std::int64_t{1} << 62})
                for (const int n : {1, 3, 14}) {
                    Case c;
                    g.make(c, seed, size.lines, size.cols);
                    omp_set_num_threads(n);
                    contour_field_set_listed_box_cells(listed_from);
                    ContourField f;
                    build_contour_field(c.run, f);
                    std::vector<char> wanted(f.areas.size());
                    for (std::size_t a = 0; a < wanted.size(); ++a) wanted[a] = (a * 7 + seed) % 3 != 0;
                    collect_boundaries(c.run, f, wanted);
                    contour_field_set_listed_box_cells(4096);
                    omp_set_num_threads(threads);
                    const auto where = [&] {
                        return ::testing::Message() << "seed " << seed << ", " << size.lines << " x " << size.cols << " on "
                                                    << n << ", listed from " << listed_from << " cells";
                    };
                    ASSERT_EQ(f.values, plain.values) << where();
                    ASSERT_EQ(f.of_level, plain.of_level) << where();
                    for (int i = 0; i < size.lines; ++i) {
                        for (int j = 0; j < size.cols; ++j) {
                            ASSERT_EQ(f.level[i][j], plain.level[i][j]) << where() << " at " << i << ", " << j;
                            ASSERT_EQ(f.area[i][j], plain.area[i][j]) << where() << " at " << i << ", " << j;
                        }
                    }
                    ASSERT_EQ(f.areas.size(), plain.areas.size()) << where();
                    for (std::size_t a = 0; a < f.areas.size(); ++a) {
                        const Area& x = f.areas[a];
                        const literal::Area& y = plain.areas[a];
                        ASSERT_EQ(std::vector<int>(x.levels.begin(), x.levels.end()), y.levels) << where() << " area " << a;
                        ASSERT_EQ(x.kind, y.kind) << where() << " area " << a;
                        ASSERT_EQ(x.reaches_edge, y.reaches_edge) << where() << " area " << a;
                        ASSERT_TRUE(x.box.line_lo == y.box.line_lo && x.box.line_hi == y.box.line_hi &&
                                    x.box.col_lo == y.box.col_lo && x.box.col_hi == y.box.col_hi)
                            << where() << " area " << a;
                        std::vector<std::int64_t> scratch;
                        if (wanted[a]) {
                            ASSERT_EQ(area_boundary(f, static_cast<int>(a), scratch), plain.boundary[a])
                                << where() << " area " << a;
                        }
                    }
                }
            }
        }
    }
    // Some grid holds more areas than the labelling's table of recent
    // pairs has slots (1 << 14).
    EXPECT_GT(most_areas, std::size_t{1} << 14);
}

TEST(ContourField, ThePassTakesTheBandPixelsAndListsTheRestAsTheRuleReads) {
    const int threads = omp_get_max_threads();
    for (const Grids& g : grids) {
        std::uint32_t seed = 29;
        for (int round = 0; round < std::min(4, g.rounds); ++round) {
            for (const Size& size : std::vector<Size>(g.begin, g.end)) {
                seed = seed * 7 + 3;
                RefinedSteps steps;
                steps.mixed_zones = seed & 1;
                steps.shaped_ends = seed & 2;
                steps.first_line_column = seed & 4;
                steps.fractions = (seed & 8) || round == 0;
                steps.curved_bands = seed & 16;
                const bool with_fractions = (steps.fractions || steps.curved_bands) && (seed & 32) == 0;
                for (const int n : {1, 3, 14}) {
                    Case c;
                    g.make(c, seed, size.lines, size.cols);
                    c.run.refined = steps;
                    omp_set_num_threads(n);
                    ContourField f;
                    build_contour_field(c.run, f);
                    RefinedSurface s;
                    s.lines = size.lines;
                    s.cols = size.cols;
                    s.z.resize(c.fractions.size());
                    std::copy(c.fractions.begin(), c.fractions.end(), s.z.begin());
                    const AreaPixels listed = take_band_pixels(c.run, f, s, with_fractions);
                    omp_set_num_threads(threads);
                    // The literal pass on a copy of the same grids, with the
                    // same (checked above) field.
                    Case p;
                    g.make(p, seed, size.lines, size.cols);
                    p.run.refined = steps;
                    std::vector<float> z = p.fractions;
                    const auto plain = literal::take_band_pixels(p.run, f, z, with_fractions);
                    const auto where = [&] {
                        return ::testing::Message() << "seed " << seed << ", " << size.lines << " x " << size.cols << " on "
                                                    << n;
                    };
                    std::vector<std::vector<std::int64_t>> lists(listed.size());
                    for (std::size_t a = 0; a < listed.size(); ++a) lists[a].assign(listed[a].begin(), listed[a].end());
                    ASSERT_EQ(lists, plain) << where();
                    ASSERT_EQ(std::memcmp(s.z.data(), z.data(), z.size() * sizeof(float)), 0) << where();
                    for (int i = 0; i < size.lines; ++i) {
                        for (int j = 0; j < size.cols; ++j) {
                            ASSERT_EQ(c.run.itab[i][j], p.run.itab[i][j]) << where() << " at " << i << ", " << j;
                            ASSERT_EQ(c.run.itab3[i][j], p.run.itab3[i][j]) << where() << " at " << i << ", " << j;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
