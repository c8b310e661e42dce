// Files for GIS tools, written beside the six outputs and committed with
// them: raster headers, the georeference carried from the input, and a
// shaded-relief preview.
//
// For an output name NAME (NAME_m1.raw, NAME_m2.raw, NAME_m4.raw):
//  - NAME_m1.hdr, NAME_m2.hdr, NAME_m4.hdr: ESRI BIL headers, the form
//    GDAL's EHdr driver (and so QGIS) reads, found by the raster's base name.
//    The 1- and 2-byte rasters are unsigned, the 4-byte one signed with
//    NODATA 10000000 (pixels that stayed empty).
//  - NAME_source.hdr for the source map NAME_source.raw (1 byte per pixel).
//  - NAME_m1.prj, NAME_m2.prj, NAME_m4.prj, NAME_source.prj: copies of
//    INPUT_c4.prj, when the input folder holds one.
//  - NAME_relief.png: 8-bit greyscale hillshade of the final grid.
//
// Georeference: when the input folder holds INPUT_c4.hdr (as
// `gdal_translate -of EHdr` writes it), its ULXMAP, ULYMAP, XDIM and YDIM
// place the outputs.  Without it, the grid's lower-left corner lies at map
// coordinates (0, 0) with square cells of the pixel size: ULXMAP = cell / 2,
// ULYMAP = (lines - 1/2) x cell.  A pixel size of 0 or below gives a cell
// size of 1, with a warning.
#ifndef TALVERON_GIS_H
#define TALVERON_GIS_H

#include <istream>
#include <string>

struct Run;

// Where a grid lies on the map: the centre of its upper-left pixel, and the
// cell width and height, in the units of the map's coordinate system.
struct Georeference {
    double ulxmap = 0.5;
    double ulymap = 0.5;
    double xdim = 1;
    double ydim = 1;
};

// Lower-left corner at (0, 0), square cells of `cell`.
Georeference default_georeference(int nb_lig, double cell);

// Reads an ESRI .hdr for a grid of nb_lig x nb_col.  Keys are matched
// without regard to case and unknown keys are skipped.  ULXMAP, ULYMAP, XDIM
// and YDIM (or XLLCORNER, YLLCORNER and CELLSIZE) override `geo`, which
// holds the default on entry; a missing YDIM follows XDIM, and a missing
// corner follows the default rule with the header's cell size.  Returns ""
// when the header is usable, otherwise why not (and `geo` is unchanged): a
// known key without one finite number, a cell size of 0 or below, NROWS or
// NCOLS other than the grid's, or no known key at all.
std::string read_input_header(std::istream& in, int nb_lig, int nb_col, Georeference& geo);

// The text of the header of a raster of nb_lig x nb_col pixels, `bytes`
// (1, 2 or 4) bytes each, little-endian; 4-byte pixels are signed and carry
// NODATA 10000000.
std::string raster_header(int nb_lig, int nb_col, int bytes, const Georeference& geo);

// Line i of the relief preview of grid z: light from azimuth 315 degrees
// (north-west) at 45 degrees above the horizon, slope and aspect by Horn's
// 3 x 3 differences with cells of `cell` in both directions, z factor 1.
// A lit pixel is 1 + 254 x the shade, rounded (1 to 255); an empty pixel
// (10000000) is 0, transparent in the PNG.  Empty or outside neighbours
// count as the centre pixel's altitude.  Writes nb_col bytes to out.
void relief_line(const int* const* z, int nb_lig, int nb_col, double cell, int i, unsigned char* out);

// Called after the output phase, before the outputs are committed.
void write_gis_files(Run& run);

#endif
