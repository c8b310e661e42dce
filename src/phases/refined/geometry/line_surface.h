// The refined surface from the contour lines' own geometry (vector input):
// every pixel centre's altitude from its exact Euclidean distances to the
// segments of the lines around it, instead of from burnt pixels.
//
//  - The faces the lines cut the map into (line_faces.h) decide which lines
//    bound a pixel: those that bound its face.
//  - A face bounded by two levels (a band) gives each pixel the distance
//    ratio between the nearest segment of each, curved across the band
//    after the bands on either side when curved_bands is on, as the raster
//    refined mode curves its bands.
//  - A face bounded by more levels (a broken line, lines not consecutive)
//    gives each pixel its own nearest line and the nearest line of another
//    level across from it, as the mixed-zone step does.
//  - A face bounded by one level (a summit, a pit, an area beyond the last
//    line at the map's edge) is shaped as the shaped-ends step does: the
//    slope of the band behind its line, levelling off at its farthest
//    pixel, by at most one interval.
//  - No pixel keeps a line's level because a line crosses it: a pixel
//    centre exactly on a line is at distance 0 from it, and gets its level
//    from the ratio.
//
// Distances: for each square of 4 x 4 pixels and each face and level it
// needs, the nearest segment to the square's centre (at distance D) bounds
// every pixel's nearest distance by D + h (h the square's half-diagonal),
// so each pixel's nearest segment lies within D + 2h of the centre: those
// few candidates are searched in full for each pixel.  The candidates come
// from the bucket index of segment_index.h, searched once per square, or,
// where lines are few, once per block of 4 x 4 squares by the same rule
// (the block's candidates hold every square's nearest segment and every
// pixel's).  The result is the exact minimum over every segment of the
// face's lines of that level.
//
// correctness: the LineSurface tests compare the distances with a search
// over every pixel and segment and the faces with a flood fill testing
// every step against every segment (tests/literal) on random lines, and
// check hand-made cases with known answers (a plane from two parallel
// lines at sub-pixel offsets, lines closer than a pixel, an island summit,
// lines leaving the map).
#ifndef TALVERON_LINE_SURFACE_H
#define TALVERON_LINE_SURFACE_H

#include <vector>

#include "contour_lines.h"
#include "refined.h"
#include "run.h"

// After the averaging, in place of refine_surface: the surface from the
// lines into `surface`, its integer form into the altitudes (itab) and the
// refined codes into the source map (itab3) (6 or 11 band, 7 mixed, 8 summit or pit, 9 edge area); a
// pixel whose face no line bounds keeps the standard value.  The steps'
// switches (run.refined) hold as for the raster: without mixed_zones the
// faces of three levels or more, without shaped_ends those of one level
// keep the standard value; curved_bands curves the bands; fractions
// rounds the 4-byte result to the nearest unit.  The bands are always
// made from the lines.
// The first form on the run's grids.
void refine_surface_from_lines(Run& run, const ContourLines& lines, RefinedSurface& surface);
void refine_surface_from_lines(Run& run, const LineSurfaceGrids& grids, const ContourLines& lines,
                               RefinedSurface& surface);

// What the pass finds for one pixel, for the tests: the nearest segment of
// each of the two levels that make its value (-1 for none) and their
// distances.
struct LinePixel {
    double d0 = 0;
    double d1 = 0;
    int s0 = -1;
    int s1 = -1;  // -2 - segment: the other line lies behind the first
};
// The nearest-segment distances of every pixel to each level of its face
// (level number order), as the pass finds them: per pixel, per level of
// its face, the distance (negative for none).  For the tests.
std::vector<std::vector<double>> face_level_distances(const ContourLines& lines, int nb_lig, int nb_col);

#endif
