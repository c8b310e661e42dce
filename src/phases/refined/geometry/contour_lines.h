// Contour lines as the geometry path of the refined surface receives them:
// straight segments in grid coordinates, each with the line it belongs to
// and that line's altitude (a whole number, after any scale).
//
// Grid coordinates: x along the columns, y down the lines, in pixels, with
// the centre of pixel (line i, column j) at (x, y) = (j, i).  A segment may
// lie partly or wholly outside the grid (a line leaving the map).
#ifndef TALVERON_CONTOUR_LINES_H
#define TALVERON_CONTOUR_LINES_H

#include <cstddef>
#include <vector>

struct LineSegment {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    int line = 0;   // the line (one part of a feature), numbered from 0
    int value = 0;  // its altitude
};

struct ContourLines {
    std::vector<LineSegment> segments;  // each line's segments consecutive, in its order
    int lines = 0;                      // how many lines the segments number
    bool empty() const { return segments.empty(); }
};

#endif
