// The refined surface from the lines, the plain way: the faces by a flood
// fill that tests every step between pixel centres against every segment,
// and the distances by trying every segment for every pixel.
#ifndef TALVERON_LITERAL_LINE_SURFACE_H
#define TALVERON_LITERAL_LINE_SURFACE_H

#include <vector>

#include "contour_lines.h"

struct LiteralFaces {
    std::vector<int> face;                   // per pixel, numbered in scan order of their first pixel
    std::vector<std::vector<int>> bounding;  // per face: its lines, increasing
};

// Two side-by-side pixels are joined when no segment (moved as the
// labelling moves it) crosses the step between their centres; a line
// bounds a face when, from one of its pixels, it is the first line a step
// out of the pixel meets.
LiteralFaces literal_line_faces(const ContourLines& lines, int nb_lig, int nb_col);

// Per pixel, per level of its face's lines (increasing): the distance from
// the pixel's centre to the nearest segment of those lines of that level.
std::vector<std::vector<double>> literal_face_level_distances(const ContourLines& lines, int nb_lig, int nb_col,
                                                              const LiteralFaces& faces);

#endif
