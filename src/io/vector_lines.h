// The contour lines of a vector layer as segments in grid coordinates, for
// the refined surface from the lines' own geometry
// (phases/refined/geometry): the layer and field the burn reads, placed on
// the grid the burn made.  Part of the GDAL module.
#ifndef TALVERON_VECTOR_LINES_H
#define TALVERON_VECTOR_LINES_H

#include <string>

#include "contour_lines.h"
#include "gdal_raster.h"

// Every line (each part of each feature: line strings, the rings of
// polygons, curves made linear) as its segments, in the coordinates of the
// grid `placement` describes (the centre of pixel (i, j) at (j, i)), with
// the altitude the burn stores (times the scale, rounded).  The layer and
// its field must be those the burn accepted; a failure is a Refusal.
ContourLines read_contour_lines(const std::string& path, const VectorBurnOptions& options,
                                const GridPlacement& placement);

#endif
