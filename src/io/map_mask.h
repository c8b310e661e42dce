// The map's footprint, for -mask: the cells of a grid that lie on the map.
// Cells outside it are left empty in the DEM, so that nothing is invented
// where the user has no map.
#ifndef TALVERON_MAP_MASK_H
#define TALVERON_MAP_MASK_H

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

#endif
