// The map's footprint, for -mask: the cells of a grid that lie on the map.
// Cells outside it are left empty in the DEM, so that nothing is invented
// where the user has no map.
#ifndef TALVERON_MAP_MASK_H
#define TALVERON_MAP_MASK_H

#include <functional>
#include <string>
#include <vector>

#include "gdal_raster.h"

// lines x columns flags, line 0 first: 1 on the map, 0 outside.  From a
// raster (a cell on the map is one whose value is neither 0 nor the band's
// nodata; a raster on another grid is resampled onto the grid of
// `placement`, nearest neighbour, the cells it does not reach off the map),
// or from a polygon layer (the cells whose centre lies inside a polygon, as
// GDAL's rasterizer burns them on the grid of `placement`).  A Refusal
// naming the file when it is neither.
std::vector<unsigned char> read_map_mask(const std::string& path, const GridPlacement& placement, int lines,
                                         int columns);

// For a grid not held whole: the same flags as read_map_mask handed to
// take(first, count, flags) (count x columns), a few lines at a time from
// line 0, and true; false, nothing read, for a raster that would be
// resampled.  A polygon layer is burnt in the whole grid's chunks
// (burn_chunk_lines), each window taking some twice one.  An empty `take` only tells
// which, with the polygon layer's refusals.  The same refusals as
// read_map_mask.
bool stream_map_mask(const std::string& path, const GridPlacement& placement, int lines, int columns,
                     const std::function<void(int first, int count, const unsigned char* flags)>& take);

#endif
