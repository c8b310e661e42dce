// The part of a grid the contours cover: their convex hull, for --hull,
// so that nothing is invented beyond the outermost lines.
#ifndef TALVERON_FOOTPRINT_H
#define TALVERON_FOOTPRINT_H

#include <vector>

// lines x columns flags, line 0 first: 1 for a cell whose centre lies in
// the convex hull of the centres of the non-empty cells of `grid` (borders
// included), 0 elsewhere; every cell 1 when the grid holds no contour.
std::vector<unsigned char> contour_hull(const int* const* grid, int lines, int columns);

#endif
