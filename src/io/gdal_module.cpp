// The module's side: the table of the functions of gdal_raster.cpp.
#include "gdal_module.h"

extern "C" __attribute__((visibility("default"))) const GdalFunctions* talveron_gdal_functions() {
    static const GdalFunctions table{
        sizeof(GdalFunctions), &source_kind,         &read_contour_raster, &burn_vector_contours,
        &write_dem_geotiff,    &write_codes_geotiff, &gdal_version_text,    &read_contour_lines,
    };
    return &table;
}
