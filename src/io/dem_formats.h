// A DEM through any raster driver of GDAL that can create or copy a
// dataset (COG, AAIGrid, netCDF, HFA, GeoTIFF of another type ...), for the
// command line's -of and -ot: the default GeoTIFF stays write_dem_geotiff's.
#ifndef TALVERON_DEM_FORMATS_H
#define TALVERON_DEM_FORMATS_H

#include <functional>
#include <string>
#include <vector>

#include "gdal_raster.h"

// The driver that writes the DEM: `requested` (-of, any case) or, when
// empty, the first of GDAL's raster drivers that can write and lists the
// extension of `path`, else GTiff.  `type` ("" for the default) must be one
// the driver creates.  A Refusal naming the option when it cannot be used.
std::string dem_driver(const std::string& requested, const std::string& path, const std::string& type);

struct DemFormatOptions {
    std::string driver;          // as dem_driver returns it
    std::string type = "Int32";  // Int16, UInt16, Int32, Float32, Float64
    bool has_nodata = false;     // nodata given (-a_nodata), else the type's default
    double nodata = 10000000;
    std::vector<std::string> creation;  // KEY=VALUE, after (and over) the driver's defaults
    int threads = 1;
    double scale = 1;                // the grid holds altitudes x scale
    const float* surface = nullptr;  // as GeoTiffOptions::surface, for the floating types
    // Refuse a driver that can only copy a raster held whole in memory
    // (COG, AAIGrid ...): a tiled run holds none.
    bool windowed_only = false;
};

// Whether the driver writes a raster window by window (it creates one),
// rather than only as a copy of a raster held whole.
bool writes_by_windows(const std::string& driver);

// The nodata value of `type` by default: 10000000 where it fits, else the
// type's lowest (Int16) or highest (UInt16) value.
double default_nodata(const std::string& type);

// Writes the DEM into `folder` (a fresh folder of the caller's) under the
// file name `name`, with whatever side files the driver writes beside it;
// returns the names of the files written there.  A Refusal when the
// altitudes do not fit the type, or one equals the nodata value.
// `grid` gives the lines (gdal_raster.h's GridLines), twice: once for the
// check, once for the writing.
std::vector<std::string> write_dem_raster_lines(const std::string& folder, const std::string& name,
                                                const GridLines& grid, int lines, int columns,
                                                const GridPlacement& placement, const DemFormatOptions& options,
                                                const std::function<void(double)>& progress);
std::vector<std::string> write_dem_raster(const std::string& folder, const std::string& name, const int* const* grid,
                                          int lines, int columns, const GridPlacement& placement,
                                          const DemFormatOptions& options, const std::function<void(double)>& progress);

// The coordinate system of -a_srs (EPSG:n, WKT, PROJ, a file ...) as WKT, or
// a Refusal naming it.
std::string srs_wkt(const std::string& user_input);

// The most GDAL's block cache may hold, for the rest of the run.
void set_gdal_cache(unsigned long long bytes);

// GDAL's configuration options for the rest of the run (--config KEY VALUE).
void set_gdal_config(const std::vector<std::pair<std::string, std::string>>& options);

#endif
