// Where the outputs lie on the map, and the ESRI BIL headers (.hdr) that
// carry it to GIS tools.
//
// Georeference: when the input folder holds INPUT_c4.hdr (as
// `gdal_translate -of EHdr` writes it), its ULXMAP, ULYMAP, XDIM and YDIM
// place the outputs.  Without it, the grid's lower-left corner lies at map
// coordinates (0, 0) with square cells of the pixel size: ULXMAP = cell / 2,
// ULYMAP = (lines - 1/2) x cell.
#ifndef TALVERON_GEOREF_H
#define TALVERON_GEOREF_H

#include <istream>
#include <string>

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

#endif
