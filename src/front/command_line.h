// The command line: `talveron [options] INPUT OUTPUT`, a run without any
// question, for scripts and GIS pipelines.
//
// As GDAL's utilities are built: the options are declared once (CLI11
// builds the checks, the usage errors and --help from the declaration) and
// parsed into an options structure; run_command_line does the work from that
// structure alone, so that the tests and any other caller use the same
// function as main.
#ifndef TALVERON_COMMAND_LINE_H
#define TALVERON_COMMAND_LINE_H

#include <array>
#include <optional>
#include <string>
#include <vector>

enum class OutputFormat { geotiff, raw };

struct CommandLineOptions {
    std::string input;   // contour raster, or vector contour lines
    std::string output;  // the DEM (GeoTIFF), or the base name of the six raw files

    // Vector contours.
    std::string attribute;                        // -a: the altitude field
    std::optional<double> cell_size;              // -tr: cell width in the layer's units
    std::optional<double> cell_height;            // -tr XRES YRES: the cell height (else the width)
    std::optional<std::array<int, 2>> grid_size;  // -ts: columns and lines
    std::optional<std::array<double, 4>> extent;  // -te: xmin ymin xmax ymax, as given
    bool target_aligned = false;                  // -tap: the extent widened to multiples of the cell
    std::string layer;                            // -l
    std::string where;                            // -where: an attribute filter
    std::string sql;                              // -sql: the lines an SQL statement selects
    bool altitude_from_z = false;                 // -3d: the altitudes are the lines' Z
    bool polygon_outlines = false;                // --polygon-outlines: polygons burnt as their outlines
    int margin = 0;                               // empty cells around the extent
    // --config KEY VALUE: GDAL configuration options for the run.
    std::vector<std::pair<std::string, std::string>> config;

    // Raster contours.
    int band = 1;
    std::optional<double> background;  // instead of the band's nodata value

    // Altitudes times `scale` are rounded to whole numbers for the run; the
    // DEM is divided back.
    std::optional<double> scale;

    // Levels; each one left out is derived from the contour values present.
    std::optional<int> lowest, highest, interval;
    int smoothing = 1;

    // The refined surface (every refined step); with float32 the DEM keeps
    // its fractions.  smooth_contours (only with refined): the smoothing
    // moves the contour pixels too.
    bool refined = false;
    bool smooth_contours = false;

    OutputFormat format = OutputFormat::geotiff;
    // -of: the GDAL driver of the DEM; "" for the one OUTPUT's extension
    // names, GTiff when none does.
    std::string driver;
    std::optional<bool> float32;                // -ot Int32 or Float32; by default Int32, Float32 with a scale
    std::string data_type;                      // -ot as given (Int16, UInt16, Int32, Float32, Float64), or ""
    std::vector<std::string> creation_options;  // -co KEY=VALUE
    std::string assigned_srs;                   // -a_srs: the outputs' coordinate system, as GDAL reads it
    std::optional<double> assigned_nodata;      // -a_nodata: the value of the empty cells in the DEM

    std::string source_map;  // --source-map FILE.tif
    std::string relief;      // --relief FILE.png
    // Only the contour raster, as the dialogue's input files
    // (OUTPUT_c4.raw, .txt, .hdr, .prj): what tools/contours_to_talveron
    // writes.
    bool burn_only = false;

    // Nothing is invented outside the map: cells outside a mask (a raster
    // whose non-zero cells are the map, or a polygon layer) or outside the
    // contours' convex hull stay empty.
    std::string mask;
    bool hull = false;
    // GDAL may open network paths and connections (otherwise refused, and
    // GDAL's network access closed for the run).
    bool allow_network = false;

    bool quiet = false;
    bool verbose = false;  // -v: the whole summary of where the altitudes came from
    std::optional<bool> progress;  // by default, when stderr is a terminal
    int threads = 0;               // 0: as many as OpenMP gives

    // The tiled run (tiled_command_line.h): the memory the run may take
    // (a grid that does not fit is run in strips), where the strips are
    // kept, and a Dask scheduler that runs the stages.
    std::optional<unsigned long long> max_memory;
    std::string scratch;
    std::string dask;
};

struct RasterReadOptions;
struct VectorBurnOptions;
// Whether any option for vector contours was given (-a, -tr, -where ...).
bool has_vector_options(const CommandLineOptions& o);
// How INPUT is read as a contour raster: its band, its background (the
// empty marker for a raw file, which only an ESRI header describes), the
// scale, and `threads` for the decompression.
RasterReadOptions raster_read_options(const CommandLineOptions& o, int threads);

// How vector contours are burnt, from the options (without check_size).
VectorBurnOptions vector_burn_options(const CommandLineOptions& o);

// The usage line, as written after a usage error.
extern const char* const command_line_usage;
// "talveron: REASON; usage: ..." on stderr, as one line.
void usage_error(const std::string& reason);

// Parses the arguments (argv[0] is the program's name).  Returns -1 when
// the run should go on with `options` filled; otherwise the exit status: 0
// after --help or --version (printed on stdout), 2 after a usage error
// (one line on stderr: the reason and the usage line).
int parse_command_line(int argc, const char* const* argv, CommandLineOptions& options);

// One run from the options: the exit status, 0 when every output is in
// place, 2 for a usage error found only once the input is open (vector
// contours without -a or -tr), 1 for any other failure (one line on stderr;
// nothing is created).
int run_command_line(const CommandLineOptions& options);

// parse_command_line, then run_command_line.
int command_line_main(int argc, const char* const* argv);

#endif
