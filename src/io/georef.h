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

#include <functional>
#include <istream>
#include <optional>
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

// The input's side files, NAME_c4.hdr and NAME_c4.prj beside NAME_c4.raw
// (`base` is NAME_c4): its georeference, the default one (cells of `cell`)
// unless the header gives a usable one, and the projection's text (nothing
// when there is none or it cannot be read).  Both front ends place their outputs by it.  Each file is opened
// without waiting: one that is not a regular file (a FIFO) is skipped, not
// waited for.  What cannot be used is told to `problem`, which words it as
// its front end does: the file (header or projection), its path, and for a
// malformed header why.
enum class SideFileProblem { unreadable, too_large, not_regular, malformed };
struct InputSideFiles {
    Georeference geo;
    std::optional<std::string> prj;
};
using SideFileReport =
    std::function<void(SideFileProblem problem, bool header, const std::string& path, const std::string& why)>;
InputSideFiles read_input_side_files(const std::string& base, int nb_lig, int nb_col, double cell,
                                     const SideFileReport& problem);

// The text of the header of a raster of nb_lig x nb_col pixels, `bytes`
// (1, 2 or 4) bytes each, little-endian; 4-byte pixels are signed and carry
// NODATA 10000000.
std::string raster_header(int nb_lig, int nb_col, int bytes, const Georeference& geo);

#endif
