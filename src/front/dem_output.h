// The command line's DEM: the default GeoTIFF (Int32 or Float32, nodata
// 10000000), or through the GDAL driver, type and nodata asked, written
// from its lines into a temporary of the output set.
#ifndef TALVERON_DEM_OUTPUT_H
#define TALVERON_DEM_OUTPUT_H

#include <functional>
#include <string>

#include "command_line.h"
#include "gdal_raster.h"

class OutputSet;
struct OutputFile;

// How the DEM is written: the default GeoTIFF (Int32 or Float32, nodata
// 10000000), or through a GDAL driver with the type and nodata asked.
struct DemPlan {
    std::string driver = "GTiff";
    bool through_driver = false;  // not the default GeoTIFF
    std::string type;             // through_driver: the type written
};

// The plan from -of, -ot, -a_nodata and OUTPUT's extension.  A UsageError
// for a driver or type that cannot be had.
DemPlan plan_dem(const CommandLineOptions& o);

// The DEM from its lines: the default GeoTIFF, or through the driver and
// type asked.  `surface`: the refined surface with its fractions, or null.
// `windowed_only`: a driver that only copies a raster held whole is
// refused.
void write_dem(const CommandLineOptions& o, const DemPlan& dem, OutputSet& outputs, OutputFile& file,
               const GridLines& grid, int lines, int columns, const GridPlacement& placement, int threads,
               const float* surface, const std::function<void(double)>& progress, bool windowed_only);

#endif
