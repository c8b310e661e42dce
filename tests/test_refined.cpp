// The refined surface, step by step, on small hand-made grids whose result
// is known: a plane cut by the map's edge, a cone, a mixed zone made of two
// overwritten lines, the roundings, the centred smoothing; and the standard
// surface untouched when no step is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>

#include "averaging.h"
#include "contour_field.h"
#include "dilation.h"
#include "e2e_util.h"
#include "interpolation.h"
#include "refined.h"
#include "refined_steps.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "switches.h"
#include "zones.h"

namespace {

constexpr int E = empty_value;
using Grid = std::vector<std::vector<int>>;

// The phases in the driver's order, in memory, on a contour grid.
struct Pipeline {
    ::Run run;
    std::ostringstream console;
    RefinedSurface surface;

    Pipeline(const Grid& input, int lower, int upper, int interval, int maille, const RefinedSteps& steps) {
        run.out = &console;
        const int lines = static_cast<int>(input.size());
        const int cols = static_cast<int>(input[0].size());
        EXPECT_TRUE(make_grids(run, lines, cols));
        EXPECT_TRUE(set_band_table(run, lower, upper, interval));
        run.refined = steps;
        load(input);
        plages(run, run.nbplage);
        load(input);
        mark_input_pixels(run);
        prepare_refined_interpolation(run);
        interpolate_bands(run);
        mark_filled_pixels(run, source_interpolated);
        dilation_phase(run);
        mark_filled_pixels(run, source_dilation);
        residual_averaging(run);
        mark_filled_pixels(run, source_averaging);
        refine_surface(run, surface);
        source = copy(run.itab3);
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) run.itab1[i][j] = run.itab[i][j];
        refined_smoothing_phase(run, surface, maille);
        result = copy(run.itab1);
    }
    Grid source;
    Grid result;
    double z(int i, int j) const { return surface.at(i, j); }

private:
    void load(const Grid& g) {
        for (int i = 0; i < run.nb_lig; ++i)
            for (int j = 0; j < run.nb_col; ++j) run.itab[i][j] = g[i][j];
    }
    template <typename T>
    Grid copy(T* const* m) const {
        Grid g(run.nb_lig, std::vector<int>(run.nb_col));
        for (int i = 0; i < run.nb_lig; ++i)
            for (int j = 0; j < run.nb_col; ++j) g[i][j] = static_cast<int>(m[i][j]);
        return g;
    }
};

// ---------------------------------------------------------------------------
// A plane z = 10 * column, 12 lines by 40 columns, cut by the map's edges,
// with its contours 100, 200 and 300 on columns 10, 20 and 30.  Between the
// contours the bands are the plane, line 0 included.  Beyond 100 and beyond
// 300 the areas reach the edge: shaped, they start with the plane's slope
// (one step of 100 over the 10 columns behind) and level off at the edge,
// at R = 10 columns from 100 and R = 9 from 300:
//     100 - 100 * (d - d^2 / 20) / 10   and   300 + 100 * (d - d^2 / 18) / 10.

Grid plane_contours() {
    Grid g(12, std::vector<int>(40, E));
    for (auto& line : g) line[10] = 100, line[20] = 200, line[30] = 300;
    return g;
}

double plane_expected(int j) {
    if (j < 10) {
        const double d = 10 - j;
        return 100 - 100 * (d - d * d / 20) / 10;
    }
    if (j > 30) {
        const double d = j - 30;
        return 300 + 100 * (d - d * d / 18) / 10;
    }
    return 10.0 * j;
}

TEST(RefinedPlane, EveryStepGivesTheExpectedSurface) {
    Pipeline p(plane_contours(), 100, 300, 100, 1, RefinedSteps::all());
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 40; ++j) {
            ASSERT_EQ(p.result[i][j], refined_integer(plane_expected(j), true)) << "line " << i << ", column " << j;
            ASSERT_NEAR(p.z(i, j), plane_expected(j), 1e-4) << "line " << i << ", column " << j;
        }
    }
    EXPECT_EQ(p.result[3][0], 50);
    EXPECT_EQ(p.result[3][39], 345);
    EXPECT_EQ(p.source[5][3], source_refined_edge);
    EXPECT_EQ(p.source[5][35], source_refined_edge);
    EXPECT_EQ(p.source[5][15], source_refined_curved);
    EXPECT_EQ(p.source[0][15], source_refined_first_line);
    EXPECT_EQ(p.source[5][10], source_contour);
}

// Each step alone changes only its own pixels; the others keep the
// standard value.
struct StepCase {
    const char* name;
    RefinedSteps steps;
    int line, column;   // a pixel that this step gives
    int code;           // its source code
};

class RefinedPlaneStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(RefinedPlaneStep, OnlyItsPixelsChange) {
    const StepCase& c = GetParam();
    Pipeline standard(plane_contours(), 100, 300, 100, 1, RefinedSteps{});
    Pipeline p(plane_contours(), 100, 300, 100, 1, c.steps);
    EXPECT_EQ(p.source[c.line][c.column], c.code);
    const auto want = [&](int j) { return refined_integer(plane_expected(j), c.steps.fractions); };
    EXPECT_EQ(p.result[c.line][c.column], want(c.column));
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 40; ++j) {
            if (p.source[i][j] == standard.source[i][j]) {
                ASSERT_EQ(p.result[i][j], standard.result[i][j]) << "line " << i << ", column " << j;
            } else {
                ASSERT_EQ(p.source[i][j], c.code) << "line " << i << ", column " << j;
                ASSERT_EQ(p.result[i][j], want(j)) << "line " << i << ", column " << j;
            }
        }
    }
}

RefinedSteps only(bool RefinedSteps::*step) {
    RefinedSteps s;
    s.*step = true;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RefinedPlaneStep,
    ::testing::Values(StepCase{"shaped_ends_low", only(&RefinedSteps::shaped_ends), 5, 2, source_refined_edge},
                      StepCase{"shaped_ends_high", only(&RefinedSteps::shaped_ends), 5, 38, source_refined_edge},
                      StepCase{"first_line", only(&RefinedSteps::first_line_column), 0, 14, source_refined_first_line},
                      StepCase{"fractions", only(&RefinedSteps::fractions), 5, 13, source_refined_band},
                      StepCase{"curved_bands", only(&RefinedSteps::curved_bands), 5, 13, source_refined_curved}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefinedPlane, TheRiseStopsAtOneInterval) {
    // Contours 100 and 200 two columns apart, then 27 columns beyond 200:
    // the band's slope would carry the area 675 above 200; it stops at 300.
    Grid g(6, std::vector<int>(40, E));
    for (auto& line : g) line[10] = 100, line[12] = 200;
    Pipeline p(g, 100, 200, 100, 1, RefinedSteps::all());
    EXPECT_EQ(p.result[3][13], 249);  // 200 + 100 * (1 - 1 / 54) / 2 = 249.07
    EXPECT_EQ(p.result[3][39], 300);
    for (int j = 13; j < 40; ++j) EXPECT_LE(p.z(3, j), 300.0) << j;
}

// ---------------------------------------------------------------------------
// A cliff coast: the 5 contour down column 15, the 10 contour down column
// 20, land between them, the sea left of 5.  On line 9 the 10 line runs
// over the 5 one, and on line 30 it plugs a gap in it from the sea's side,
// so the sea touches a 10 pixel at both.  That level
// lies behind the coast, not across the sea: the sea is an edge area of
// 5, shaped down from the band behind (5 over the 5 columns to 10), and
// where that slope carries it a whole interval down it lies at 0 exactly
// (columns 0 to 8, at least 7 pixels from the coast: 5 (7 - 49/30) / 5 >
// 5).  With a 10 pixel inside the sea as well (a knoll), 10 reaches the sea
// across it, and the sea stays the band 5 - 10, though 10 bounds it along
// less than a tenth as many pixels as 5 (3 against 38).

struct CoastCase {
    const char* name;
    bool knoll;  // a 10 pixel at line 3, column 4
};

class RefinedCoast : public ::testing::TestWithParam<CoastCase> {};

TEST_P(RefinedCoast, ALevelMetOnlyWhereTheLinesMergeLiesBehind) {
    const CoastCase& c = GetParam();
    Grid g(40, std::vector<int>(30, E));
    for (auto& line : g) line[15] = 5, line[20] = 10;
    g[9][15] = 10;
    // On line 30 the 10 line plugs a gap in the 5 one from the sea's side,
    // touching it only corner to corner.
    g[30][15] = E;
    g[30][14] = 10;
    if (c.knoll) g[3][4] = 10;
    Pipeline p(g, 5, 10, 5, 1, RefinedSteps::all());
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 15; ++j) {
            if (g[i][j] != E) continue;
            if (c.knoll) {
                EXPECT_NE(p.source[i][j], source_refined_edge) << c.name << " at " << i << "," << j;
                EXPECT_GE(p.z(i, j), 5.0) << c.name << " at " << i << "," << j;
                continue;
            }
            EXPECT_EQ(p.source[i][j], source_refined_edge) << c.name << " at " << i << "," << j;
            EXPECT_LE(p.z(i, j), 5.0) << c.name << " at " << i << "," << j;
            if (j <= 8) {
                EXPECT_EQ(p.z(i, j), 0.0) << c.name << " at " << i << "," << j;
            }
        }
        // The land stays the band, the ramp away from the merged pixel.
        if (std::abs(i - 9) >= 3 && std::abs(i - 30) >= 3) {
            EXPECT_NEAR(p.z(i, 17), 7.0, 1e-4) << c.name << " at line " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefinedCoast,
                         ::testing::Values(CoastCase{"cliff", false}, CoastCase{"knoll_in_the_sea", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Curved bands, worked by hand: contours 100, 200, 300, 400 on columns 10,
// 16, 19 and 21, so the bands are 6, 3 and 2 columns wide and steepen
// (slopes 16.67, 33.33, 50 per column).  In the middle band the end slopes
// are (6 * 33.33 + 3 * 16.67) / 9 = 27.78 and (2 * 33.33 + 3 * 50) / 5 =
// 43.33, i.e. 0.8333 and 1.3 bands per band width; the cubic gives, at
// t = 1/3 and 2/3, 0.2864 and 0.6098 of the interval: 228.64 and 260.98,
// where the ramp gives 233.33 and 266.67 and the parabola through the three
// upper contours 226.67 and 260.

TEST(RefinedCurvedBands, ABandFollowsTheSlopesOfItsNeighbours) {
    Grid g(6, std::vector<int>(30, E));
    for (auto& line : g) line[10] = 100, line[16] = 200, line[19] = 300, line[21] = 400;
    Pipeline p(g, 100, 400, 100, 1, RefinedSteps::all());
    RefinedSteps ramps = RefinedSteps::all();
    ramps.curved_bands = false;
    Pipeline straight(g, 100, 400, 100, 1, ramps);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(p.source[i][17], source_refined_curved);
        EXPECT_NEAR(p.z(i, 17), 228.64, 0.01) << i;
        EXPECT_NEAR(p.z(i, 18), 260.98, 0.01) << i;
        EXPECT_NEAR(straight.z(i, 17), 233.33, 0.01) << i;
    }
}

TEST(RefinedPlane, WithoutTheShapingTheEdgeAreasAreFlat) {
    // The standard gap filling: flat at the contour's altitude.
    Pipeline p(plane_contours(), 100, 300, 100, 1, only(&RefinedSteps::fractions));
    EXPECT_EQ(p.result[5][3], 100);
    EXPECT_EQ(p.result[5][36], 300);
}

// ---------------------------------------------------------------------------
// A cone: z = 400 - 20 r around the centre of a 41 x 41 grid, contours 100,
// 200 and 300 drawn as the pixels whose distance rounds to 15, 10 and 5.  The
// summit inside 300 rises; the expected value comes from distances found by
// brute force: 300 + 100 * (d - d^2 / 2R) / w, d from the pixel to its
// nearest 300 pixel q, w from q to the nearest 200 pixel, R the largest d.

TEST(RefinedCone, TheSummitRisesAsTheConeDoes) {
    const int n = 41;
    const int c = 20;
    Grid g(n, std::vector<int>(n, E));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const long r = std::lround(std::hypot(i - c, j - c));
            if (r == 5 || r == 10 || r == 15) g[i][j] = 400 - 20 * static_cast<int>(r);
        }
    }
    Pipeline p(g, 100, 300, 100, 1, RefinedSteps::all());
    const auto nearest = [&](int i, int j, int level, int& qi, int& qj) {
        double best = 1e300;
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                if (g[a][b] == level && std::hypot(a - i, b - j) < best) best = std::hypot(a - i, b - j), qi = a, qj = b;
        return best;
    };
    const auto inside = [&](int i, int j) { return std::hypot(i - c, j - c) < 4.5 && g[i][j] == E; };
    double reach = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            int qi = 0, qj = 0;
            if (inside(i, j)) reach = std::max(reach, nearest(i, j, 300, qi, qj));
        }
    }
    int summit = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (!inside(i, j)) continue;
            ++summit;
            int qi = 0, qj = 0, ri = 0, rj = 0;
            const double d = nearest(i, j, 300, qi, qj);
            // Any of the 300 pixels at that distance may be the one kept.
            bool matched = false;
            for (int a = 0; a < n; ++a)
                for (int b = 0; b < n; ++b) {
                    if (g[a][b] != 300 || std::fabs(std::hypot(a - i, b - j) - d) > 1e-9) continue;
                    const double w = nearest(a, b, 200, ri, rj);
                    const double want = 300 + std::min(100.0, 100 * (d - d * d / (2 * reach)) / w);
                    matched = matched || std::fabs(p.z(i, j) - want) < 1e-3;
                }
            EXPECT_EQ(p.source[i][j], source_refined_summit) << i << ", " << j;
            EXPECT_TRUE(matched) << i << ", " << j << ": " << p.z(i, j);
        }
    }
    EXPECT_GT(summit, 50);
    // The top rounds off half way between 300 and the cone's own top, 400.
    EXPECT_GT(p.z(c, c), 330);
    EXPECT_LE(p.z(c, c), 360);
    // Outside the last contour the land falls on to the edge of the map.
    EXPECT_EQ(p.source[0][0], source_refined_edge);
    EXPECT_LT(p.z(2, 2), 100);
    // Standard: the summit is flat at 300.
    Pipeline standard(g, 100, 300, 100, 1, RefinedSteps{});
    EXPECT_EQ(standard.result[c][c], 300);
}

// ---------------------------------------------------------------------------
// A mixed zone made of two overwritten lines: contour 100 on column 4, and
// on column 14 a line that is 200 on lines 0 .. 9 and 300 on lines 10 .. 19,
// where the 300 line runs over the 200 one (they are closer than a pixel
// there).  Between them one area whose boundary holds 100, 200 and 300.
// Expected values by brute force: the pixel's nearest contour, and the
// nearest contour of another level that lies across the pixel from it.

Grid overwritten_lines() {
    const int lines = 20;
    const int cols = 24;
    Grid g(lines, std::vector<int>(cols, E));
    for (int i = 0; i < lines; ++i) {
        g[i][4] = 100;
        g[i][14] = i < 10 ? 200 : 300;
        g[i][19] = i < 10 ? 300 : E;  // the 300 line, apart from the 200 one above
    }
    return g;
}

// The value brute force gives a pixel of the mixed zone (columns 5 .. 13):
// `across_only` takes, of the other levels, the nearest lying across from
// the own contour (the transforms' rule); otherwise the nearest of another
// level, across or not (the rule of the propagation for large zones).
double mixed_expected(const Grid& g, int i, int j, bool across_only) {
    const auto nearest = [&](int level, int& qi, int& qj) {
        double best = 1e300;
        for (int a = 0; a < static_cast<int>(g.size()); ++a)
            for (int b : {4, 14})  // the area's own boundary
                if (g[a][b] == level && std::hypot(a - i, b - j) < best) best = std::hypot(a - i, b - j), qi = a, qj = b;
        return best;
    };
    int oi = 0, oj = 0;
    int own = 100;
    double d0 = nearest(100, oi, oj);
    for (int level : {200, 300}) {
        int ai = 0, aj = 0;
        const double d = nearest(level, ai, aj);
        if (d < d0) d0 = d, own = level, oi = ai, oj = aj;
    }
    double d1 = 1e300;
    int other = 0;
    bool across = false;
    for (int level : {100, 200, 300}) {
        if (level == own) continue;
        int ai = 0, aj = 0;
        const double d = nearest(level, ai, aj);
        const bool a = (oi - i) * (ai - i) + (oj - j) * (aj - j) <= 0;
        if ((a || !across_only) && d < d1) d1 = d, other = level, across = a;
    }
    if (other == 0) return std::nan("");
    if (across) return own + (other - own) * d0 / (d0 + d1);
    const double rise = std::clamp((own - other) * d0 / std::max(1.0, d1 - d0), -100.0, 100.0);
    return std::clamp(own + rise, 100.0, 300.0);
}

TEST(RefinedMixedZone, EachPixelLiesBetweenItsOwnContours) {
    const Grid g = overwritten_lines();
    Pipeline p(g, 100, 300, 100, 1, RefinedSteps::all());
    Pipeline standard(g, 100, 300, 100, 1, RefinedSteps{});
    for (int i = 0; i < 20; ++i) {
        for (int j = 5; j < 14; ++j) {
            const double want = mixed_expected(g, i, j, true);
            ASSERT_FALSE(std::isnan(want)) << i << ", " << j;
            EXPECT_EQ(p.source[i][j], source_refined_mixed) << i << ", " << j;
            EXPECT_NEAR(p.z(i, j), want, 1e-3) << i << ", " << j;
        }
    }
    // Line 15 lies between 100 and 300: half way across it is near 200,
    // where the standard rule gives the whole zone the band 100 .. 200.
    EXPECT_NEAR(p.z(15, 9), 200, 1e-3);
    EXPECT_GT(p.result[15][12], 240);
    EXPECT_LT(standard.result[15][12], 200);
}

// The mixed zone reaches line 0, which the standard labelling never takes:
// the mixed-zone step alone leaves line 0 to the standard surface, and
// takes it only together with the first-line step.
TEST(RefinedMixedZone, LineZeroOnlyWithTheFirstLineStep) {
    const Grid g = overwritten_lines();
    Pipeline standard(g, 100, 300, 100, 1, RefinedSteps{});
    RefinedSteps steps = only(&RefinedSteps::mixed_zones);
    Pipeline mixed(g, 100, 300, 100, 1, steps);
    steps.first_line_column = true;
    Pipeline both(g, 100, 300, 100, 1, steps);
    for (int j = 5; j < 14; ++j) {
        EXPECT_EQ(mixed.source[1][j], source_refined_mixed) << j;
        EXPECT_EQ(mixed.source[0][j], standard.source[0][j]) << j;
        EXPECT_EQ(mixed.result[0][j], standard.result[0][j]) << j;
        EXPECT_EQ(both.source[0][j], source_refined_mixed) << j;
        EXPECT_NEAR(both.z(0, j), mixed_expected(g, 0, j, true), 1e-3) << j;
    }
}

TEST(RefinedMixedZone, LargeZonesByPropagationToo) {
    const Grid g = overwritten_lines();
    mixed_zones_force_propagation(true);
    Pipeline p(g, 100, 300, 100, 1, RefinedSteps::all());
    mixed_zones_force_propagation(false);
    for (int i = 0; i < 20; ++i) {
        for (int j = 5; j < 14; ++j) {
            EXPECT_EQ(p.source[i][j], source_refined_mixed) << i << ", " << j;
            EXPECT_NEAR(p.z(i, j), mixed_expected(g, i, j, false), 1e-3) << i << ", " << j;
        }
    }
    EXPECT_NEAR(p.z(15, 9), 200, 1e-3);
}

// ---------------------------------------------------------------------------
// Roundings.

struct RoundCase {
    double z;
    int nearest, toward_zero;
};
class RefinedRounding : public ::testing::TestWithParam<RoundCase> {};
TEST_P(RefinedRounding, NearestOrTowardZero) {
    EXPECT_EQ(refined_integer(GetParam().z, true), GetParam().nearest);
    EXPECT_EQ(refined_integer(GetParam().z, false), GetParam().toward_zero);
}
INSTANTIATE_TEST_SUITE_P(Values, RefinedRounding,
                         ::testing::Values(RoundCase{103.33, 103, 103}, RoundCase{103.5, 104, 103},
                                           RoundCase{103.67, 104, 103}, RoundCase{-96.67, -97, -96},
                                           RoundCase{-2.5, -3, -2}, RoundCase{0.49, 0, 0}));

TEST(RefinedFractions, BandZonesRoundInsteadOfTruncating) {
    // 100, two empty pixels, 110 on every line: distances 1 and 2 give
    // 103.33 and 106.67; the standard truncation gives 103 and 106.
    Grid g(5, std::vector<int>(6, E));
    for (auto& line : g) line[1] = 100, line[4] = 110;
    Pipeline p(g, 100, 110, 10, 1, only(&RefinedSteps::fractions));
    Pipeline standard(g, 100, 110, 10, 1, RefinedSteps{});
    EXPECT_EQ(standard.result[2][2], 103);
    EXPECT_EQ(standard.result[2][3], 106);
    EXPECT_EQ(p.result[2][2], 103);
    EXPECT_EQ(p.result[2][3], 107);
    EXPECT_NEAR(p.z(2, 3), 320.0 / 3, 1e-4);
}

// ---------------------------------------------------------------------------
// The centred smoothing, on a surface given directly.

struct Smoothed {
    ::Run run;
    std::ostringstream console;
    RefinedSurface s;
    Smoothed(const std::vector<std::vector<double>>& z, const Grid& contour, int n, bool smooth_contours) {
        run.out = &console;
        const int lines = static_cast<int>(z.size());
        const int cols = static_cast<int>(z[0].size());
        EXPECT_TRUE(make_grids(run, lines, cols));
        run.refined = RefinedSteps::all();
        run.refined.smooth_contours = smooth_contours;
        s.lines = lines;
        s.cols = cols;
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) {
                s.z.push_back(static_cast<float>(z[i][j]));
                run.itab3[i][j] = contour[i][j] ? static_cast<unsigned short>(source_contour)
                                                : static_cast<unsigned short>(source_refined_band);
            }
        refined_smoothing_phase(run, s, n);
    }
};

TEST(RefinedSmoothing, ASpikeSpreadsAsFarOnBothSides) {
    std::vector<std::vector<double>> z(21, std::vector<double>(21, 0.0));
    z[10][10] = 5400;
    const Grid none(21, std::vector<int>(21, 0));
    // Size 3: the mean of the window -1 .. 2 at 1/3 and its mirror gives the
    // weights 1, 14, 24, 14, 1 over 54 on each axis.
    Smoothed three(z, none, 3, false);
    const double w[5] = {1 / 54.0, 14 / 54.0, 24 / 54.0, 14 / 54.0, 1 / 54.0};
    for (int di = -3; di <= 3; ++di) {
        for (int dj = -3; dj <= 3; ++dj) {
            const double want = std::abs(di) <= 2 && std::abs(dj) <= 2 ? 5400 * w[di + 2] * w[dj + 2] : 0.0;
            EXPECT_NEAR(three.s.at(10 + di, 10 + dj), want, 1e-3) << di << ", " << dj;
        }
    }
    EXPECT_EQ(three.run.itab1[10][10], 1067);  // 5400 * (24/54)^2 = 1066.67, rounded
    // Size 2: 1, 2, 1 over 4, as the standard window.
    Smoothed two(z, none, 2, false);
    EXPECT_NEAR(two.s.at(10, 10), 1350, 1e-3);
    EXPECT_NEAR(two.s.at(9, 10), 675, 1e-3);
    EXPECT_NEAR(two.s.at(9, 9), 337.5, 1e-3);
}

TEST(RefinedSmoothing, ContourPixelsKeepTheirAltitudeUnlessAsked) {
    std::vector<std::vector<double>> z(21, std::vector<double>(21, 0.0));
    z[10][10] = 5400;
    Grid contour(21, std::vector<int>(21, 0));
    contour[10][10] = 1;
    Smoothed kept(z, contour, 3, false);
    EXPECT_EQ(kept.run.itab1[10][10], 5400);
    EXPECT_NEAR(kept.s.at(10, 11), 5400 * 24 / 54.0 * 14 / 54.0, 1e-3);
    Smoothed smoothed(z, contour, 3, true);
    EXPECT_EQ(smoothed.run.itab1[10][10], 1067);
}

TEST(RefinedSmoothing, APlaneStaysThePlaneUpToTheEdges) {
    for (int n : {2, 3, 4, 5}) {
        std::vector<std::vector<double>> z(12, std::vector<double>(15));
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 15; ++j) z[i][j] = 7.0 * j - 3.0 * i + 0.25;
        Smoothed s(z, Grid(12, std::vector<int>(15, 0)), n, false);
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 15; ++j) ASSERT_NEAR(s.s.at(i, j), z[i][j], 1e-3) << n << ": " << i << ", " << j;
    }
}

// The weights of cell x of an axis of `length` cells, as the rule reads:
// where the window of size n fits centred, the mean of the standard window
// (h = n/2 cells before x, at h/n) and of its mirror; elsewhere the standard
// window shifted into the axis, at x's own position.  first: the window's
// first cell.
std::vector<double> plain_axis_weights(int n, int length, int x, int& first) {
    const auto bernstein = [](int n, int i, double t) {
        double c = 1;
        for (int k = 1; k <= i; ++k) c = c * (n - i + k) / k;
        return c * std::pow(t, i) * std::pow(1 - t, n - i);
    };
    const int h = n / 2;
    const int reach = n - h;
    std::vector<double> w(static_cast<std::size_t>(2 * reach + 1), 0.0);
    if (x - reach >= 0 && x + reach <= length - 1) {
        first = x - reach;
        for (int i = 0; i <= n; ++i) {
            w[static_cast<std::size_t>(i - h + reach)] += 0.5 * bernstein(n, i, static_cast<double>(h) / n);
            w[static_cast<std::size_t>(h - i + reach)] += 0.5 * bernstein(n, i, static_cast<double>(h) / n);
        }
    } else {
        first = std::clamp(x - h, 0, length - 1 - n);
        for (int i = 0; i <= n; ++i) w[static_cast<std::size_t>(i)] = bernstein(n, i, static_cast<double>(x - first) / n);
    }
    return w;
}

TEST(RefinedSmoothing, EveryCellIsItsWindowsWeightedSum) {
    std::uint32_t seed = 11;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (int t = 0; t < 24; ++t) {
        const int n = 2 + t % 5;  // 2 .. 6
        const int lines = n + 1 + static_cast<int>(next() % 30);
        const int cols = n + 1 + static_cast<int>(next() % (t < 12 ? 30 : 300));
        std::vector<std::vector<double>> z(static_cast<std::size_t>(lines), std::vector<double>(static_cast<std::size_t>(cols)));
        Grid contour(static_cast<std::size_t>(lines), std::vector<int>(static_cast<std::size_t>(cols)));
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) {
                z[i][j] = static_cast<float>(static_cast<double>(next() % 200000) / 64 - 1000);
                contour[i][j] = next() % 7 == 0;
            }
        const bool smooth_contours = t % 4 == 3;
        Smoothed got(z, contour, n, smooth_contours);
        for (int i = 0; i < lines; ++i) {
            int first_i = 0;
            const std::vector<double> wi = plain_axis_weights(n, lines, i, first_i);
            for (int j = 0; j < cols; ++j) {
                int first_j = 0;
                const std::vector<double> wj = plain_axis_weights(n, cols, j, first_j);
                // Down the columns of the window first, then along the line.
                double sum = 0;
                for (std::size_t m = 0; m < wj.size() && first_j + static_cast<int>(m) < cols; ++m) {
                    double column = 0;
                    for (std::size_t k = 0; k < wi.size() && first_i + static_cast<int>(k) < lines; ++k) {
                        if (wi[k] == 0) continue;
                        column += wi[k] * static_cast<float>(z[static_cast<std::size_t>(first_i) + k][static_cast<std::size_t>(first_j) + m]);
                    }
                    sum += wj[m] * column;
                }
                const float want = contour[i][j] && !smooth_contours ? static_cast<float>(z[i][j]) : static_cast<float>(sum);
                ASSERT_EQ(got.s.at(i, j), want) << "grid " << t << " (n " << n << ", " << lines << " x " << cols
                                                << ") at " << i << ", " << j;
                ASSERT_EQ(got.run.itab1[i][j], refined_integer(want, true)) << "grid " << t;
            }
        }
    }
}

TEST(RefinedSmoothing, TheConsoleTextIsTheStandardOne) {
    Grid g(250, std::vector<int>(8, E));
    for (auto& line : g) line[1] = 100, line[6] = 110;
    Pipeline refined(g, 100, 110, 10, 3, RefinedSteps::all());
    Pipeline standard(g, 100, 110, 10, 3, RefinedSteps{});
    EXPECT_EQ(refined.console.str(), standard.console.str());
    EXPECT_NE(standard.console.str().find("linea 200"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Without any step, the refined path is the standard one, pixel for pixel
// and message for message, on grids with every kind of area.

TEST(RefinedOff, EveryOutputIsTheStandardOne) {
    std::vector<Grid> grids;
    grids.push_back(plane_contours());
    Grid mixed(20, std::vector<int>(24, E));
    for (int i = 0; i < 20; ++i) mixed[i][4] = 100, mixed[i][14] = i < 10 ? 200 : 305;
    grids.push_back(mixed);
    Grid noise(30, std::vector<int>(30, E));
    std::uint32_t seed = 7;
    for (auto& line : noise)
        for (int& v : line) {
            seed = seed * 1664525u + 1013904223u;
            if ((seed >> 24) % 5 == 0) v = 100 + 10 * static_cast<int>((seed >> 8) % 4);
        }
    grids.push_back(noise);
    for (std::size_t n = 0; n < grids.size(); ++n) {
        for (int maille : {1, 3}) {
            Pipeline p(grids[n], 100, 130, 10, maille, RefinedSteps{});
            EXPECT_TRUE(p.surface.z.empty());
            // The standard phases alone.
            ::Run run;
            std::ostringstream console;
            run.out = &console;
            const int lines = static_cast<int>(grids[n].size());
            const int cols = static_cast<int>(grids[n][0].size());
            ASSERT_TRUE(make_grids(run, lines, cols));
            ASSERT_TRUE(set_band_table(run, 100, 130, 10));
            const auto load = [&] {
                for (int i = 0; i < lines; ++i)
                    for (int j = 0; j < cols; ++j) run.itab[i][j] = grids[n][i][j];
            };
            load();
            plages(run, run.nbplage);
            load();
            mark_input_pixels(run);
            interpolate_bands(run);
            mark_filled_pixels(run, source_interpolated);
            dilation_phase(run);
            mark_filled_pixels(run, source_dilation);
            residual_averaging(run);
            mark_filled_pixels(run, source_averaging);
            for (int i = 0; i < lines; ++i)
                for (int j = 0; j < cols; ++j) {
                    ASSERT_EQ(p.source[i][j], run.itab3[i][j]) << "grid " << n;
                    run.itab1[i][j] = run.itab[i][j];
                }
            smoothing_phase(run, maille);
            for (int i = 0; i < lines; ++i)
                for (int j = 0; j < cols; ++j) ASSERT_EQ(p.result[i][j], run.itab1[i][j]) << "grid " << n;
            EXPECT_EQ(p.console.str(), console.str());
        }
    }
}

// ---------------------------------------------------------------------------
// The distance transform against a search over every source pixel.

// The nearest source line of each column as two sweeps find it, down the
// column and back up (the upper one of two as near), then each line's
// nearest source by a search over the columns (the leftmost of two as
// near): the source each pixel should get.
std::vector<int> plain_nearest_columns(const std::vector<char>& src, int lines, int cols) {
    std::vector<int> near(src.size(), -1);
    for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < lines; ++y) {
            const std::size_t c = static_cast<std::size_t>(y) * cols + x;
            near[c] = src[c] ? y : (y > 0 ? near[c - cols] : -1);
        }
        for (int y = lines - 2; y >= 0; --y) {
            const std::size_t c = static_cast<std::size_t>(y) * cols + x;
            const int below = near[c + cols];
            if (below >= 0 && (near[c] < 0 || below - y < y - near[c])) near[c] = below;
        }
    }
    return near;
}

TEST(RefinedDistances, TheTransformFindsTheNearestSource) {
    // Small grids (one block of lines), tall ones (several), and large ones
    // that the transform does on several threads; sparse or dense sources,
    // columns without any.
    struct Shape {
        int grids;
        int min_lines, max_lines;
        int min_cols, max_cols;
        int min_every;
    };
    const Shape shapes[] = {{300, 1, 23, 1, 23, 2}, {120, 33, 140, 1, 12, 2}, {6, 260, 330, 260, 300, 150}};
    std::uint32_t seed = 11;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    const int threads = omp_get_max_threads();
    for (const Shape& shape : shapes) {
        for (int t = 0; t < shape.grids; ++t) {
            const int lines = shape.min_lines + static_cast<int>(next() % (shape.max_lines - shape.min_lines + 1));
            const int cols = shape.min_cols + static_cast<int>(next() % (shape.max_cols - shape.min_cols + 1));
            const int every = shape.min_every + static_cast<int>(next() % (10 * shape.min_every));
            std::vector<char> src(static_cast<std::size_t>(lines) * cols);
            for (char& c : src) c = next() % every == 0;
            // Some columns without a source.
            for (int x = 0; x < cols; ++x)
                if (next() % 5 == 0)
                    for (int y = 0; y < lines; ++y) src[static_cast<std::size_t>(y) * cols + x] = 0;
            const std::size_t cells = src.size();
            std::vector<int> sources;
            for (std::size_t q = 0; q < cells; ++q)
                if (src[q]) sources.push_back(static_cast<int>(q));
            std::vector<int> best(cells, -1);
            for (std::size_t p = 0; p < cells; ++p) {
                const int i = static_cast<int>(p / cols);
                const int j = static_cast<int>(p % cols);
                for (const int q : sources) {
                    const int d = (q / cols - i) * (q / cols - i) + (q % cols - j) * (q % cols - j);
                    if (best[p] < 0 || d < best[p]) best[p] = d;
                }
            }
            const std::vector<int> columns = plain_nearest_columns(src, lines, cols);
            const bool any = !sources.empty();
            // The sink may be called on several threads: each pixel's call
            // is kept, and looked at afterwards.
            for (const int n : {1, 3, 14}) {
                omp_set_num_threads(n);
                std::vector<int> calls(cells, 0);
                std::vector<std::int64_t> d2(cells, -1);
                std::vector<int> from_line(cells, -1);
                std::vector<int> from_col(cells, -1);
                const Rect r{5, 5 + lines - 1, 3, 3 + cols - 1};
                const bool found = nearest_sources(
                    r,
                    [&](int i, int j) { return src[static_cast<std::size_t>(i - 5) * cols + (j - 3)] != 0; },
                    [&](int i, int j, std::int64_t d, int si, int sj) {
                        const std::size_t p = static_cast<std::size_t>(i - 5) * cols + (j - 3);
                        ++calls[p];
                        d2[p] = d;
                        from_line[p] = si - 5;
                        from_col[p] = sj - 3;
                    });
                omp_set_num_threads(threads);
                ASSERT_EQ(found, any) << "grid " << t << " of " << lines << " x " << cols;
                for (std::size_t p = 0; p < cells; ++p) {
                    const int i = static_cast<int>(p / cols);
                    const int j = static_cast<int>(p % cols);
                    ASSERT_EQ(calls[p], any ? 1 : 0) << "grid " << t << " at " << i << ", " << j;
                    if (!any) continue;
                    ASSERT_EQ(d2[p], best[p]) << "grid " << t << " at " << i << ", " << j << " on " << n;
                    const int sl = from_line[p];
                    const int sc = from_col[p];
                    ASSERT_TRUE(sc >= 0 && sc < cols && sl >= 0 && sl < lines);
                    ASSERT_TRUE(src[static_cast<std::size_t>(sl) * cols + sc]);
                    ASSERT_EQ(std::int64_t{sl - i} * (sl - i) + std::int64_t{sc - j} * (sc - j), d2[p]);
                    // The source is its column's nearest to the line, as the
                    // plain sweeps pick it.
                    ASSERT_EQ(sl, columns[static_cast<std::size_t>(i) * cols + sc])
                        << "grid " << t << " at " << i << ", " << j << " on " << n;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The band behind a summit's ring pixel: the search of one level bounded by
// the other against both searched in full, one after the other, as the
// step first did.

// The search outwards from the pixel's line, over the pixels of a level in
// scan order: first the lines below (the pixel's own included), then those
// above, each way until the line distance alone is no better than the
// best; ties go to the earlier pixel.
std::int64_t plain_line_search(const std::vector<std::int64_t>& pixels, std::int64_t cols, int line, int column,
                               std::int64_t& found) {
    std::int64_t best = -1;
    const auto consider = [&](std::int64_t p) {
        const std::int64_t d2 = (p / cols - line) * (p / cols - line) + (p % cols - column) * (p % cols - column);
        if (best < 0 || d2 < best || (d2 == best && p < found)) {
            best = d2;
            found = p;
        }
    };
    std::size_t start = 0;
    while (start < pixels.size() && pixels[start] < line * cols) ++start;
    for (std::size_t n = start; n < pixels.size(); ++n) {
        const std::int64_t di = pixels[n] / cols - line;
        if (best >= 0 && di * di >= best) break;
        consider(pixels[n]);
    }
    for (std::size_t n = start; n-- > 0;) {
        const std::int64_t di = line - pixels[n] / cols;
        if (best >= 0 && di * di >= best) break;
        consider(pixels[n]);
    }
    return best;
}

TEST(RefinedShapedEnds, TheBandBehindIsTheSameWhicheverLevelIsSearchedFirst) {
    std::uint32_t seed = 5;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    int hi_wins = 0;
    int lo_wins = 0;
    for (int t = 0; t < 400; ++t) {
        ContourField f;
        f.lines = 1 + static_cast<int>(next() % 30);
        f.cols = 1 + static_cast<int>(next() % 30);
        // Three levels, sparse or dense (ties of distance are common), some
        // without a pixel.
        f.of_level.assign(3, {});
        for (auto& level : f.of_level) {
            const int every = 1 + static_cast<int>(next() % 40);
            if (next() % 6 == 0) continue;
            for (std::int64_t p = 0; p < std::int64_t{f.lines} * f.cols; ++p) {
                if (next() % every == 0) level.push_back(p);
            }
        }
        for (int q = 0; q < 30; ++q) {
            const int lo = static_cast<int>(next() % 4) - 1;
            const int hi = static_cast<int>(next() % 4) - 1;
            const int i = static_cast<int>(next() % f.lines);
            const int j = static_cast<int>(next() % f.cols);
            Nearest want;
            for (const int l : {lo, hi}) {
                if (l < 0) continue;
                std::int64_t from = -1;
                const std::int64_t d2 = plain_line_search(f.of_level[l], f.cols, i, j, from);
                const double d = std::sqrt(static_cast<double>(d2));
                if (d2 >= 0 && (want.level < 0 || d < want.distance)) want = Nearest{d, l, from};
            }
            if (lo >= 0 && hi >= 0 && want.level >= 0) ++(want.level == hi ? hi_wins : lo_wins);
            for (const bool hi_first : {false, true}) {
                const Nearest got = nearest_of_two_levels(f, lo, hi, i, j, hi_first);
                ASSERT_EQ(got.level, want.level) << "grid " << t << " at " << i << ", " << j << ", hi first " << hi_first;
                ASSERT_EQ(got.pixel, want.level < 0 ? -1 : want.pixel) << "grid " << t << " at " << i << ", " << j;
                ASSERT_EQ(got.distance, want.level < 0 ? 0.0 : want.distance) << "grid " << t;
            }
        }
    }
    EXPECT_GT(hi_wins, 500);
    EXPECT_GT(lo_wins, 500);
}

// ---------------------------------------------------------------------------
// The curved bands, pixel by pixel as the rule reads, against the step on
// random grids of several tiles (band map, widths, ramps, other codes), at
// every pixel: value, altitude and source code.

// The rule, one pixel after the other: the curved value of each band pixel
// (code 6), NaN where it keeps its ramp.
std::vector<float> plain_curves(const ::Run& run, const std::vector<float>& z, const std::vector<float>& widths) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
    const auto band_at = [&](long i, long j) {
        if (i < 0 || j < 0 || i >= lines || j >= cols) return 0;
        return run.itab3[i][j] == source_refined_band ? static_cast<int>(run.tab[i][j]) : 0;
    };
    const auto width_beyond = [&](int i, int j, double di, double dj, double reach, int k) -> double {
        if (k < 1 || k > run.nbplage) return 0;
        for (const double extra : {1.0, 2.0, 3.0}) {
            const double fy = i + (reach + extra) * di + 0.5;
            const double fx = j + (reach + extra) * dj + 0.5;
            if (!(fy >= 0 && fx >= 0 && fy < lines && fx < cols)) return 0;
            const long y = static_cast<long>(fy);
            const long x = static_cast<long>(fx);
            if (band_at(y, x) == k) return widths[static_cast<std::size_t>(y * cols + x)];
        }
        return 0;
    };
    std::vector<float> out(z.size(), std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            const std::size_t p = static_cast<std::size_t>(i) * cols + j;
            const int k = band_at(i, j);
            if (k < 1 || k > run.nbplage) continue;
            const double w = widths[p];
            const double interval = static_cast<double>(run.mat[k]) - run.mit[k];
            if (!(w > 0) || interval == 0) continue;
            const double t = std::clamp((z[p] - run.mit[k]) / interval, 0.0, 1.0);
            const double gx = (j + 1 < cols ? z[p + 1] : z[p]) - (j > 0 ? z[p - 1] : z[p]);
            const double gy = (i + 1 < lines ? z[p + cols] : z[p]) - (i > 0 ? z[p - cols] : z[p]);
            const double g = std::sqrt(gx * gx + gy * gy);
            if (!(g > 0)) continue;
            const double towards = (interval > 0 ? 1.0 : -1.0) / g;
            const double dj = gx * towards;
            const double di = gy * towards;
            const auto end_factor = [&](double o) { return o > 0 ? (o * o + w * w) / (o * (o + w)) : 1.0; };
            const double h0 = end_factor(width_beyond(i, j, -di, -dj, t * w, k - 1));
            const double h1 = end_factor(width_beyond(i, j, di, dj, (1 - t) * w, k + 1));
            const double t2 = t * t;
            const double t3 = t2 * t;
            const double h = std::clamp((t3 - 2 * t2 + t) * h0 + (3 * t2 - 2 * t3) + (t3 - t2) * h1, 0.0, 1.0);
            out[p] = static_cast<float>(run.mit[k] + interval * h);
        }
    }
    return out;
}

// Every way this processor has, in turn.
class RefinedCurvedBandsWay : public ::testing::TestWithParam<CurveWay> {
protected:
    void SetUp() override {
        if (!curved_bands_use(GetParam())) GTEST_SKIP() << "not on this processor";
    }
    void TearDown() override { curved_bands_use(CurveWay::best); }
};

TEST_P(RefinedCurvedBandsWay, TheStepCurvesEveryPixelAsTheRuleReads) {
    std::uint32_t seed = 7;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (int t = 0; t < 12; ++t) {
        ::Run run;
        std::ostringstream console;
        run.out = &console;
        // Up to three tiles of the step each way.
        const int lines = 1 + static_cast<int>(next() % 384);
        const int cols = 1 + static_cast<int>(next() % 768);
        ASSERT_TRUE(make_grids(run, lines, cols));
        const int interval = t % 3 == 2 ? -50 : 50;  // falling bands too
        ASSERT_TRUE(set_band_table(run, interval > 0 ? 100 : 1100, interval > 0 ? 1100 : 100, interval));
        run.refined = RefinedSteps::all();
        run.band_fractions.allocate(static_cast<std::size_t>(lines) * cols);
        run.band_widths.allocate(static_cast<std::size_t>(lines) * cols);
        RefinedSurface s;
        s.lines = lines;
        s.cols = cols;
        s.z.resize(static_cast<std::size_t>(lines) * cols);
        // Bands in stripes across the grid, tilted, each a ramp across its
        // width, some pixels with other codes, some widths missing.
        const int stripe = 4 + static_cast<int>(next() % 20);
        const int tilt = static_cast<int>(next() % 5);
        std::vector<float> widths(s.z.size());
        for (int i = 0; i < lines; ++i) {
            for (int j = 0; j < cols; ++j) {
                const std::size_t p = static_cast<std::size_t>(i) * cols + j;
                const int across = j + tilt * i / 2;
                const int k = 1 + (across / stripe) % run.nbplage;
                const double share = static_cast<double>(across % stripe) / stripe;
                run.tab[i][j] = static_cast<zone_t>(k);
                run.itab3[i][j] = next() % 13 == 0 ? static_cast<unsigned short>(source_contour)
                                                     : static_cast<unsigned short>(source_refined_band);
                widths[p] = next() % 17 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>(stripe + static_cast<int>(next() % 3));
                s.z[p] = static_cast<float>(run.mit[k] + (run.mat[k] - run.mit[k]) * share +
                                            static_cast<double>(next() % 100) / 1000);
                run.itab[i][j] = 0;
            }
        }
        std::copy(widths.begin(), widths.end(), run.band_widths.data());
        const std::vector<float> ramps(s.z.begin(), s.z.end());
        std::vector<unsigned short> codes(s.z.size());
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) codes[static_cast<std::size_t>(i) * cols + j] = run.itab3[i][j];
        const std::vector<float> expected = plain_curves(run, ramps, widths);

        curve_bands(run, s);
        int curved = 0;
        for (int i = 0; i < lines; ++i) {
            for (int j = 0; j < cols; ++j) {
                const std::size_t p = static_cast<std::size_t>(i) * cols + j;
                if (std::isnan(expected[p])) {
                    ASSERT_EQ(s.z[p], ramps[p]) << "grid " << t << " at " << i << ", " << j;
                    ASSERT_EQ(run.itab3[i][j], codes[p]) << "grid " << t << " at " << i << ", " << j;
                    continue;
                }
                ++curved;
                ASSERT_EQ(s.z[p], expected[p]) << "grid " << t << " at " << i << ", " << j;
                ASSERT_EQ(run.itab[i][j], refined_integer(expected[p], true)) << "grid " << t;
                ASSERT_EQ(run.itab3[i][j], source_refined_curved) << "grid " << t;
            }
        }
        EXPECT_GT(curved, lines * cols / 2) << "grid " << t << ", " << lines << " x " << cols;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RefinedCurvedBandsWay,
                         ::testing::Values(CurveWay::plain, CurveWay::avx2, CurveWay::avx512),
                         [](const ::testing::TestParamInfo<CurveWay>& info) {
                             return info.param == CurveWay::plain  ? "Plain"
                                    : info.param == CurveWay::avx2 ? "Avx2"
                                                                   : "Avx512";
                         });

// ---------------------------------------------------------------------------
// The program: TALVERON_REFINED=1 leaves the dialogue on stdout as it is
// (only the altitude range it reports is that of the refined surface).

TEST(RefinedProgram, TheDialogueIsTheSame) {
    e2e::ScratchDir root;
    std::filesystem::create_directories(root.path() / "m");
    std::vector<std::int32_t> raster(40 * 120, E);
    for (int i = 0; i < 120; ++i) raster[static_cast<std::size_t>(10) * 120 + i] = 100;
    for (int i = 0; i < 120; ++i) raster[static_cast<std::size_t>(25) * 120 + i] = 110;
    e2e::write_file(root.path() / "m" / "x_c4.raw", e2e::raster_bytes(raster));
    e2e::write_file(root.path() / "m" / "x_c4.txt", "40\n120\n4\n100\n110\n10\n");
    const std::string answers = "m\nx\n0\n100\n110\n10\n3\n";
    const std::string images = "TALVERON_IMAGES=" + root.path().string();
    const e2e::Result d = e2e::run_command({TALVERON_BINARY}, answers, {images});
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string standard = e2e::read_file(root.path() / "m" / "x_m4.raw");
    const e2e::Result r = e2e::run_command({TALVERON_BINARY}, answers, {images, "TALVERON_REFINED=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same text, but for the range of the altitudes, which is the data's.
    const auto dialogue = [](const std::string& out) { return out.substr(0, out.rfind(" Min=")); };
    EXPECT_EQ(dialogue(r.out), dialogue(d.out));
    EXPECT_NE(d.out.rfind(" Min=100  Max=110\n"), std::string::npos);
    EXPECT_NE(e2e::read_file(root.path() / "m" / "x_m4.raw"), standard);
    EXPECT_NE(r.err.find("refined: band zone"), std::string::npos);
    EXPECT_EQ(d.err.find("refined"), std::string::npos);
}

}  // namespace
