// Distance-ratio interpolation: worked altitudes, the progress text, and the
// fast band pass against the literal one (labelling, second read, bands) on
// random contour rasters and for several thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "interpolation.h"
#include "literal_bands.h"
#include "run.h"
#include "zones.h"

#include "../tools/synth_terrain.h"

namespace {

struct Offset {
    int di;
    int dj;
};

// One zone pixel at the centre of a 9 x 9 raster, with contour pixels of the
// band's lower value, of its upper value and of some other value around it.
struct AltitudeCase {
    const char* name;
    int mit;
    int interval;
    std::vector<Offset> lower;
    std::vector<Offset> upper;
    std::vector<Offset> other;
    int altitude;
};

void PrintTo(const AltitudeCase& c, std::ostream* os) { *os << c.name; }

class InterpolationAltitude : public ::testing::TestWithParam<AltitudeCase> {};

TEST_P(InterpolationAltitude, WorkedValue) {
    const AltitudeCase& c = GetParam();
    const int n = 9, mid = 4;
    for (const bool fast : {true, false}) {
        ::Run run;
        std::ostringstream con;
        run.out = &con;
        ASSERT_TRUE(make_grids(run, n, n));
        ASSERT_TRUE(set_band_table(run, c.mit, c.mit + c.interval, c.interval));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) run.itab[i][j] = empty_value;
        for (const Offset& o : c.lower) run.itab[mid + o.di][mid + o.dj] = c.mit;
        for (const Offset& o : c.upper) run.itab[mid + o.di][mid + o.dj] = c.mit + c.interval;
        for (const Offset& o : c.other) run.itab[mid + o.di][mid + o.dj] = c.mit + 3 * c.interval;
        run.tab[mid][mid] = 1;
        if (fast) interpolate_bands(run);
        else literal::interpolate_bands(run);
        const char* who = fast ? "fast" : "literal";
        EXPECT_EQ(run.itab[mid][mid], c.altitude) << who;
        for (const Offset& o : c.lower) EXPECT_EQ(run.tab[mid + o.di][mid + o.dj], 1) << who << ": stamped";
        for (const Offset& o : c.upper) EXPECT_EQ(run.tab[mid + o.di][mid + o.dj], 0) << who << ": not stamped";
        EXPECT_EQ(run.itab[0][0], empty_value) << who << ": zone 0 keeps its input value";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Interpolation, InterpolationAltitude,
    ::testing::Values(
        AltitudeCase{"quarter", 100, 20, {{0, -1}}, {{0, 3}}, {}, 105},
        AltitudeCase{"third_truncated", 100, 10, {{0, -1}}, {{0, 2}}, {}, 103},
        AltitudeCase{"negative_truncates_upward", -100, 10, {{0, -1}}, {{0, 2}}, {}, -96},
        AltitudeCase{"exact_middle", 100, 50, {{0, -2}}, {{2, 0}}, {}, 125},
        AltitudeCase{"diagonal_step", 0, 100, {{0, -1}}, {{1, 1}}, {}, 41},
        // 3 / (sqrt 2 + sqrt 8) * sqrt 2 is 1 in exact arithmetic; in
        // extended precision the sum is 100.99999999999999994 (in double
        // it would be 101).
        AltitudeCase{"extended_precision", 100, 3, {{-1, -1}}, {{2, 2}}, {}, 100},
        AltitudeCase{"lower_absent", 100, 10, {}, {{0, 1}}, {}, 109},
        AltitudeCase{"upper_absent", 100, 10, {{0, 1}}, {}, {}, 100},
        AltitudeCase{"both_absent", 100, 10, {}, {}, {}, 105},
        AltitudeCase{"both_absent_odd_interval", 0, 7, {}, {}, {}, 3},
        // The nearest lower pixel lies beyond a contour of another value,
        // and the nearer of two lower pixels counts: 100 + 10 / 4 * 3.
        AltitudeCase{"nearest_beyond_another_contour", 100, 10, {{0, -3}, {-4, -3}}, {{0, 1}}, {{0, -1}, {0, -2}},
                     107}),
    [](const ::testing::TestParamInfo<AltitudeCase>& info) { return std::string(info.param.name); });

// Two bands, no zone pixel, 101 lines: every band prints its messages and
// the lines 50 and 100 (the last line), and stamps its lower contour.
TEST(Interpolation, BandsWithoutZonePixelsPrintAndStamp) {
    for (const bool fast : {true, false}) {
        ::Run run;
        std::ostringstream con;
        run.out = &con;
        ASSERT_TRUE(make_grids(run, 101, 3));
        ASSERT_TRUE(set_band_table(run, 100, 120, 10));
        for (int i = 0; i < 101; ++i)
            for (int j = 0; j < 3; ++j) run.itab[i][j] = empty_value;
        run.itab[7][0] = 100;
        run.itab[7][1] = 110;
        run.itab[7][2] = 120;
        if (fast) interpolate_bands(run);
        else literal::interpolate_bands(run);
        const std::string lines = "\n line 50 \n line 100 ";
        EXPECT_EQ(con.str(),
                  "\n\n tratamiento en la zona codificada con el valor 1 \n y comprendida entre las curvas 100 y 110 \n" +
                      lines +
                      "\n\n tratamiento en la zona codificada con el valor 2 \n y comprendida entre las curvas 110 y 120 \n" +
                      lines);
        EXPECT_EQ(run.tab[7][0], 1);
        EXPECT_EQ(run.tab[7][1], 2);
        EXPECT_EQ(run.tab[7][2], 0);
        EXPECT_EQ(run.itab[7][0], 100);
        EXPECT_EQ(run.itab[7][1], 110);
        EXPECT_EQ(run.itab[7][2], 120);
        EXPECT_EQ(run.itab[8][1], empty_value);
    }
}

// Everything the band pass leaves behind, after the labelling and the
// second read of the raster.
struct BandPass {
    std::vector<int> labelled_tab, labelled_itab;
    std::vector<int> tab, itab, itab2;
    std::string console;
};

// With a zone map given, it replaces the labelling.
BandPass band_pass(bool fast, const literal::BandRaster& r, const std::vector<int>* zones = nullptr) {
    BandPass out;
    Run run;
    std::ostringstream con;
    run.out = &con;
    if (!make_grids(run, r.lines, r.cols) || !set_band_table(run, r.lower, r.upper, r.interval)) {
        ADD_FAILURE() << "no grid or band table";
        return out;
    }
    auto read_raster = [&]() {
        for (int i = 0; i < r.lines; ++i)
            for (int j = 0; j < r.cols; ++j) run.itab[i][j] = r.cells[static_cast<std::size_t>(i) * r.cols + j];
    };
    auto snapshot = [&](std::vector<int>& v, auto grid) {
        for (int i = 0; i < r.lines; ++i)
            for (int j = 0; j < r.cols; ++j) v.push_back(grid[i][j]);
    };
    read_raster();
    if (zones != nullptr) {
        for (int i = 0; i < r.lines; ++i)
            for (int j = 0; j < r.cols; ++j)
                run.tab[i][j] = static_cast<zone_t>((*zones)[static_cast<std::size_t>(i) * r.cols + j]);
    } else if (fast) {
        plages(run, run.nbplage);
    } else {
        literal::plages(run, run.nbplage);
    }
    snapshot(out.labelled_tab, run.tab);
    snapshot(out.labelled_itab, run.itab);
    read_raster();
    if (fast) interpolate_bands(run);
    else literal::interpolate_bands(run);
    snapshot(out.tab, run.tab);
    snapshot(out.itab, run.itab);
    snapshot(out.itab2, run.itab2);
    out.console = con.str();
    return out;
}

void expect_same(const BandPass& fast, const BandPass& slow, const std::string& what) {
    ASSERT_EQ(fast.labelled_tab, slow.labelled_tab) << what << ": tab after the labelling";
    ASSERT_EQ(fast.labelled_itab, slow.labelled_itab) << what << ": itab after the labelling";
    ASSERT_EQ(fast.tab, slow.tab) << what << ": tab";
    ASSERT_EQ(fast.itab, slow.itab) << what << ": itab";
    ASSERT_EQ(fast.itab2, slow.itab2) << what << ": itab2";
    ASSERT_EQ(fast.console, slow.console) << what << ": console";
}

TEST(InterpolationDifferential, RandomRastersMatchTheLiteralBandPass) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        const literal::BandRaster r = literal::random_band_raster(seed, 1, 40);
        const std::string what = "seed " + std::to_string(seed) + ", " + std::to_string(r.lines) + " x " +
                                 std::to_string(r.cols) + ", answers " + std::to_string(r.lower) + " " +
                                 std::to_string(r.upper) + " " + std::to_string(r.interval);
        expect_same(band_pass(true, r), band_pass(false, r), what);
    }
}

// Zone maps that the labelling would not make: random band numbers (up to
// one past the last band) on random pixels, contour pixels included, so
// that zones lack their lower or upper contour, lie on a contour, or are
// removed by an earlier band's stamp.
TEST(InterpolationDifferential, ArbitraryZoneMapsMatchTheLiteralBandPass) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const literal::BandRaster r = literal::random_band_raster(seed, 1, 30);
        std::mt19937_64 rng(seed);
        const int nbplage = static_cast<int>(std::max<std::int64_t>(0, band_count(r.lower, r.upper, r.interval)));
        std::vector<int> zones(r.cells.size());
        const double p = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        for (int& z : zones)
            z = std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p
                    ? static_cast<int>(std::uniform_int_distribution<int>(0, nbplage + 1)(rng))
                    : 0;
        const std::string what = "seed " + std::to_string(seed) + ", " + std::to_string(r.lines) + " x " +
                                 std::to_string(r.cols) + ", arbitrary zones";
        expect_same(band_pass(true, r, &zones), band_pass(false, r, &zones), what);
    }
}

// A raster wider than 65536 columns (stored with 32-bit coordinates): walls
// of contour pixels across its 5 lines, some broken, thousands of columns
// apart, with a few stray contour pixels between them.
TEST(InterpolationDifferential, WideRasterMatchesTheLiteralBandPass) {
    literal::BandRaster r;
    r.lines = 5;
    r.cols = 70001;
    r.lower = 100;
    r.upper = 140;
    r.interval = 10;
    r.cells.assign(static_cast<std::size_t>(r.lines) * r.cols, empty_value);
    std::mt19937_64 rng(77);
    auto uni = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    int level = 1;
    for (int col = uni(0, 3000); col < r.cols; col += uni(500, 6000)) {
        level = std::clamp(level + uni(-1, 1), 0, 5);
        for (int i = 0; i < r.lines; ++i)
            if (uni(0, 9) != 0) r.cells[static_cast<std::size_t>(i) * r.cols + col] = 100 + 10 * level;
    }
    for (int n = 0; n < 20; ++n) r.cells[static_cast<std::size_t>(uni(0, r.lines - 1)) * r.cols + uni(0, r.cols - 1)] = 100 + 10 * uni(0, 4);
    const BandPass fast = band_pass(true, r);
    std::size_t zone_pixels = 0;
    for (const int k : fast.labelled_tab) zone_pixels += k != 0;
    EXPECT_GT(zone_pixels, 50000u) << "the raster should hold zones";
    expect_same(fast, band_pass(false, r), "5 x 70001 raster");
}

// Larger rasters (long lines, lines beyond 50, deep trees) with one and
// with several threads.
TEST(InterpolationDifferential, LargerRastersAnyThreadCount) {
    const int threads = omp_get_max_threads();
    std::size_t zone_pixels = 0;
    for (std::uint64_t seed = 9001; seed <= 9006; ++seed) {
        const literal::BandRaster r = literal::random_band_raster(seed, 150, 200);
        const BandPass slow = band_pass(false, r);
        for (const int k : slow.labelled_tab) zone_pixels += k != 0;
        for (const int t : {1, 3}) {
            omp_set_num_threads(t);
            expect_same(band_pass(true, r), slow,
                        "seed " + std::to_string(seed) + ", " + std::to_string(r.lines) + " x " +
                            std::to_string(r.cols) + ", " + std::to_string(t) + " threads");
        }
    }
    omp_set_num_threads(threads);
    EXPECT_GT(zone_pixels, 20000u) << "the rasters should hold zones";
}

// Synthetic terrain cut by many contour levels (narrow bands: many
// contours per line, short runs, and each thread's searches moving from
// contour to contour), at one and at several threads.
TEST(InterpolationDifferential, ManyBandsAnyThreadCount) {
    const int threads = omp_get_max_threads();
    struct Case {
        int lines, cols, bands;
        std::uint64_t seed;
    };
    for (const Case& c : {Case{150, 230, 120, 5}, Case{210, 170, 250, 6}, Case{90, 400, 60, 7}}) {
        synth::Params p;
        p.lines = c.lines;
        p.cols = c.cols;
        p.bands = c.bands;
        p.seed = c.seed;
        const synth::Contours t = synth::make_contours(p);
        literal::BandRaster r;
        r.lines = t.lines;
        r.cols = t.cols;
        r.lower = t.lowest;
        r.upper = t.highest;
        r.interval = t.interval;
        r.cells.assign(t.raster.begin(), t.raster.end());
        const BandPass slow = band_pass(false, r);
        std::size_t zone_pixels = 0;
        for (const int k : slow.labelled_tab) zone_pixels += k != 0;
        EXPECT_GT(zone_pixels, static_cast<std::size_t>(r.lines) * r.cols / 20) << "the raster should hold zones";
        for (const int n : {1, 3}) {
            omp_set_num_threads(n);
            expect_same(band_pass(true, r), slow,
                        std::to_string(r.lines) + " x " + std::to_string(r.cols) + ", " + std::to_string(t.bands) +
                            " bands, " + std::to_string(n) + " threads");
        }
    }
    omp_set_num_threads(threads);
}

}  // namespace
