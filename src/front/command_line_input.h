// The command line's input: the dialogue's NAME_c4.raw read with its
// descriptor, as the dialogue reads it, or a contour raster that GDAL
// reads, or vector contours burnt into a grid; placed (the geotransform
// checked, the pixel size of the descriptors set) and copied into itab.
#ifndef TALVERON_COMMAND_LINE_INPUT_H
#define TALVERON_COMMAND_LINE_INPUT_H

#include "command_line.h"
#include "contour_lines.h"
#include "gdal_raster.h"
#include "raster_input.h"

struct Run;

// The input, in the form the run reads it (twice) into itab.
struct LoadedInput {
    // The raw raster with its descriptor, read as the dialogue reads it.
    InputRaster raw;
    bool is_raw = false;
    // Or a grid that GDAL read or burnt.
    ContourGrid grid;
    // With --refined, the vector input's lines themselves.
    ContourLines lines;
    GridPlacement placement;
    double cell = 1;  // for the relief
};

// NAME_c4.raw with its descriptor: the dialogue's own input, read as the
// dialogue reads it.
bool input_is_dialogue_raw(const CommandLineOptions& o);

// The dialogue's raw input opened with its descriptor (the grid's size and
// pixel size set in run), and placed by its NAME_c4.hdr and NAME_c4.prj
// when they are usable.  A Refusal naming the file that cannot be read.
void load_raw_input(const CommandLineOptions& o, Run& run, InputRaster& raw, GridPlacement& placement,
                    double& cell);

// The placement of a grid GDAL read or burnt: a geotransform that places
// no pixel (a NaN, an infinity, cells of no size) is ignored with a
// warning, as the dialogue ignores such a header.
void place_grid(const CommandLineOptions& o, Run& run, ContourGrid& grid, GridPlacement& placement, double& cell);

// The options that the dialogue's raw input, read with its descriptor,
// does not take (-b, --background, --scale, --margin): a UsageError.
void check_dialogue_raw_options(const CommandLineOptions& o);

// INPUT opened and read (a raster GDAL reads, or vector contours burnt, and
// with --refined their lines) or, for the dialogue's raw file, opened; the
// grid's size and placement set.  A UsageError for options that do not fit
// what INPUT holds, a Refusal for an input that cannot be read.
void load_input(const CommandLineOptions& o, Run& run, LoadedInput& in);

// The loaded input copied into run.itab (the raw file read again).
void read_loaded_input(const LoadedInput& in, Run& run);

#endif
