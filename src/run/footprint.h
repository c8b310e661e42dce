// The part of a grid the contours cover: their convex hull, for --hull,
// so that nothing is invented beyond the outermost lines.
#ifndef TALVERON_FOOTPRINT_H
#define TALVERON_FOOTPRINT_H

#include <vector>

// lines x columns flags, line 0 first: 1 for a cell whose centre lies in
// the convex hull of the centres of the non-empty cells of `grid` (borders
// included), 0 elsewhere; every cell 1 when the grid holds no contour.
std::vector<unsigned char> contour_hull(const int* const* grid, int lines, int columns);

// The same hull for a grid not held whole: add() every line in order, then
// finish(), then line(i) gives line i's flags.
class ContourHull {
public:
    explicit ContourHull(int columns) : columns_(columns) {}
    void add(int i, const int* row);
    void finish();
    // `columns` flags at out.
    void line(int i, unsigned char* out) const;

private:
    struct Point {
        double x, y;
    };
    int columns_;
    std::vector<Point> points_, hull_;
};

#endif
