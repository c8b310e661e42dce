// The module's side: the table of the functions of gdal_raster.cpp.
#include "gdal_module.h"

// The loader looks this name up as text, so it must match TALVERON_GDAL_ENTRY, unmangled and
// visible. The values are matched to GdalFunctions' fields by position; the table is static
// because the loader keeps its address.
extern "C" __attribute__((visibility("default"))) const GdalFunctions* talveron_gdal_functions() {
    static const GdalFunctions table{
        sizeof(GdalFunctions), &source_kind,         &read_contour_raster, &burn_vector_contours,
        &write_dem_geotiff_lines, &write_codes_geotiff_lines, &gdal_version_text,    &read_contour_lines,
        &dem_driver,           &write_dem_raster_lines,    &srs_wkt,              &set_gdal_config,
        &read_map_mask,        &stream_contour_raster,
        &writes_by_windows,    &set_gdal_cache,            &release_kept_input,
        &stream_map_mask,
    };
    return &table;
}
