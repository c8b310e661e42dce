// The command line's tiled run: a contour grid that would not fit in
// memory (or one asked to be tiled), read by windows (or its vector lines
// burnt by windows) into the strips of a scratch folder, the stages of
// tile_tasks.h run over them on this machine (tiled_run.h) or on a Dask
// cluster, and the outputs (the DEM or the raw files, the source map, the
// relief; -mask and --hull applied) written by windows from the final
// strips, committed through the same output set as the one-piece run.  The
// outputs equal the one-piece run's byte for byte.
#ifndef TALVERON_TILED_COMMAND_LINE_H
#define TALVERON_TILED_COMMAND_LINE_H

#include <functional>
#include <string>

#include "command_line.h"
#include "gdal_raster.h"

struct Run;
struct SourceCensus;
struct ContourLevels;
struct InputRaster;
class OutputSet;
struct OutputFile;
class ProgressLine;

// The strips' height forced for the tests (a whole number >= 1), else
// chosen from the memory budget.
inline constexpr const char* tile_lines_variable = "TALVERON_TILE_LINES";

// Whether the run is tiled: asked (--dask, TALVERON_TILE_LINES, or a grid
// above --max-memory) or chosen because the one-piece grids would not fit
// the memory this run may use.
struct TilingChoice {
    bool tiled = false;
    bool automatic = false;
    long long lines = 0, columns = 0;
    unsigned long long one_piece_bytes = 0;  // what the one-piece run would take
    bool vector = false;                      // vector contours, burnt by windows
    // The DEM's driver only copies a raster (COG, AAIGrid ...): it reads
    // one made line by line, and holds more while it writes.
    bool dem_copied = false;
    std::string dem_driver;
};

// The outputs of a tiled run, created: the DEM (null with -of raw), the
// source map and the relief (null when not asked).
struct TiledOutputs {
    OutputFile* dem = nullptr;
    OutputFile* source_map = nullptr;
    OutputFile* relief = nullptr;
};

// What the tiled run takes from the one-piece command line, so that both
// read, place and write alike.
struct TiledRunParts {
    // The dialogue's NAME_c4.raw opened with its descriptor and placement.
    std::function<void(Run&, InputRaster&, GridPlacement&, double& cell)> open_raw;
    // The grid GDAL read, placed: the geotransform checked, the pixel size
    // set in run, -a_srs applied.
    // (header null: the dialogue's raw input, -a_srs only.)
    std::function<void(const ContourGrid* header, Run&, GridPlacement&, double& cell)> place;
    // The outputs claimed and created under their temporary names (the raw
    // files' descriptors begun with the grid's size in run); the warnings
    // the one-piece run gives with the levels line.
    std::function<void(const Run&, OutputSet&, TiledOutputs&)> create_outputs;
    std::function<void()> after_levels;
    // -of raw: the six raw files and their headers written from the final
    // grid's lines (asked in order, twice), the range set in run.
    std::function<void(Run&, OutputSet&, const std::function<const int*(int)>&, const GridPlacement&)> write_raw;
    // The DEM written into `dem` from its lines, as the one-piece run writes
    // its final grid; refused for a driver that cannot take windows.
    std::function<void(OutputSet&, OutputFile& dem, const GridLines&, int lines, int columns, const GridPlacement&,
                       const std::function<void(double)>& progress)>
        write_dem;
    // --burn-only: the contours written as the dialogue's input files from
    // their lines (asked in order, once), with the levels they hold.
    std::function<void(const Run&, OutputSet&, const GridLines&, const ContourLevels& present, const GridPlacement&,
                       double cell)>
        write_contours;
    ProgressLine* progress = nullptr;
    int threads = 1;
};

// The levels derived, as the "levels derived" line gives them.
struct RunLevels;
std::string levels_text(const RunLevels& levels, double scale);

// Decides from the options and the input's size (read from its header
// only, or for vector contours from their extent).  A Refusal when tiling
// is asked for a run it does not support (--refined, a -mask raster on
// another grid); chosen automatically for such
// a run, it is not tiled (the one-piece run refuses the grid as before).
// Vector contours are tiled only when asked: a grid of them too large for
// the run is refused with the cell size that fits, as before.
// `driver`: the GDAL driver of the DEM.
TilingChoice choose_tiling(const CommandLineOptions& o, bool dialogue_raw, const std::string& driver);

// The tiled run, up to the commit: run and census are left as the
// one-piece run leaves them for its summary.
void run_tiled(const CommandLineOptions& o, const TilingChoice& choice, bool dialogue_raw, const TiledRunParts& parts,
               Run& run, OutputSet& outputs, SourceCensus& census);

#endif
