// Contour rasters in and DEMs out through GDAL: the only part of the
// program that links GDAL's library.
//
//  - read_contour_raster: band 1 (or another) of any raster GDAL reads; the
//    pixels equal to the band's nodata value, or to a background value given
//    instead, become empty (10000000), the others keep their altitude, which
//    must be a whole number unless a scale is given (then it is multiplied
//    by the scale and rounded half away from zero).
//  - burn_vector_contours: contour lines of a vector layer, each drawn as a
//    one-pixel, 8-connected line (GDAL's rasterizer without ALL_TOUCHED) on a
//    grid aligned on multiples of the cell size, exactly as
//    tools/contours_to_talveron does with gdal_rasterize (the VectorBurn
//    tests compare the two: the same raster and descriptor bytes, the same
//    placement, the same DEM).
//  - write_dem_geotiff: a final grid as a tiled, compressed GeoTIFF.
//
// Every failure is a Refusal naming the file and the reason.
#ifndef TALVERON_GDAL_RASTER_H
#define TALVERON_GDAL_RASTER_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Where a grid lies: GDAL's six-term affine transform (x of the upper-left
// corner, pixel width, row rotation, y of the upper-left corner, column
// rotation, pixel height, negative for north-up), and the coordinate system
// as WKT ("" when unknown).
struct GridPlacement {
    std::array<double, 6> transform{0, 1, 0, 0, 0, -1};
    bool has_transform = false;
    std::string wkt;
};

// A contour raster in memory: lines x columns altitudes, line 0 first,
// 10000000 where no contour passes.
struct ContourGrid {
    int lines = 0;
    int columns = 0;
    std::vector<std::int32_t> values;
    GridPlacement placement;
    // The cell size the input gives (the transform's pixel width), for the
    // descriptors' pixel size and the relief's slopes; 0 when none.
    double cell = 0;
};

// What kind of data a path holds, as far as GDAL can tell.
enum class SourceKind { raster, vector, both, unreadable };
// `why` receives GDAL's reason when the kind is unreadable.
SourceKind source_kind(const std::string& path, std::string& why);
// A path of vector contours stays open after source_kind for the burn and
// the read of its lines; this closes it (a run calls it once they are read).
void release_kept_input();

struct RasterReadOptions {
    int band = 1;
    std::optional<double> background;  // instead of the band's nodata value
    std::optional<double> scale;       // multiplies the altitudes before rounding
    int threads = 1;                   // for the decompression
    // Called with the grid's size before anything of that size is
    // allocated; throws to refuse it (a grid this machine cannot hold).
    std::function<void(long long lines, long long columns)> check_size;
};
// The grid is filled as its lines are read: a file that declares more than
// it holds fails before memory of the declared size is touched.
ContourGrid read_contour_raster(const std::string& path, const RasterReadOptions& options);
// The same raster read by blocks of lines, never whole: `start` receives
// the grid's size, placement and cell (no values) before any line is read,
// and returns false to read none; `take` then receives lines first ..
// first + count - 1 (count x columns values, as read_contour_raster stores
// them), in order.
void stream_contour_raster(const std::string& path, const RasterReadOptions& options,
                           const std::function<bool(const ContourGrid&)>& start,
                           const std::function<void(int first, int count, const std::int32_t* values)>& take);

struct VectorBurnOptions {
    std::string attribute;                      // the altitude field
    std::string layer;                          // "" for the only layer
    double cell = 0;                            // cell size, in the layer's units
    std::optional<std::array<double, 4>> extent;  // xmin ymin xmax ymax, or the layer's
    int margin = 0;                             // empty pixels around the extent
    std::optional<double> scale;
    // The grid as gdal_rasterize makes it (grid_options.h) instead of the
    // import helper's grid on multiples of the cell size: with a cell
    // height, a grid size (then cell is 0), an extent as given, or aligned.
    bool rasterize_grid = false;
    double cell_height = 0;                     // 0: square cells
    int width = 0, height = 0;                  // -ts
    bool aligned = false;                       // -tap
    // The lines burnt: those an attribute filter or an SQL statement
    // selects, with their Z as altitude, polygons as their outlines.
    std::string where, sql;
    bool altitude_from_z = false;
    bool polygon_outlines = false;
    // The levels are the user's (an interval given): an attribute whose
    // values look like feature numbers is taken as they say.
    bool levels_given = false;
    // Whether the burnt lines are checked for levels that lost pixels to
    // others (two more burns); not wanted when the surface is made from the
    // lines themselves.
    bool check_lines = true;
    // As RasterReadOptions::check_size, before the lines are burnt.
    std::function<void(long long lines, long long columns)> check_size;
    // For a grid not held whole: when set, the burnt lines are handed to
    // take_lines(first, count, values) in order, a window of GDAL's cache
    // at a time (vector_windows.h), and the grid is returned without its
    // values; the same values and warnings as a burn of the whole grid.
    std::function<void(int first, int count, const std::int32_t* values)> take_lines;
};
// `warn` receives the warnings (geographic coordinates, say), and those of
// the check of the burnt lines, as the import helper makes it: a level that
// lost pixels to another level where contours run closer than a pixel (and
// whether its line was cut), a level left with no pixel, levels that the
// scale makes one whole number.
ContourGrid burn_vector_contours(const std::string& path, const VectorBurnOptions& options,
                                 const std::function<void(const std::string&)>& warn);

struct GeoTiffOptions {
    bool float32 = false;               // Float32 instead of Int32
    double scale = 1;                   // the grid holds altitudes x scale
    std::vector<std::string> creation;  // KEY=VALUE, after (and over) the defaults
    int threads = 1;                    // for the compression
    // With float32, when not null: the values written instead of the
    // grid's, lines x columns line by line (the refined surface with its
    // fractions); a cell empty in the grid stays empty.
    const float* surface = nullptr;
};
// The lines of a grid handed to a writer: line i's columns, asked for
// i = 0, 1, ... in order (a writer may go through them more than once);
// the pointer holds until the next call.
using GridLines = std::function<const int*(int line)>;
using CodeLines = std::function<const unsigned char*(int line)>;

// Writes `grid` (lines x columns rows; 10000000 = empty, written as the
// nodata value 10000000) to `path`, which exists (a temporary file of the
// caller's) and is overwritten.  `progress` receives the fraction written.
// The bytes depend on the lines' values alone, not on where they come
// from: a grid in memory and one read back from strips give the same file.
void write_dem_geotiff_lines(const std::string& path, const GridLines& grid, int lines, int columns,
                             const GridPlacement& placement, const GeoTiffOptions& options,
                             const std::function<void(double)>& progress);
void write_dem_geotiff(const std::string& path, const int* const* grid, int lines, int columns,
                       const GridPlacement& placement, const GeoTiffOptions& options,
                       const std::function<void(double)>& progress);

// Writes a map of small codes (the source map: each cell below 256) as a
// tiled, compressed Byte GeoTIFF at `path`, which is overwritten.
void write_codes_geotiff_lines(const std::string& path, const CodeLines& codes, int lines, int columns,
                               const GridPlacement& placement, int threads);
void write_codes_geotiff(const std::string& path, const unsigned short* const* codes, int lines, int columns,
                         const GridPlacement& placement, int threads);

// GDAL's version, for --version.
std::string gdal_version_text();

#endif
