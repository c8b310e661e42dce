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

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>

#include "burn_chunks.h"
#include "gdal_raster.h"

// A band of doubles over `cells` (lines of `cols`, the caller's buffer, no
// copy) added to `mem`, a raster of GDAL's MEM driver without bands, for a
// burn of the contours of `path`: the burnt cells are read where they lie.
void add_band_over(GDALDatasetH mem, double* cells, int cols, const std::string& path);

// The transform GDALRasterizeLayers makes for a layer burnt into a raster
// of the whole grid placed by `transform` (and `wkt`, when not empty): the
// layer's coordinate system to the grid's pixels and lines.
class WholeGridTransform {
public:
    WholeGridTransform(OGRLayerH layer, int lines, int columns, const std::array<double, 6>& transform,
                       const std::string& wkt, const std::string& path);
    WholeGridTransform(const WholeGridTransform&) = delete;
    WholeGridTransform& operator=(const WholeGridTransform&) = delete;
    ~WholeGridTransform();
    void* arg() const { return arg_; }

private:
    void* whole_ = nullptr;  // the grid's raster, without bands
    void* arg_ = nullptr;
};

// Burns `layer` into `window`, a raster of lines first .. first +
// count - 1 of the whole grid, as GDALRasterizeLayers burns those lines
// when they are one of its chunks: `transform` shifted by `first`, one
// chunk.  `options` as GDALRasterizeLayers takes them (ATTRIBUTE ...),
// `burn` its burn values.
CPLErr rasterize_window(GDALDatasetH window, OGRLayerH layer, const WholeGridTransform& transform, int first,
                        int count, double* burn, CSLConstList options);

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
// and its warnings as burn_vector_contours gives them.  The windows are the
// burns' chunks (burn_chunk_lines, of doubles); each takes twice a chunk's
// memory.
void burn_vector_windows(const VectorBurnSource& source, const VectorBurnOptions& options, const std::string& path,
                         const std::function<void(const std::string&)>& warn);

#endif
