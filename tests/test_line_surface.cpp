// The refined surface from the lines' geometry: cases whose answer is known
// from the geometry alone (a plane from parallel lines at sub-pixel
// offsets, lines closer than a pixel, an island summit, lines leaving the
// map, a broken line), the faces and distances against the plain versions
// of tests/literal on random lines, and the command line from a vector
// file.
#include <gtest/gtest.h>

#include <gdal.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "contour_lines.h"
#include "e2e_util.h"
#include "line_faces.h"
#include "line_surface.h"
#include "literal_line_surface.h"
#include "refined.h"
#include "run.h"
#include "segment_index.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// A straight line through (x, y) in direction angle, long enough to cross
// any small map (and leave it), as segments of about one pixel.
void add_straight(ContourLines& c, double x, double y, double angle, int value, double half = 60) {
    const double dx = std::cos(angle), dy = std::sin(angle);
    const int n = static_cast<int>(2 * half);
    for (int k = 0; k < n; ++k) {
        const double a = -half + k, b = a + 1;
        c.segments.push_back({x + a * dx, y + a * dy, x + b * dx, y + b * dy, c.lines, value});
    }
    ++c.lines;
}

// A circle as a closed polygon of n vertices.
void add_circle(ContourLines& c, double x, double y, double r, int value, int n = 2000) {
    for (int k = 0; k < n; ++k) {
        const double a = 2 * pi * k / n, b = 2 * pi * (k + 1) / n;
        c.segments.push_back({x + r * std::cos(a), y + r * std::sin(a), x + r * std::cos(b), y + r * std::sin(b),
                              c.lines, value});
    }
    ++c.lines;
}

// The surface from `lines` on a lines x cols grid whose standard surface is
// empty, with the band table lowest .. highest by interval.
struct LineRun {
    ::Run run;
    RefinedSurface surface;
    LineRun(const ContourLines& c, int lines, int cols, int lowest, int highest, int interval, bool curved) {
        EXPECT_TRUE(make_grids(run, lines, cols));
        EXPECT_TRUE(set_band_table(run, lowest, highest, interval));
        run.refined = RefinedSteps::all();
        run.refined.curved_bands = curved;
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) run.itab[i][j] = empty_value;
        refine_surface_from_lines(run, c, surface);
    }
    double z(int i, int j) const { return surface.at(i, j); }
    int code(int i, int j) const { return run.itab3[i][j]; }
};

// ---------------------------------------------------------------------------
// Parallel straight lines at sub-pixel offsets, oblique, leaving the map on
// every side: between the first and the last line the surface is the plane
// through them, to float rounding, curved bands or not (equal bands give
// every curve the plane's slopes).

struct PlaneCase {
    const char* name;
    double angle;    // direction of the lines
    double offset;   // where the first line crosses the map's middle, across it
    double spacing;  // between lines
    int lines;       // how many lines
    bool curved;
};

class LineSurfacePlane : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(LineSurfacePlane, BetweenTheLinesTheSurfaceIsThePlane) {
    const PlaneCase& p = GetParam();
    const int rows = 30, cols = 34;
    const double cx = cols / 2.0, cy = rows / 2.0;
    // The normal across the lines, and the signed distance along it.
    const double nx = -std::sin(p.angle), ny = std::cos(p.angle);
    ContourLines c;
    for (int k = 0; k < p.lines; ++k) {
        const double s = p.offset + k * p.spacing;
        add_straight(c, cx + s * nx, cy + s * ny, p.angle, 100 + 10 * k);
    }
    LineRun r(c, rows, cols, 100, 100 + 10 * (p.lines - 1), 10, p.curved);
    int checked = 0;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double s = (j - cx) * nx + (i - cy) * ny;  // across, from the map's middle
            const double t = (s - p.offset) / p.spacing;    // 0 on the first line, lines - 1 on the last
            if (t < 0 || t > p.lines - 1) continue;
            ASSERT_NEAR(r.z(i, j), 100 + 10 * t, 2e-4) << p.name << " at line " << i << ", column " << j;
            ++checked;
        }
    }
    EXPECT_GT(checked, rows * cols / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSurfacePlane,
    ::testing::Values(PlaneCase{"horizontal_two", 0.0, -4.3, 7.65, 2, false},
                      PlaneCase{"oblique_two", 0.37, -5.15, 9.35, 2, false},
                      PlaneCase{"oblique_three_curved", 0.81, -8.6, 5.55, 4, true},
                      PlaneCase{"steep_five_curved", 1.43, -11.2, 4.7, 5, true},
                      PlaneCase{"through_centres", 0.0, -6.0, 6.0, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A parabola across parallel oblique lines, z = 90 + c s^2 at distance s
// from its axis: the curves take at each line the mean of the two bands'
// slopes weighted by the other band's width, which is the parabola's own
// slope there, so every band with a band on either side is the parabola
// to float rounding.
TEST(LineSurface, CurvedBandsFollowAParabolaExactly) {
    const int rows = 26, cols = 30;
    const double a = 0.45, nx = -std::sin(a), ny = std::cos(a);
    const double axis = -4.0, c = 0.3;  // the axis lies off the map, beyond line 0
    const auto at = [&](int k) { return axis + std::sqrt(10.0 * k / c); };  // level 90 + 10 k
    ContourLines lines;
    for (int k = 1; k <= 7; ++k) add_straight(lines, cols / 2.0 + at(k) * nx, 0 + at(k) * ny, a, 90 + 10 * k);
    LineRun r(lines, rows, cols, 100, 160, 10, true);
    int checked = 0;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double s = (j - cols / 2.0) * nx + i * ny;
            if (s <= at(2) || s >= at(6)) continue;  // bands 110 .. 150 have a band on either side
            ASSERT_NEAR(r.z(i, j), 90 + c * (s - axis) * (s - axis), 5e-4) << i << "," << j;
            EXPECT_EQ(r.code(i, j), source_refined_curved);
            ++checked;
        }
    }
    EXPECT_GT(checked, 150);
    // Without the curves, the same bands are the straight ramps.
    LineRun straight(lines, rows, cols, 100, 160, 10, false);
    const double s = (14 - cols / 2.0) * nx + 12 * ny;
    int k = 1;
    while (at(k + 1) < s) ++k;
    EXPECT_NEAR(straight.z(12, 14), 90 + 10 * k + 10 * (s - at(k)) / (at(k + 1) - at(k)), 1e-4);
}

// A wide band beside a cliff: 300 and 400 ten pixels apart, 400 and 500
// one pixel apart beyond, 200 ten pixels below.  At 300 the slope is the
// bands' common one (1 in units of the band's mean slope); at 400 the
// weighted slope, (1 * 10 + 10 * 100) / 11 per pixel (9.18 units), is held
// to 6: the band follows the Hermite curve with those two end slopes.
TEST(LineSurface, BesideACliffTheCurveSlopeIsHeld) {
    ContourLines c;
    add_straight(c, 10, -7.3, 0.0, 200);
    add_straight(c, 10, 2.7, 0.0, 300);
    add_straight(c, 10, 12.7, 0.0, 400);
    add_straight(c, 10, 13.7, 0.0, 500);
    LineRun r(c, 16, 20, 200, 500, 100, true);
    for (int i = 3; i <= 12; ++i) {
        const double t = (i - 2.7) / 10;
        const double h = (t * t * t - 2 * t * t + t) * 1.0 + (3 * t * t - 2 * t * t * t) + (t * t * t - t * t) * 6.0;
        EXPECT_NEAR(r.z(i, 7), 300 + 100 * std::clamp(h, 0.0, 1.0), 1e-3) << "line " << i;
    }
}

// ---------------------------------------------------------------------------
// Lines closer than a pixel: 100 and 110 lie 0.4 apart between two rows of
// pixel centres, no centre between them.  Each side is the ramp between its
// own two lines (90 off the map above, 120 below): no pixel takes a level
// it does not lie between, and none is forced to a line's level.

TEST(LineSurface, LinesCloserThanAPixelBoundEachSideByItsOwnLines) {
    ContourLines c;
    add_straight(c, 10, -0.6, 0.0, 90);  // above the map
    add_straight(c, 10, 3.2, 0.0, 100);
    add_straight(c, 10, 3.6, 0.0, 110);
    add_straight(c, 10, 8.6, 0.0, 120);
    LineRun r(c, 12, 20, 90, 120, 10, false);
    for (int j = 0; j < 20; ++j) {
        for (int i = 0; i <= 3; ++i) EXPECT_NEAR(r.z(i, j), 90 + 10 * (i + 0.6) / 3.8, 1e-4) << i << "," << j;
        for (int i = 4; i <= 8; ++i) EXPECT_NEAR(r.z(i, j), 110 + 10 * (i - 3.6) / 5.0, 1e-4) << i << "," << j;
        EXPECT_EQ(r.code(2, j), source_refined_band);
    }
}

// The same three lines crossing one pixel's step together, obliquely: the
// pixels on either side see only the line next to them.
TEST(LineSurface, SeveralLinesAcrossOneStepBoundEachEndByTheNearest) {
    ContourLines c;
    const double a = 0.2;
    const double nx = -std::sin(a), ny = std::cos(a);
    const double offsets[] = {-7.1, -0.35, -0.1, 0.15, 6.9};
    for (int k = 0; k < 5; ++k) add_straight(c, 12 + offsets[k] * nx, 10 + offsets[k] * ny, a, 100 + 10 * k);
    LineFaces faces;
    label_line_faces(c, 20, 24, faces);
    const LiteralFaces literal = literal_line_faces(c, 20, 24);
    EXPECT_EQ(faces.face, literal.face);
    EXPECT_EQ(faces.bounding, literal.bounding);
    LineRun r(c, 20, 24, 100, 140, 10, false);
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 24; ++j) {
            const double s = (j - 12) * nx + (i - 10) * ny;
            if (s > -7.1 && s < -0.35) {
                EXPECT_NEAR(r.z(i, j), 100 + 10 * (s + 7.1) / 6.75, 1e-4) << i << "," << j;
            } else if (s > 0.15 && s < 6.9) {
                EXPECT_NEAR(r.z(i, j), 130 + 10 * (s - 0.15) / 6.75, 1e-4) << i << "," << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// An island summit: circles of 190 and 200 around one centre.  Between
// them the ramp by the radius; inside 200 the dome the shaped ends give,
// from the band behind (5.9 wide) and the farthest distance R inside:
//     200 + 10 (d - d^2 / 2R) / 5.9.

TEST(LineSurface, AnIslandSummitIsTheDomeOnItsBand) {
    const double x0 = 10.4, y0 = 10.7, inner = 6.3, outer = 12.2;
    ContourLines c;
    add_circle(c, x0, y0, outer, 190);
    add_circle(c, x0, y0, inner, 200);
    const int n = 24;
    LineRun r(c, n, n, 190, 200, 10, false);
    double reach = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double rad = std::hypot(j - x0, i - y0);
            if (rad < inner) reach = std::max(reach, inner - rad);
        }
    int inside = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double rad = std::hypot(j - x0, i - y0);
            if (rad < inner - 1e-3) {
                const double d = inner - rad;
                EXPECT_NEAR(r.z(i, j), 200 + 10 * (d - d * d / (2 * reach)) / (outer - inner), 2e-3) << i << "," << j;
                EXPECT_EQ(r.code(i, j), source_refined_summit);
                ++inside;
            } else if (rad > inner + 1e-3 && rad < outer - 1e-3) {
                EXPECT_NEAR(r.z(i, j), 190 + 10 * (outer - rad) / (outer - inner), 2e-3) << i << "," << j;
            } else if (rad > outer + 1e-3) {
                EXPECT_EQ(r.code(i, j), source_refined_edge);  // beyond 190, out to the map's edge
                EXPECT_LE(r.z(i, j), 190);
                EXPECT_GE(r.z(i, j), 180);
            }
        }
    }
    EXPECT_GT(inside, 100);
}

// ---------------------------------------------------------------------------
// Edge areas beyond the first and the last line: two straight lines down
// the map, 4 pixels apart, the band between them the plane.  Left of the
// first line the area falls, right of the last it rises, with the band's
// slope (one interval over 4 pixels) levelling off at its farthest pixel
// (R = 10.5 and 14.5 pixels).  No line of the next level lies in either
// area, so its farthest pixel is half an interval from its line, the dome
// scaled down to that; an area heading for altitude 0 (a coast, the sea
// flat at 0) is not held, and falls by up to a whole interval.

struct EdgeCase {
    const char* name;
    int lower;  // the first line's level; the last is one interval above
    int interval;
    double left_end;   // at column 0
    double right_end;  // at the last column
};

class LineSurfaceEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(LineSurfaceEdge, TheFarEndIsHalfAnIntervalAwayExceptAtTheSea) {
    const EdgeCase& e = GetParam();
    const int rows = 8, cols = 30;
    const double xa = 10.5, xb = 14.5;  // d0 + d1 = 4 exactly in the band
    ContourLines c;
    add_straight(c, xa, 4, pi / 2, e.lower);
    add_straight(c, xb, 4, pi / 2, e.lower + e.interval);
    LineRun r(c, rows, cols, e.lower, e.lower + e.interval, e.interval, false);
    const double step = e.interval, w = xb - xa;
    // The dome from a line at distance d, R its reach; `held` scales its
    // top, step * R / 2w, down to half an interval.
    const auto dome = [&](double d, double R, bool held) {
        const double rise = step * (d - d * d / (2 * R)) / w;
        if (!held) return std::min(rise, step);
        const double top = step * R / (2 * w);
        return top > step / 2 ? rise * (step / 2) / top : rise;
    };
    const bool sea = e.lower - e.interval == 0;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            double expected = 0;
            if (j < xa) {
                expected = e.lower - dome(xa - j, xa, !sea);
            } else if (j > xb) {
                expected = e.lower + e.interval + dome(j - xb, cols - 1 - xb, true);
            } else {
                expected = e.lower + e.interval * (j - xa) / w;
            }
            ASSERT_NEAR(r.z(i, j), expected, 1e-4) << e.name << " at " << i << "," << j;
            if (j < xa || j > xb) {
                ASSERT_EQ(r.code(i, j), source_refined_edge) << e.name << " at " << i << "," << j;
            }
        }
        EXPECT_NEAR(r.z(i, 0), e.left_end, 1e-4) << e.name;
        EXPECT_NEAR(r.z(i, cols - 1), e.right_end, 1e-4) << e.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSurfaceEdge,
                         ::testing::Values(EdgeCase{"inland", 100, 10, 95, 115}, EdgeCase{"coast", 5, 5, 0, 12.5},
                                           EdgeCase{"below_the_sea", -10, 10, -15, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A summit is not held: 200 a circle of radius 9 within 190 at 11, the
// band 2 pixels wide, so the dome would rise 10 (9 - 81 / 18) / 2 = 22.5
// above 200 at the centre: it stops one interval up, at 210.
TEST(LineSurface, ASteepSummitRisesAWholeInterval) {
    ContourLines c;
    add_circle(c, 12, 12, 11, 190);
    add_circle(c, 12, 12, 9, 200);
    LineRun r(c, 25, 25, 190, 200, 10, false);
    EXPECT_EQ(r.code(12, 12), source_refined_summit);
    EXPECT_NEAR(r.z(12, 12), 210, 1e-4);
}

// ---------------------------------------------------------------------------
// A broken line: 110 has a gap, so its two bands are one face bounded by
// three levels; away from the gap each pixel still lies between its own
// two lines, as the mixed-zone rule reads.

TEST(LineSurface, ABrokenLineJoinsTwoBandsThatStayRampsAwayFromTheGap) {
    ContourLines c;
    add_straight(c, 10, 2.5, 0.0, 100);
    c.segments.push_back({-5, 6.5, 8, 6.5, c.lines++, 110});
    c.segments.push_back({12, 6.5, 40, 6.5, c.lines++, 110});
    add_straight(c, 10, 10.5, 0.0, 120);
    LineRun r(c, 13, 30, 100, 120, 10, false);
    for (int i = 3; i <= 10; ++i) {
        for (int j = 0; j < 30; ++j) {
            if (std::abs(j - 10) < 6) continue;
            const double expected = i < 6.5 ? 100 + 10 * (i - 2.5) / 4 : 110 + 10 * (i - 6.5) / 4;
            EXPECT_NEAR(r.z(i, j), expected, 1e-4) << i << "," << j;
            EXPECT_EQ(r.code(i, j), source_refined_mixed);
        }
    }
    // In the gap, between 100 and 120.
    for (int i = 3; i <= 10; ++i) {
        EXPECT_GE(r.z(i, 10), 100);
        EXPECT_LE(r.z(i, 10), 120);
    }
}

// The steps' switches: a face a switched-off step would shape keeps the
// standard value (here empty), the others are made from the lines.
struct SwitchCase {
    const char* name;
    bool mixed;
    bool shaped;
    bool summit_from_lines;  // the island's top
    bool gap_from_lines;     // the broken line's joined bands
};

class LineSurfaceSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(LineSurfaceSwitches, OnlyTheStepsOnChangeTheirFaces) {
    const SwitchCase& p = GetParam();
    RefinedSteps steps = RefinedSteps::all();
    steps.mixed_zones = p.mixed;
    steps.shaped_ends = p.shaped;
    ContourLines island;
    add_circle(island, 10, 10, 8, 190, 400);
    add_circle(island, 10, 10, 4, 200, 400);
    ContourLines broken;
    add_straight(broken, 10, 2.5, 0.0, 100);
    broken.segments.push_back({-5, 6.5, 8, 6.5, broken.lines++, 110});
    broken.segments.push_back({12, 6.5, 40, 6.5, broken.lines++, 110});
    add_straight(broken, 10, 10.5, 0.0, 120);
    for (int which = 0; which < 2; ++which) {
        ::Run run;
        RefinedSurface surface;
        const ContourLines& c = which == 0 ? island : broken;
        const int rows = which == 0 ? 21 : 13, cols = which == 0 ? 21 : 30;
        ASSERT_TRUE(make_grids(run, rows, cols));
        ASSERT_TRUE(set_band_table(run, which == 0 ? 190 : 100, which == 0 ? 200 : 120, 10));
        run.refined = steps;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) run.itab[i][j] = empty_value;
        refine_surface_from_lines(run, c, surface);
        const double z = which == 0 ? surface.at(10, 10) : surface.at(4, 2);
        const bool from_lines = which == 0 ? p.summit_from_lines : p.gap_from_lines;
        EXPECT_EQ(z != static_cast<float>(empty_value), from_lines) << p.name << (which == 0 ? " summit" : " gap");
        // The band between the island's circles is always from the lines.
        if (which == 0) {
            EXPECT_NEAR(surface.at(10, 16), 190 + 10 * (8 - 6.0) / 4, 1e-2) << p.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, LineSurfaceSwitches,
                         ::testing::Values(SwitchCase{"all", true, true, true, true},
                                           SwitchCase{"no_mixed", false, true, true, false},
                                           SwitchCase{"no_shaped", true, false, false, true},
                                           SwitchCase{"neither", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Random lines on small maps: the faces and their lines against the flood
// fill, and every pixel's distance to each level of its face against the
// search over every segment.

ContourLines random_lines(std::mt19937& rng, int rows, int cols) {
    std::uniform_real_distribution<double> x(-3, cols + 2), y(-3, rows + 2), step(-2.5, 2.5);
    std::uniform_int_distribution<int> count(1, 7), length(1, 14), level(0, 3), kind(0, 3);
    ContourLines c;
    const int n = count(rng);
    for (int l = 0; l < n; ++l) {
        const int value = 100 + 10 * level(rng);
        double px = x(rng), py = y(rng);
        const int k = kind(rng);
        if (k == 0) {  // a closed ring
            std::uniform_real_distribution<double> radius(0.3, 6);
            add_circle(c, px, py, radius(rng), value, 3 + length(rng));
            continue;
        }
        const int m = length(rng);
        for (int s = 0; s < m; ++s) {
            // Some vertices on rows or columns of pixel centres.
            double qx = px + step(rng), qy = py + step(rng);
            if (k == 1) qy = std::round(qy);
            if (k == 2 && s % 2 == 0) qx = std::round(qx);
            c.segments.push_back({px, py, qx, qy, c.lines, value});
            px = qx;
            py = qy;
        }
        ++c.lines;
    }
    return c;
}

TEST(LineSurfaceLiteral, FacesAndDistancesAreThePlainOnes) {
    for (int seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        std::uniform_int_distribution<int> size(1, 17);
        const int rows = size(rng), cols = size(rng);
        const ContourLines c = random_lines(rng, rows, cols);
        LineFaces faces;
        label_line_faces(c, rows, cols, faces);
        const LiteralFaces literal = literal_line_faces(c, rows, cols);
        ASSERT_EQ(faces.face, literal.face) << "seed " << seed << ", " << rows << " x " << cols;
        ASSERT_EQ(faces.bounding, literal.bounding) << "seed " << seed << ", " << rows << " x " << cols;
        const auto fast = face_level_distances(c, rows, cols);
        const auto plain = literal_face_level_distances(c, rows, cols, literal);
        ASSERT_EQ(fast.size(), plain.size());
        for (std::size_t p = 0; p < fast.size(); ++p) {
            ASSERT_EQ(fast[p].size(), plain[p].size()) << "seed " << seed << ", pixel " << p;
            for (std::size_t k = 0; k < fast[p].size(); ++k) {
                ASSERT_NEAR(fast[p][k], plain[p][k], 1e-9) << "seed " << seed << ", pixel " << p << ", level " << k;
            }
        }
    }
}

// The index's searches against every segment tried, from points on and
// off the map, for each level.
TEST(LineSurfaceLiteral, TheIndexFindsTheNearestSegments) {
    for (int seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        std::uniform_int_distribution<int> size(1, 40), bucket(1, 9);
        const int rows = size(rng), cols = size(rng);
        const ContourLines c = random_lines(rng, rows, cols);
        std::vector<int> level(c.segments.size());
        for (std::size_t k = 0; k < level.size(); ++k) level[k] = (c.segments[k].value - 100) / 10;
        const SegmentIndex index(c.segments, level, rows, cols, bucket(rng));
        std::uniform_real_distribution<double> x(-8, cols + 8), y(-8, rows + 8), extra(0, 5);
        std::vector<int> near;
        std::vector<std::pair<double, int>> work;
        for (int q = 0; q < 50; ++q) {
            const double px = x(rng), py = y(rng), e = extra(rng);
            for (int l = 0; l < 4; ++l) {
                double best = -1;
                for (std::size_t k = 0; k < level.size(); ++k) {
                    if (level[k] != l) continue;
                    const double d = std::sqrt(nearest_on_segment(c.segments[k], px, py).d2);
                    if (best < 0 || d < best) best = d;
                }
                std::vector<int> expected;
                for (std::size_t k = 0; k < level.size(); ++k) {
                    if (level[k] == l && std::sqrt(nearest_on_segment(c.segments[k], px, py).d2) <= best + e) {
                        expected.push_back(static_cast<int>(k));
                    }
                }
                int found = -1;
                const double d2 = index.nearest(px, py, l, [](int) { return true; }, found);
                EXPECT_EQ(index.any_within(px, py, l, e, [](int) { return true; }), best >= 0 && best <= e)
                    << "seed " << seed << " at " << px << ", " << py;
                near.clear();
                index.nearest_and_near(px, py, l, e, [](int) { return true; }, near, work);
                if (best < 0) {
                    EXPECT_EQ(found, -1) << "seed " << seed;
                    EXPECT_TRUE(near.empty()) << "seed " << seed;
                    continue;
                }
                ASSERT_NEAR(std::sqrt(d2), best, 1e-12) << "seed " << seed << " at " << px << ", " << py;
                ASSERT_EQ(near, expected) << "seed " << seed << " at " << px << ", " << py;
            }
        }
    }
}

// Many segments on a larger map, on several threads: the buckets and the
// squares of candidates cross many times.
TEST(LineSurfaceLiteral, DenseLinesOnSeveralThreads) {
    std::mt19937 rng(7);
    const int rows = 70, cols = 90;
    ContourLines c;
    for (int k = 0; k < 40; ++k) {
        std::uniform_real_distribution<double> x(-5, cols + 5), y(-5, rows + 5), r(0.5, 25);
        add_circle(c, x(rng), y(rng), r(rng), 100 + 10 * (k % 5), 40);
    }
    const LiteralFaces literal = literal_line_faces(c, rows, cols);
    const auto plain = literal_face_level_distances(c, rows, cols, literal);
    const auto fast = face_level_distances(c, rows, cols);
    for (std::size_t p = 0; p < fast.size(); ++p) {
        ASSERT_EQ(fast[p].size(), plain[p].size()) << "pixel " << p;
        for (std::size_t k = 0; k < fast[p].size(); ++k) ASSERT_NEAR(fast[p][k], plain[p][k], 1e-9) << p;
    }
}

// Dense lines on the left, a wide face beyond them: the squares near the
// lines search the index on their own, the blocks far from them (16 pixels
// and more) share one search; both against every segment tried.
TEST(LineSurfaceLiteral, FarFromDenseLinesTheSquaresShareTheirSearch) {
    std::mt19937 rng(5);
    const int rows = 60, cols = 150;
    ContourLines c;
    add_straight(c, 3.3, 30, pi / 2 + 0.05, 100);
    add_straight(c, 7.7, 30, pi / 2 - 0.03, 110);
    for (int k = 0; k < 40; ++k) {
        std::uniform_real_distribution<double> x(-3, 3), y(-3, rows + 3), r(0.6, 2.5);
        add_circle(c, x(rng), y(rng), r(rng), 90 + 10 * (k % 2), 60);
    }
    ASSERT_LT(static_cast<double>(rows) * cols / c.segments.size(), 16);  // not a map of few segments
    const LiteralFaces literal = literal_line_faces(c, rows, cols);
    const auto plain = literal_face_level_distances(c, rows, cols, literal);
    const auto fast = face_level_distances(c, rows, cols);
    int far = 0;
    for (std::size_t p = 0; p < fast.size(); ++p) {
        ASSERT_EQ(fast[p].size(), plain[p].size()) << "pixel " << p;
        for (std::size_t k = 0; k < fast[p].size(); ++k) {
            ASSERT_NEAR(fast[p][k], plain[p][k], 1e-9) << "pixel " << p << ", level " << k;
            if (plain[p][k] > 40) ++far;
        }
    }
    EXPECT_GT(far, rows * cols / 2);
}

// The surface does not depend on the threads (the widths beside each
// segment are taken by an atomic minimum).
TEST(LineSurface, TheSurfaceIsTheSameOnOneThreadOrSeveral) {
    std::mt19937 rng(11);
    const int rows = 150, cols = 130;  // large enough for the parallel loops
    ContourLines c;
    for (int k = 0; k < 30; ++k) {
        std::uniform_real_distribution<double> x(-5, cols + 5), y(-5, rows + 5), r(2, 40);
        add_circle(c, x(rng), y(rng), r(rng), 100 + 10 * (k % 6), 60);
    }
    const int saved = omp_get_max_threads();
    std::vector<std::vector<float>> z;
    for (const int threads : {1, 3}) {
        omp_set_num_threads(threads);
        LineRun r(c, rows, cols, 100, 150, 10, true);
        z.emplace_back(r.surface.z.begin(), r.surface.z.end());
    }
    omp_set_num_threads(saved);
    ASSERT_EQ(z[0].size(), z[1].size());
    for (std::size_t p = 0; p < z[0].size(); ++p) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(z[0][p]), std::bit_cast<std::uint32_t>(z[1][p])) << "pixel " << p;
    }
}

// ---------------------------------------------------------------------------
// The command line: vector contours with --refined give the plane between
// two oblique lines to float rounding; the default surface from the same
// file is the burnt one (whole units, lines at their level).

TEST(LineSurfaceCommandLine, RefinedFromVectorLinesIsThePlane) {
    e2e::ScratchDir dir;
    // x from 0 to 40, y from 0 to 30, cells of 1: lines of slope 0.25.
    const auto line = [](double y0, int v) {
        return "{\"type\":\"Feature\",\"properties\":{\"alt\":" + std::to_string(v) +
               "},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[-10," + std::to_string(y0 - 2.5) + "],[50," +
               std::to_string(y0 + 12.5) + "]]}}";
    };
    e2e::write_file(dir.path() / "c.geojson", "{\"type\":\"FeatureCollection\",\"features\":[" + line(6.3, 100) + "," +
                                                  line(17.85, 110) + "]}");
    const std::string out = (dir.path() / "dem.tif").string();
    const auto r = e2e::run_command({TALVERON_BINARY, "-q", "-a", "alt", "-tr", "1", "-te", "0", "0", "40", "30",
                                     "--refined", "-ot", "Float32", (dir.path() / "c.geojson").string(), out},
                                    "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(out.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    std::vector<float> z(40 * 30);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 40, 30, z.data(), 40, 30, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    // Pixel (i, j) centre at x = j + 0.5, y = 30 - i - 0.5; the lines
    // y = y0 + (x - 0) / 4 measured across: distance ratio along y.
    int checked = 0;
    for (int i = 0; i < 30; ++i) {
        for (int j = 0; j < 40; ++j) {
            const double x = j + 0.5, y = 30 - i - 0.5;
            const double t = (y - (6.3 + x / 4)) / (17.85 - 6.3);
            if (t < 0 || t > 1) continue;
            ASSERT_NEAR(z[static_cast<std::size_t>(i) * 40 + j], 100 + 10 * t, 2e-4) << i << "," << j;
            ++checked;
        }
    }
    EXPECT_GT(checked, 300);
}

}  // namespace
