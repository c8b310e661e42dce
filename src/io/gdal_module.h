// The part of the program that links GDAL's library is a module of its own
// (talveron_gdal.so), loaded the first time one of the functions of
// gdal_raster.h is called.  GDAL and the hundred-odd libraries it pulls in
// take some 40 ms to load at every start; runs that never touch a GDAL
// format (the dialogue, a raw raster with its descriptor written as raw
// files) no longer pay for them.
//
// The module hands over one table of its functions; the program and the
// module are built together, so the table needs no versioning beyond its
// size, which the loader checks.
#ifndef TALVERON_GDAL_MODULE_H
#define TALVERON_GDAL_MODULE_H

#include <cstddef>
#include <string>
#include <vector>

#include "dem_formats.h"
#include "gdal_raster.h"
#include "map_mask.h"
#include "vector_lines.h"

struct GdalFunctions {
    std::size_t size;  // sizeof(GdalFunctions) in the module
    SourceKind (*source_kind)(const std::string&, std::string&);
    ContourGrid (*read_contour_raster)(const std::string&, const RasterReadOptions&);
    ContourGrid (*burn_vector_contours)(const std::string&, const VectorBurnOptions&,
                                        const std::function<void(const std::string&)>&);
    void (*write_dem_geotiff_lines)(const std::string&, const GridLines&, int, int, const GridPlacement&,
                                    const GeoTiffOptions&, const std::function<void(double)>&);
    void (*write_codes_geotiff_lines)(const std::string&, const CodeLines&, int, int, const GridPlacement&, int);
    std::string (*gdal_version_text)();
    ContourLines (*read_contour_lines)(const std::string&, const VectorBurnOptions&, const GridPlacement&);
    std::string (*dem_driver)(const std::string&, const std::string&, const std::string&);
    std::vector<std::string> (*write_dem_raster_lines)(const std::string&, const std::string&, const GridLines&, int,
                                                       int, const GridPlacement&, const DemFormatOptions&,
                                                       const std::function<void(double)>&);
    std::string (*srs_wkt)(const std::string&);
    void (*set_gdal_config)(const std::vector<std::pair<std::string, std::string>>&);
    std::vector<unsigned char> (*read_map_mask)(const std::string&, const GridPlacement&, int, int);
    void (*stream_contour_raster)(const std::string&, const RasterReadOptions&,
                                  const std::function<bool(const ContourGrid&)>&,
                                  const std::function<void(int, int, const std::int32_t*)>&);
    bool (*writes_by_windows)(const std::string&);
    void (*set_gdal_cache)(unsigned long long);
    void (*release_kept_input)();
    bool (*stream_map_mask)(const std::string&, const GridPlacement&, int, int,
                            const std::function<void(int, int, const unsigned char*)>&);
};

// The module's one exported symbol.
#define TALVERON_GDAL_ENTRY "talveron_gdal_functions"
extern "C" const GdalFunctions* talveron_gdal_functions();

// Where the loader looks for the module, in order, for a program at
// `program` (its absolute path): beside it, in ../lib/talveron (an
// installed program), then in `build_dir` when not empty (the build tree,
// for the tests and tools run from elsewhere in it).
std::vector<std::string> gdal_module_candidates(const std::string& program, const std::string& build_dir);

// Loads the first candidate that exists; a Refusal naming the module and
// the reason when none loads.
const GdalFunctions& load_gdal_module(const std::vector<std::string>& candidates);

#endif
