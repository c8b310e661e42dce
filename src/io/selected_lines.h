// The contour lines a burn takes when the user selects them: those an
// attribute filter (-where) or an SQL statement (-sql) gives, with their Z
// as altitude (-3d), polygons as their outlines (--polygon-outlines).
// They are copied into an in-memory layer that the burn then reads as it
// reads a layer of the source, so that the burn itself, its checks and the
// order of its lines are the same.
#ifndef TALVERON_SELECTED_LINES_H
#define TALVERON_SELECTED_LINES_H

#include <gdal.h>

#include <string>

#include "gdal_raster.h"

// Whether a geometry type is a surface (a polygon, a multipolygon, ...).
bool is_polygonal(OGRwkbGeometryType type);

// An in-memory dataset of one layer named after the selected one, whose
// features keep their numbers and geometries (outlines for polygons), and
// whose field `attribute` holds each one's altitude (-3d: the name "Z", the
// lines' Z, which must be the same at every vertex).  `layer` is the layer
// of `source` chosen (ignored with -sql).  A Refusal naming `path` for an
// SQL statement or filter GDAL rejects, a polygon without
// --polygon-outlines, a line without Z or whose Z varies.
GDALDatasetH select_lines(GDALDatasetH source, OGRLayerH layer, const std::string& path,
                          const VectorBurnOptions& options, const std::string& attribute);

#endif
