// Vector contours burnt a window of lines at a time, for a grid not held
// whole (VectorBurnOptions::take_lines), with the same values as the burn
// of the whole grid.
//
// GDAL's rasterizer cuts a raster larger than its cache into chunks of
// lines: each chunk is burnt on its own, with the lines' points moved by
// the chunk's first line.  Those points, shifted in floating point, can
// fall on either side of a pixel where a line runs through a pixel's
// centre, so a chunk's pixels depend on where the chunk starts.  The
// windows here are the whole grid's own chunks, from the same cache size,
// burnt with the whole grid's transform shifted as the rasterizer shifts
// it: the same arithmetic, the same pixels.
#ifndef TALVERON_VECTOR_WINDOWS_H
#define TALVERON_VECTOR_WINDOWS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gdal.h>
#include <ogr_api.h>

#include "gdal_raster.h"

// What the burn of the whole grid starts from: the layer ready to burn
// (the selection applied), its altitude field, and the grid.
struct VectorBurnSource {
    GDALDatasetH dataset = nullptr;
    OGRLayerH layer = nullptr;
    std::string layer_name;
    std::string attribute;   // the field burnt ("Z" for -3d)
    std::string field_name;  // the field as the layer names it, for the sorted burns
    const std::map<double, std::int32_t>* stored = nullptr;
    const ContourGrid* grid = nullptr;  // its size and placement
};

// Burns the lines window after window into options.take_lines, with the
// check of the burnt lines (two more burns in the order of the levels)
// and its warnings as burn_vector_contours gives them.  The windows are
// GDAL's cache (as it is when called) over a line of doubles high; each
// takes twice that memory.
void burn_vector_windows(const VectorBurnSource& source, const VectorBurnOptions& options, const std::string& path,
                         const std::function<void(const std::string&)>& warn);

#endif
