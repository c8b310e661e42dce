// The command line's --burn-only run: the contours read or burnt written
// as the dialogue's input files, without running the phases.
#ifndef TALVERON_BURN_ONLY_H
#define TALVERON_BURN_ONLY_H

#include "command_line.h"
#include "gdal_raster.h"

struct Run;
struct ContourLevels;
struct LoadedInput;
class OutputSet;

// --burn-only: the contours as the dialogue's input files, NAME_c4.raw
// (32-bit little-endian, line by line), NAME_c4.txt (lines, columns, 4,
// lowest and highest value, the pixel size) and the ESRI header and
// coordinate system beside them.
// Then the grid's size, its pixel size and its levels are said on stderr
// (unless -q).  A Refusal for a grid without contour pixels or a folder
// that cannot be made.
// `line(i)` gives line i of the contours (in order, once), `present` the
// levels they hold, `cell` the input's cell size.
void write_contour_lines(const CommandLineOptions& o, const Run& run, const GridLines& line,
                         const ContourLevels& present, const GridPlacement& placement, double cell,
                         OutputSet& outputs);
// The same from the loaded input's grid.
void write_contour_files(const CommandLineOptions& o, const Run& run, const LoadedInput& in, OutputSet& outputs);

#endif
