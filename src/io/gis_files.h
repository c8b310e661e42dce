// Files for GIS tools, written beside the six outputs and committed with
// them, each an optional file of the output set (skipped with a warning when
// it cannot be created):
//  - NAME_m1.hdr, NAME_m2.hdr, NAME_m4.hdr: ESRI BIL headers, the form
//    GDAL's EHdr driver (and so QGIS) reads, found by the raster's base name.
//    The 1- and 2-byte rasters are unsigned, the 4-byte one signed with
//    NODATA 10000000 (pixels that stayed empty).
//  - NAME_source.hdr for the source map NAME_source.raw (1 byte per pixel).
//  - NAME_m1.prj, NAME_m2.prj, NAME_m4.prj, NAME_source.prj: copies of
//    INPUT_c4.prj, when the input folder holds one.
//  - NAME_relief.png: 8-bit greyscale hillshade of the final grid.
// Where they lie: see georef.h.  A pixel size of 0 or below gives a cell
// size of 1, with a warning.
#ifndef TALVERON_GIS_FILES_H
#define TALVERON_GIS_FILES_H

#include <functional>

struct Run;
struct InputRaster;
struct OutputFile;
class OutputSet;

// Called after the result files are written, before the outputs are
// committed.
void write_gis_files(const Run& run, const InputRaster& input, OutputSet& outputs);

// The relief preview of the final grid (itab1) as an 8-bit greyscale PNG,
// cells of `cell` in both directions.
void write_relief_png(const Run& run, OutputFile& file, double cell);

// The same preview of a grid not held whole: lines(first, count, values)
// puts lines first .. first + count - 1 (count x nb_col values) at values;
// it is called for every line with the lines beside it, from several
// threads at once when `threads`.
void write_relief_png_by_lines(OutputFile& file, int nb_lig, int nb_col, double cell, bool threads,
                               const std::function<void(int first, int count, int* values)>& lines);

#endif
