// The faces the contour lines cut the map into, as pixel centres see them:
// two side-by-side pixels lie in the same face unless a line crosses the
// step between their centres, and a face is a connected set of pixels
// under that rule.  Each face knows the lines that bound it: for every
// step a line crosses, the line met first from each end bounds that end's
// face (where lines run closer than a pixel, the pixel on either side sees
// only the line next to it).
//
// Lines beyond the map's edge bound the faces that reach it: from each
// pixel of the map's border, the first line met straight out of the map
// (up from line 0, down from the last line, left from column 0, right from
// the last column) bounds its face.
//
// A centre exactly on a line, or a line through a row or column of
// centres, is decided by moving the lines by a tiny fixed amount (about a
// millionth of a pixel, in a direction no lattice line has) for this
// labelling only: a pixel that close to a line gets the line's altitude
// whichever face it lies in, since its distance to the line is nought.
//
// correctness: the LineSurface tests compare the faces with a flood fill
// that tests every step against every segment (tests/literal), on random
// lines, and check hand-made cases (lines closer than a pixel, broken
// lines, lines leaving the map).
#ifndef TALVERON_LINE_FACES_H
#define TALVERON_LINE_FACES_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "contour_lines.h"

struct LineFaces {
    int lines = 0;
    int cols = 0;
    std::vector<int> face;                   // per pixel, line by line: its face, numbered in scan order
    std::vector<std::vector<int>> bounding;  // per face: the lines that bound it, increasing
    std::vector<char> reaches_edge;          // per face: whether it holds a pixel of the map's border
    int count() const { return static_cast<int>(bounding.size()); }
};

// How far the lines are moved for the labelling, along x and along y.
inline constexpr double face_shift_x = 9.5367431640625e-07;  // 2^-20 pixel
inline constexpr double face_shift_y = 5.8939e-07;           // about 0.618 times that

// The faces of a lines x cols grid.  Runs on several threads for large
// grids; the result does not depend on them.
void label_line_faces(const ContourLines& contours, int lines, int cols, LineFaces& out);

// Each step between pixel centres that a segment crosses, with where
// along the step (0 at the step's first pixel, below 1) and the segment's
// line: visit(first pixel, down, t, line), `down` for the step to the
// pixel below, else to the pixel on the right.  The lines are moved as
// for the labelling.
template <typename Visit>
void segment_crossings(const LineSegment& s, int lines, int cols, Visit visit);

template <typename Visit>
void segment_crossings(const LineSegment& s, int lines, int cols, Visit visit) {
    const double x0 = s.x0 + face_shift_x, y0 = s.y0 + face_shift_y;
    const double x1 = s.x1 + face_shift_x, y1 = s.y1 + face_shift_y;
    // Rows of centres y = i crossed (ylo < i <= yhi): steps to the right.
    {
        const double lo = y0 < y1 ? y0 : y1;
        const double hi = y0 < y1 ? y1 : y0;
        double first = std::floor(lo) + 1;
        double last = std::floor(hi);
        if (first < 0) first = 0;
        if (last > lines - 1) last = lines - 1;
        for (double i = first; i <= last; ++i) {
            const double x = x0 + (i - y0) * (x1 - x0) / (y1 - y0);
            const double j = std::floor(x);
            if (j < 0 || j > cols - 2) continue;
            visit(static_cast<std::int64_t>(i) * cols + static_cast<std::int64_t>(j), false, x - j, s.line);
        }
    }
    // Columns of centres x = j crossed: steps down.
    {
        const double lo = x0 < x1 ? x0 : x1;
        const double hi = x0 < x1 ? x1 : x0;
        double first = std::floor(lo) + 1;
        double last = std::floor(hi);
        if (first < 0) first = 0;
        if (last > cols - 1) last = cols - 1;
        for (double j = first; j <= last; ++j) {
            const double y = y0 + (j - x0) * (y1 - y0) / (x1 - x0);
            const double i = std::floor(y);
            if (i < 0 || i > lines - 2) continue;
            visit(static_cast<std::int64_t>(i) * cols + static_cast<std::int64_t>(j), true, y - i, s.line);
        }
    }
}

// Each ray straight out of the map from a border pixel that a segment
// crosses: visit(ray, distance from the pixel, line), rays numbered up
// from line 0's pixels (column j), then down from the last line's
// (cols + j), left from column 0's (2 cols + i), right from the last
// column's (2 cols + lines + i).  The lines are moved as for the labelling.
template <typename Visit>
void segment_border_crossings(const LineSegment& s, int lines, int cols, Visit visit) {
    const double x0 = s.x0 + face_shift_x, y0 = s.y0 + face_shift_y;
    const double x1 = s.x1 + face_shift_x, y1 = s.y1 + face_shift_y;
    {
        const double lo = x0 < x1 ? x0 : x1, hi = x0 < x1 ? x1 : x0;
        double first = std::floor(lo) + 1, last = std::floor(hi);
        if (first < 0) first = 0;
        if (last > cols - 1) last = cols - 1;
        for (double j = first; j <= last; ++j) {
            const double y = y0 + (j - x0) * (y1 - y0) / (x1 - x0);
            if (y < 0) visit(static_cast<std::int64_t>(j), -y, s.line);
            if (y > lines - 1) visit(cols + static_cast<std::int64_t>(j), y - (lines - 1), s.line);
        }
    }
    {
        const double lo = y0 < y1 ? y0 : y1, hi = y0 < y1 ? y1 : y0;
        double first = std::floor(lo) + 1, last = std::floor(hi);
        if (first < 0) first = 0;
        if (last > lines - 1) last = lines - 1;
        for (double i = first; i <= last; ++i) {
            const double x = x0 + (i - y0) * (x1 - x0) / (y1 - y0);
            if (x < 0) visit(2 * static_cast<std::int64_t>(cols) + static_cast<std::int64_t>(i), -x, s.line);
            if (x > cols - 1) visit(2 * static_cast<std::int64_t>(cols) + lines + static_cast<std::int64_t>(i), x - (cols - 1), s.line);
        }
    }
}

#endif
