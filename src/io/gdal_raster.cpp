#include "gdal_raster.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "burn_check.h"
#include "dataset_placement.h"
#include "gdal_errors.h"
#include "grid_options.h"
#include "input_checks.h"
#include "kept_source.h"
#include "messages.h"
#include "selected_lines.h"
#include "stored_altitude.h"
#include "vector_windows.h"

namespace {

constexpr std::int32_t empty_marker = 10000000;

// Whether GDAL failed on any thread since the call began (a tile its
// compression threads could not write, say).
bool gdal_failed() { return GdalErrors::failed() || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

// GDAL's C handles are plain void pointers, so the owning pointer needs to be told to end with
// GDALClose. Datasets are thus closed when a Refusal passes through.
struct DatasetCloser {
    void operator()(void* ds) const {
        if (ds != nullptr) GDALClose(ds);
    }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// A path that does not exist is named with the system's reason; GDAL would
// only say that it is not a supported format.  Paths GDAL handles itself
// (/vsizip/..., a database connection) are left to GDAL.
void check_exists(const std::string& path) {
    // rfind with position 0 tests only the start of the path. A colon anywhere leaves the path to
    // GDAL, which also covers a drive letter such as C:.
    if (path.rfind("/vsi", 0) == 0 || path.find(':') != std::string::npos) return;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw Refusal("cannot open the input " + path + ": " + std::strerror(errno));
    }
}

SourceHandle open_source(const std::string& path, unsigned kinds, int threads = 1) {
    if (kinds == GDAL_OF_VECTOR) {
        if (SourceHandle kept = kept_source(path)) return kept;
    }
    check_exists(path);
    // Drivers that decompress blocks on several threads (GeoTIFF) take the
    // option; the others ignore it.
    const std::string threads_option = "NUM_THREADS=" + std::to_string(std::max(1, threads));
    const char* const open_options[] = {threads_option.c_str(), nullptr};
    SourceHandle ds = owned_source(GDALOpenEx(path.c_str(), kinds | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                              nullptr, threads > 1 ? open_options : nullptr, nullptr));
    if (!ds) throw Refusal("cannot open the input " + path + ": " + gdal_reason("not a format GDAL reads"));
    return ds;
}

// Fifteen significant digits give back a decimal as the user typed it: 0.1 prints as 0.1, where
// seventeen digits would print 0.10000000000000001.
std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string where_text(int line, int column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Takes wide integers so that the sizes can be compared with the limits of int before they are
// stored in one.
void check_grid_size(const std::string& path, long long lines, long long columns) {
    if (lines < 1 || columns < 1) {
        throw Refusal(path + " gives a grid of " + std::to_string(lines) + " lines x " + std::to_string(columns) +
                      " columns: both must be at least 1");
    }
    if (lines > std::numeric_limits<int>::max() || columns > std::numeric_limits<int>::max()) {
        throw Refusal(path + " gives a grid of " + std::to_string(lines) + " lines x " + std::to_string(columns) +
                      " columns, more than 2147483647 in one direction");
    }
}

// Without a geotransform the grid keeps its defaults: has_transform false and cell 0. The cell
// size is made positive because a raster may have a negative pixel width.
void read_placement(GDALDatasetH ds, ContourGrid& grid) {
    double gt[6];
    if (GDALGetGeoTransform(ds, gt) == CE_None) {
        std::copy(gt, gt + 6, grid.placement.transform.begin());
        grid.placement.has_transform = true;
        grid.cell = std::fabs(gt[1]);
    }
    const char* wkt = GDALGetProjectionRef(ds);
    grid.placement.wkt = wkt != nullptr ? wkt : "";
}

// A name inside double quotes in OGR's SQL.
std::string sql_name(const std::string& name) {
    // A double quote inside the name is doubled, so a"b becomes a""b and does not end the quoted
    // name early.
    std::string q;
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q;
}

// An attribute whose values are all different, one per line, without a
// common interval, is a feature number rather than altitudes (gdal_contour
// writes an ID beside the altitude field): refused when its name says so
// too, warned about otherwise (a hill with one line per metre has such
// altitudes).
void check_altitudes_look_like_levels(const std::map<double, std::int32_t>& stored, std::int64_t lines,
                                      const VectorBurnOptions& options, const std::string& layer_name,
                                      const std::string& path, OGRFeatureDefnH defn,
                                      const std::function<void(const std::string&)>& warn) {
    if (options.levels_given || (options.scale && *options.scale != 1) || options.altitude_from_z) return;
    std::vector<std::int32_t> values;
    for (const auto& [v, z] : stored) values.push_back(z);
    const std::string reason = feature_number_problem(values, lines);
    if (reason.empty()) return;
    std::string numeric;
    for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k) {
        const OGRFieldType t = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, k));
        if (t != OFTInteger && t != OFTInteger64 && t != OFTReal) continue;
        numeric += std::string(numeric.empty() ? "" : ", ") + OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, k));
    }
    if (!is_identifier_name(options.attribute)) {
        warn("the field '" + options.attribute + "' of layer '" + layer_name + "' in " + path +
             " may not hold altitudes: " + reason + "; if it is not the altitude field, give that with -a (the numeric "
             "fields: " + numeric + ")");
        return;
    }
    throw Refusal("the field '" + options.attribute + "' of layer '" + layer_name + "' in " + path +
                  " does not hold altitudes: " + reason + "; give the altitude field with -a (the numeric fields: " +
                  numeric + "), or --interval if these are altitudes");
}

}  // namespace

SourceKind source_kind(const std::string& path, std::string& why) {
    QuietGdal quiet;
    try {
        if (kept_source(path)) return SourceKind::vector;  // asked again, by the run the plan chose
        SourceHandle ds = open_source(path, GDAL_OF_RASTER | GDAL_OF_VECTOR);
        const bool raster = GDALGetRasterCount(ds.get()) > 0;
        const bool vector = GDALDatasetGetLayerCount(ds.get()) > 0;
        if (raster && vector) return SourceKind::both;
        if (raster) return SourceKind::raster;
        if (vector) {
            // The burn and the read of the lines come next, on the same file.
            keep_source(path, ds.release());
            return SourceKind::vector;
        }
        why = "it holds neither a raster band nor a vector layer";
    } catch (const Refusal& r) {
        why = r.what();
    }
    return SourceKind::unreadable;
}

void release_kept_input() { release_kept_source(); }

void stream_contour_raster(const std::string& path, const RasterReadOptions& options,
                           const std::function<bool(const ContourGrid&)>& start,
                           const std::function<void(int, int, const std::int32_t*)>& take) {
    QuietGdal quiet;
    SourceHandle ds = open_source(path, GDAL_OF_RASTER, options.threads);
    const int bands = GDALGetRasterCount(ds.get());
    if (options.band < 1 || options.band > bands) {
        throw Refusal(path + " has " + std::to_string(bands) + (bands == 1 ? " band" : " bands") + ", band " +
                      std::to_string(options.band) + " asked");
    }
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), options.band);
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    if (!options.background && !has_nodata) {
        throw Refusal(path + " band " + std::to_string(options.band) +
                      " has no nodata value: give the value of the pixels without contour with --background V");
    }
    const double background = options.background ? *options.background : nodata;

    ContourGrid grid;
    check_grid_size(path, GDALGetRasterYSize(ds.get()), GDALGetRasterXSize(ds.get()));
    grid.lines = GDALGetRasterYSize(ds.get());
    grid.columns = GDALGetRasterXSize(ds.get());
    if (options.check_size) options.check_size(grid.lines, grid.columns);
    read_placement(ds.get(), grid);
    if (!start(grid)) return;

    // Whole blocks of lines at a time.  Integer bands that fit 32 bits are
    // read as they are; any other band is read as doubles (every GDAL type
    // fits one exactly, 64-bit integers beyond 2^53 aside, refused anyway).
    const GDALDataType type = GDALGetRasterDataType(band);
    const bool as_int32 = (type == GDT_Byte || type == GDT_UInt16 || type == GDT_Int16 || type == GDT_Int32) &&
                          !options.scale && std::trunc(background) == background;
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    const auto cols = static_cast<std::size_t>(grid.columns);
    const int step = std::clamp(block_y, 1, std::max(1, static_cast<int>((std::size_t{1} << 22) / cols)));
    std::vector<double> buffer(as_int32 ? 0 : static_cast<std::size_t>(step) * cols);
    std::vector<std::int32_t> block(static_cast<std::size_t>(std::min(step, grid.lines)) * cols);
    for (int first = 0; first < grid.lines; first += step) {
        const int count = std::min(step, grid.lines - first);
        std::int32_t* out_block = block.data();
        void* target = as_int32 ? static_cast<void*>(out_block) : static_cast<void*>(buffer.data());
        if (GDALRasterIO(band, GF_Read, 0, first, grid.columns, count, target, grid.columns, count,
                         as_int32 ? GDT_Int32 : GDT_Float64, 0, 0) != CE_None) {
            throw Refusal("cannot read " + path + " at line " + std::to_string(first) + ": " +
                          gdal_reason("read error"));
        }
        for (int n = 0; n < count; ++n) {
            std::int32_t* out = out_block + static_cast<std::size_t>(n) * cols;
            const auto where = [&](std::size_t j) {
                return [&, j] { return where_text(first + n, static_cast<int>(j)); };
            };
            if (as_int32) {
                const auto bg = static_cast<std::int32_t>(std::clamp(background, -2147483648.0, 2147483647.0));
                for (std::size_t j = 0; j < cols; ++j) {
                    const std::int32_t v = out[j];
                    if (v == bg && background == bg) {
                        out[j] = empty_marker;
                    } else if (v > stored_altitude_limit || v < -stored_altitude_limit) {
                        out[j] = stored_altitude(v, options.scale, path, where(j));  // refuses it
                    }
                }
                continue;
            }
            const double* in = buffer.data() + static_cast<std::size_t>(n) * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                const double v = in[j];
                if (v == background || std::isnan(v)) {  // NaN holds no altitude, whatever the nodata
                    out[j] = empty_marker;
                    continue;
                }
                out[j] = stored_altitude(v, options.scale, path, where(j));
            }
        }
        take(first, count, out_block);
    }
}

ContourGrid read_contour_raster(const std::string& path, const RasterReadOptions& options) {
    ContourGrid grid;
    stream_contour_raster(
        path, options,
        [&](const ContourGrid& header) {
            grid = header;
            // Address space for the whole grid, but its pages are touched
            // (and filled) only as the lines come: a file declaring far more
            // than it holds fails at its first missing block, not after the
            // declared size was filled.
            try {
                grid.values.reserve(static_cast<std::size_t>(grid.lines) * static_cast<std::size_t>(grid.columns));
            } catch (const std::bad_alloc&) {
                throw Refusal("cannot hold the " + std::to_string(grid.lines) + " lines x " +
                              std::to_string(grid.columns) + " columns of " + path + " in memory");
            }
            return true;
        },
        [&](int, int count, const std::int32_t* values) {
            grid.values.insert(grid.values.end(), values, values + static_cast<std::size_t>(count) * grid.columns);
        });
    return grid;
}

namespace {

// The layer to burn: the one given with -l, else the source's only one.
OGRLayerH choose_layer(GDALDatasetH ds, const std::string& path, const std::string& wanted) {
    const int layer_count = GDALDatasetGetLayerCount(ds);
    auto layer_names = [&] {
        std::string names;
        for (int k = 0; k < layer_count; ++k) {
            if (k > 0) names += ", ";
            names += OGR_L_GetName(GDALDatasetGetLayer(ds, k));
        }
        return names;
    };
    if (wanted.empty()) {
        if (layer_count < 1) throw Refusal(path + ": no vector layer found");
        if (layer_count > 1) {
            throw Refusal(path + " holds several layers (" + layer_names() + "): choose one with -l LAYER");
        }
        return GDALDatasetGetLayer(ds, 0);
    }
    OGRLayerH layer = GDALDatasetGetLayerByName(ds, wanted.c_str());
    if (layer == nullptr) {
        throw Refusal(path + " has no layer '" + wanted + "' (its layers: " + layer_names() + ")");
    }
    return layer;
}

// The index of the altitude field `attribute` in the layer, which must
// hold numbers.
int altitude_field(OGRFeatureDefnH defn, const std::string& attribute, const std::string& layer_name,
                   const std::string& path, const VectorBurnOptions& options) {
    const int field = OGR_FD_GetFieldIndex(defn, attribute.c_str());
    if (field < 0) {
        std::string fields;
        for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k) {
            if (k > 0) fields += ", ";
            fields += OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, k));
        }
        throw Refusal("layer '" + layer_name + "' of " + path + " has no field '" + options.attribute +
                      "' (its fields: " + (fields.empty() ? "none" : fields) + ")");
    }
    const OGRFieldType type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, field));
    if (type != OFTInteger && type != OFTInteger64 && type != OFTReal) {
        throw Refusal("the field '" + options.attribute + "' of layer '" + layer_name + "' in " + path + " holds " +
                      OGR_GetFieldTypeName(type) + " values, not numbers: -a needs the numeric altitude field");
    }
    return field;
}

// Every altitude checked before anything is burnt (a missing one would be
// drawn as 0, a fractional one rounded; a polygon is not a line): each
// distinct altitude, as stored.
std::map<double, std::int32_t> checked_altitudes(OGRLayerH layer, int field, const std::string& layer_name,
                                                 const std::string& path, const VectorBurnOptions& options,
                                                 const std::function<void(const std::string&)>& warn) {
    std::map<double, std::int32_t> stored_levels;
    std::int64_t lines_with_geometry = 0;
    OGR_L_ResetReading(layer);
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)) != nullptr;) {
        std::unique_ptr<void, void (*)(void*)> hold(f, [](void* p) { OGR_F_Destroy(p); });
        const auto fid = static_cast<long long>(OGR_F_GetFID(f));
        auto where = [&] {
            return "feature " + std::to_string(fid) +
                   (options.altitude_from_z ? std::string(" (its Z)") : " (field '" + options.attribute + "')");
        };
        if (!OGR_F_IsFieldSetAndNotNull(f, field)) {
            throw Refusal(path + ": " + where() + " has no altitude: every contour line needs one");
        }
        OGRGeometryH geometry = OGR_F_GetGeometryRef(f);
        if (geometry == nullptr) continue;
        if (is_polygonal(OGR_G_GetGeometryType(geometry))) {
            throw Refusal(path + ": feature " + std::to_string(fid) + " of layer '" + layer_name +
                          "' is a polygon, not a contour line (gdal_contour -p writes the areas between contours): "
                          "burn lines, or give --polygon-outlines to burn each polygon's outline at its altitude");
        }
        ++lines_with_geometry;
        const double v = OGR_F_GetFieldAsDouble(f, field);
        stored_levels[v] = stored_altitude(v, options.scale, path, where);
    }
    OGR_L_ResetReading(layer);
    check_altitudes_look_like_levels(stored_levels, lines_with_geometry, options, layer_name, path,
                                     OGR_L_GetLayerDefn(layer), warn);
    return stored_levels;
}

// -tr in degrees is said: cells are taken as square.  What gdal_contour
// writes for a DEM without a coordinate system is geographic by name only:
// its units are the DEM's.
void warn_if_geographic(OGRSpatialReferenceH srs, const std::string& layer_name,
                        const std::function<void(const std::string&)>& warn) {
    const char* srs_name = srs != nullptr ? OSRGetName(srs) : nullptr;
    const bool undefined = srs_name != nullptr && std::string(srs_name) == "Undefined geographic SRS";
    if (srs != nullptr && OSRIsGeographic(srs) && !undefined) {
        warn("layer '" + layer_name + "' is in geographic coordinates: -tr is in degrees and cells are taken as "
             "square; reproject first (ogr2ogr -t_srs EPSG:...)");
    }
}

// The layer's extent, xmin ymin xmax ymax.
std::array<double, 4> layer_extent(OGRLayerH layer, const std::string& layer_name, const std::string& path) {
    OGREnvelope env;
    if (OGR_L_GetExtent(layer, &env, TRUE) != OGRERR_NONE) {
        throw Refusal("layer '" + layer_name + "' of " + path + " has no features");
    }
    return {env.MinX, env.MinY, env.MaxX, env.MaxY};
}

// gdal_rasterize's grid, over the layer's exact extent or -te.
GridGeometry rasterize_grid_of(OGRLayerH layer, const std::string& layer_name, const std::string& path,
                               const VectorBurnOptions& options) {
    std::array<double, 4> extent{};
    if (!options.extent) extent = layer_extent(layer, layer_name, path);
    GridRequest request;
    request.extent = options.extent;
    request.xres = options.cell;
    request.yres = options.cell_height > 0 ? options.cell_height : options.cell;
    request.width = options.width;
    request.height = options.height;
    request.aligned = options.aligned;
    request.margin = options.margin;
    return rasterize_grid(request, extent, path);
}

// The import helper's grid: over -te or the layer's extent, aligned on
// multiples of the cell size, `margin` cells beyond the extent on every
// side.
GridGeometry helper_grid_of(OGRLayerH layer, const std::string& layer_name, const std::string& path,
                            const VectorBurnOptions& options) {
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    if (options.extent) {
        xmin = (*options.extent)[0];
        ymin = (*options.extent)[1];
        xmax = (*options.extent)[2];
        ymax = (*options.extent)[3];
    } else {
        const std::array<double, 4> env = layer_extent(layer, layer_name, path);
        // The import helper reads the extent from ogrinfo's summary, which
        // prints it to six decimals: the same rounding keeps both grids
        // identical.
        auto six = [](double v) {
            char buf[512];
            std::snprintf(buf, sizeof buf, "%f", v);
            return CPLAtof(buf);
        };
        xmin = six(env[0]);
        ymin = six(env[1]);
        xmax = six(env[2]);
        ymax = six(env[3]);
    }
    const double cs = options.cell;
    const double m = options.margin;
    const double x0 = (std::floor(xmin / cs) - m) * cs;
    const double y0 = (std::floor(ymin / cs) - m) * cs;
    const double cols_d = std::ceil(xmax / cs) + m - std::floor(xmin / cs) + m;
    const double rows_d = std::ceil(ymax / cs) + m - std::floor(ymin / cs) + m;
    if (!(cols_d >= 1) || !(rows_d >= 1)) {
        throw Refusal("the extent " + number_text(xmin) + " " + number_text(ymin) + " " + number_text(xmax) + " " +
                      number_text(ymax) + " gives no pixel at -tr " + number_text(cs));
    }
    if (cols_d > std::numeric_limits<int>::max() || rows_d > std::numeric_limits<int>::max()) {
        throw Refusal("the extent of " + path + " at -tr " + number_text(cs) + " gives " + number_text(rows_d) +
                      " lines x " + number_text(cols_d) + " columns: choose a larger cell size");
    }
    GridGeometry g;
    g.columns = static_cast<int>(cols_d);
    g.lines = static_cast<int>(rows_d);
    const double x1 = x0 + g.columns * cs;
    const double y1 = y0 + g.lines * cs;
    // The transform gdal_rasterize gives a grid set by -te and -ts.
    g.transform = {x0, (x1 - x0) / g.columns, 0, y1, 0, -(y1 - y0) / g.lines};
    return g;
}

// What the burn needs besides the lines: GDAL's MEM driver, the grid (its
// size and placement), the attribute burnt, and the scale of the altitudes.
struct BurnTarget {
    GDALDriverH mem;
    const ContourGrid& grid;
    const std::string& attribute;
    const std::string& path;
    const std::optional<double>& scale;
};

// The lines of `source` burnt into the grid: in doubles, so that the scale
// applies to the exact attribute values; the pixels no line crosses stay
// empty.
std::vector<std::int32_t> burn_layer(OGRLayerH source, const BurnTarget& t) {
    const int rows = t.grid.lines, cols = t.grid.columns;
    const std::string& path = t.path;
    // GDAL's MEM raster over a buffer of ours: the burnt cells are read
    // where they lie, not copied back a row per call.
    std::vector<double> cells;
    try {
        cells.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols),
                     std::numeric_limits<double>::quiet_NaN());
    } catch (const std::bad_alloc&) {
        throw Refusal("cannot hold the burnt contours of " + path + " (" + std::to_string(rows) + " lines x " +
                      std::to_string(cols) + " columns) in memory");
    }
    Dataset target(GDALCreate(t.mem, "", cols, rows, 0, GDT_Float64, nullptr));
    if (!target) {
        throw Refusal("cannot hold the burnt contours of " + path + " (" + std::to_string(rows) + " lines x " +
                      std::to_string(cols) + " columns): " + gdal_reason("out of memory"));
    }
    add_band_over(target.get(), cells.data(), cols, path);
    place_dataset(target.get(), t.grid.placement);
    int band_list[1] = {1};
    OGRLayerH layers[1] = {source};
    char** burn_options = CSLSetNameValue(nullptr, "ATTRIBUTE", t.attribute.c_str());
    burn_options = CSLSetNameValue(burn_options, "CHUNKYSIZE",
                                   std::to_string(burn_chunk_lines(rows, cols, static_cast<int>(sizeof(double)))).c_str());
    const CPLErr burnt = GDALRasterizeLayers(target.get(), 1, band_list, 1, layers, nullptr, nullptr, nullptr,
                                             burn_options, nullptr, nullptr);
    CSLDestroy(burn_options);
    if (burnt != CE_None) {
        throw Refusal("cannot burn the contours of " + path + ": " + gdal_reason("rasterize failed"));
    }
    GDALFlushCache(target.get());
    std::vector<std::int32_t> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int i = 0; i < rows; ++i) {
        const double* line = cells.data() + static_cast<std::size_t>(i) * cols;
        std::int32_t* out = values.data() + static_cast<std::size_t>(i) * cols;
        for (int j = 0; j < cols; ++j) {
            const double v = line[j];
            out[j] = std::isnan(v) ? empty_marker : stored_altitude(v, t.scale, path, [&] { return where_text(i, j); });
        }
    }
    return values;
}

// The layer's lines burnt in the order of their levels, one way or the
// other; empty when the layer cannot be sorted.
std::vector<std::int32_t> burn_in_level_order(GDALDatasetH ds, OGRLayerH layer, int field, bool descending,
                                              const BurnTarget& target) {
    const std::string layer_name = OGR_L_GetName(layer);
    const std::string field_name = OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(OGR_L_GetLayerDefn(layer), field));
    const std::string sql = "SELECT * FROM \"" + sql_name(layer_name) + "\" ORDER BY \"" + sql_name(field_name) +
                            "\"" + (descending ? " DESC" : "");
    // OGR's own SQL has no way to quote a double quote in a name; SQLite's
    // doubles it, as sql_name does.
    const bool quote_inside = (layer_name + field_name).find('"') != std::string::npos;
    OGRLayerH sorted = GDALDatasetExecuteSQL(ds, sql.c_str(), nullptr, quote_inside ? "SQLITE" : nullptr);
    if (sorted == nullptr) return std::vector<std::int32_t>();
    std::vector<std::int32_t> v;
    try {
        v = burn_layer(sorted, target);
    } catch (...) {
        GDALDatasetReleaseResultSet(ds, sorted);
        throw;
    }
    GDALDatasetReleaseResultSet(ds, sorted);
    return v;
}

// The grid of that geometry, placed: its transform, the layer's
// coordinate system, and the cell size (gdal_rasterize's grid: its cells'
// width).
ContourGrid placed_grid(const GridGeometry& g, OGRSpatialReferenceH srs, const VectorBurnOptions& options) {
    ContourGrid grid;
    grid.lines = g.lines;
    grid.columns = g.columns;
    grid.cell = options.rasterize_grid ? std::fabs(g.transform[1]) : options.cell;
    grid.placement.transform = g.transform;
    grid.placement.has_transform = true;
    if (srs != nullptr) {
        char* wkt = nullptr;
        if (OSRExportToWkt(srs, &wkt) == OGRERR_NONE && wkt != nullptr) grid.placement.wkt = wkt;
        CPLFree(wkt);
    }
    return grid;
}

// The check of the burnt lines: the same lines burnt in the order of their
// levels, both ways, show where contours closer than a pixel took each
// other's pixels (burn_check.h).
void check_burnt_lines(const ContourGrid& grid, GDALDatasetH ds, OGRLayerH layer, int field, const BurnTarget& target,
                       const std::map<double, std::int32_t>& stored_levels,
                       const std::function<void(const std::string&)>& warn) {
    const std::vector<std::int32_t> lowest_wins = burn_in_level_order(ds, layer, field, true, target);
    const std::vector<std::int32_t> highest_wins = burn_in_level_order(ds, layer, field, false, target);
    if (lowest_wins.size() != grid.values.size() || highest_wins.size() != grid.values.size()) {
        warn("the burnt lines could not be checked for contours closer than a pixel: " +
             gdal_reason("the layer cannot be sorted by its altitude"));
        return;
    }
    for (const std::string& m : burnt_line_faults(grid.values, lowest_wins, highest_wins,
                                                  static_cast<std::size_t>(grid.columns), stored_levels,
                                                  target.scale)) {
        warn(m);
    }
}

}  // namespace

ContourGrid burn_vector_contours(const std::string& path, const VectorBurnOptions& options,
                                 const std::function<void(const std::string&)>& warn) {
    QuietGdal quiet;
    SourceHandle ds = open_source(path, GDAL_OF_VECTOR);
    OGRLayerH layer = choose_layer(ds.get(), path, options.layer);
    // Lines selected by a filter or a statement, Z altitudes, polygon
    // outlines: the burn reads an in-memory copy of what they give.
    const std::string attribute = options.altitude_from_z ? "Z" : options.attribute;
    if (!options.where.empty() || !options.sql.empty() || options.altitude_from_z || options.polygon_outlines) {
        SourceHandle selected = owned_source(select_lines(ds.get(), layer, path, options, attribute));
        ds = std::move(selected);
        layer = GDALDatasetGetLayer(ds.get(), 0);
    }
    const std::string layer_name = OGR_L_GetName(layer);
    const int field = altitude_field(OGR_L_GetLayerDefn(layer), attribute, layer_name, path, options);
    const std::map<double, std::int32_t> stored_levels =
        checked_altitudes(layer, field, layer_name, path, options, warn);
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    warn_if_geographic(srs, layer_name, warn);

    const GridGeometry g = options.rasterize_grid ? rasterize_grid_of(layer, layer_name, path, options)
                                                  : helper_grid_of(layer, layer_name, path, options);
    // The grid's size is checked (the memory it needs) before it is burnt.
    if (options.check_size) options.check_size(g.lines, g.columns);
    ContourGrid grid = placed_grid(g, srs, options);
    if (options.take_lines) {
        burn_vector_windows({ds.get(), layer, layer_name, attribute,
                             OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(OGR_L_GetLayerDefn(layer), field)),
                             &stored_levels, &grid},
                            options, path, warn);
        return grid;
    }

    // Burnt in doubles into GDAL's MEM raster.
    GDALDriverH mem = GDALGetDriverByName("MEM");
    if (mem == nullptr) throw Refusal("GDAL's MEM driver is missing from this GDAL");
    const BurnTarget target{mem, grid, attribute, path, options.scale};
    // Polygon outlines are burnt in increasing altitude, so that the
    // outline two areas share takes the upper area's lowest altitude: the
    // contour between them.  Burnt twice on purpose, they are not checked
    // as lines are.
    if (options.polygon_outlines) {
        grid.values = burn_in_level_order(ds.get(), layer, field, false, target);
        if (grid.values.empty()) {
            throw Refusal("cannot burn the outlines of " + path + " in the order of their altitudes: " +
                          gdal_reason("the layer cannot be sorted"));
        }
        return grid;
    }
    grid.values = burn_layer(layer, target);
    if (!options.check_lines) return grid;

    check_burnt_lines(grid, ds.get(), layer, field, target, stored_levels, warn);
    return grid;
}

namespace {

GDALDriverH gtiff_driver() {
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    if (gtiff == nullptr) throw Refusal("GDAL's GTiff driver is missing from this GDAL");
    return gtiff;
}

// The creation options of every GeoTIFF written: tiled, DEFLATE on
// `threads` threads.
char** tiled_deflate(int threads) {
    // CSLSetNameValue may move the list, so its return value must replace the pointer each time.
    // The caller owns the finished list; create_placed takes it over.
    char** co = nullptr;
    co = CSLSetNameValue(co, "TILED", "YES");
    co = CSLSetNameValue(co, "COMPRESS", "DEFLATE");
    co = CSLSetNameValue(co, "NUM_THREADS", std::to_string(std::max(1, threads)).c_str());
    return co;
}

// A one-band GeoTIFF created with the creation options `co` (destroyed
// here) and placed as the input was.
Dataset create_placed(GDALDriverH gtiff, const std::string& path, int columns, int lines, GDALDataType type,
                      char** co, const GridPlacement& placement) {
    Dataset ds(GDALCreate(gtiff, path.c_str(), columns, lines, 1, type, co));
    CSLDestroy(co);
    if (!ds) throw Refusal("cannot create the output " + path + ": " + gdal_reason("GTiff refused it"));
    place_dataset(ds.get(), placement);
    return ds;
}

}  // namespace

void write_dem_geotiff_lines(const std::string& path, const GridLines& grid, int lines, int columns,
                             const GridPlacement& placement, const GeoTiffOptions& options,
                             const std::function<void(double)>& progress) {
    QuietGdal quiet;
    GDALDriverH gtiff = gtiff_driver();
    char** co = tiled_deflate(options.threads);
    co = CSLSetNameValue(co, "PREDICTOR", options.float32 ? "3" : "2");
    co = CSLSetNameValue(co, "BIGTIFF", "IF_SAFER");
    for (const std::string& kv : options.creation) {
        const auto eq = kv.find('=');
        co = CSLSetNameValue(co, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
    const GDALDataType type = options.float32 ? GDT_Float32 : GDT_Int32;
    Dataset ds = create_placed(gtiff, path, columns, lines, type, co, placement);
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    GDALSetRasterNoDataValue(band, empty_marker);

    // Whole rows of tiles at a time, so that the compression threads get
    // complete tiles.
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    const auto cols = static_cast<std::size_t>(columns);
    const int step = std::clamp(block_y, 1, std::max(1, lines));  // a grid lower than a tile: its lines only
    std::vector<std::int32_t> ints(options.float32 ? 0 : static_cast<std::size_t>(step) * cols);
    std::vector<float> floats(options.float32 ? static_cast<std::size_t>(step) * cols : 0);
    const float* const exact = options.float32 ? options.surface : nullptr;
    // A cell as written: empty, or its altitude divided back by the scale.
    auto value = [&](const int* z, int i, std::size_t j) {
        if (z[j] == empty_marker) return static_cast<double>(empty_marker);
        const double a = exact != nullptr ? exact[static_cast<std::size_t>(i) * cols + j] : z[j];
        const double v = options.scale == 1 ? a : a / options.scale;
        return options.float32 ? v : std::round(v);
    };
    // Statistics of the filled pixels, stored in the file for gdalinfo,
    // summed in scan order; set before any tile is written, so that the
    // file's directory is complete when the first row of tiles goes out.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0, sum2 = 0;
    std::int64_t filled = 0;
    for (int i = 0; i < lines; ++i) {
        const int* z = grid(i);
        for (std::size_t j = 0; j < cols; ++j) {
            if (z[j] == empty_marker) continue;
            const double v = value(z, i, j);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
            sum2 += v * v;
            ++filled;
        }
    }
    if (filled > 0) {
        const double mean = sum / static_cast<double>(filled);
        const double var = std::max(0.0, sum2 / static_cast<double>(filled) - mean * mean);
        GDALSetRasterStatistics(band, lo, hi, mean, std::sqrt(var));
        const double percent = 100.0 * static_cast<double>(filled) / (static_cast<double>(lines) * columns);
        GDALSetMetadataItem(band, "STATISTICS_VALID_PERCENT", number_text(percent).c_str(), nullptr);
    }
    for (int first = 0; first < lines; first += step) {
        const int count = std::min(step, lines - first);
        for (int n = 0; n < count; ++n) {
            const int* z = grid(first + n);
            const std::size_t at = static_cast<std::size_t>(n) * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                const double v = value(z, first + n, j);
                if (options.float32) floats[at + j] = static_cast<float>(v);
                else ints[at + j] = static_cast<std::int32_t>(v);
            }
        }
        void* data = options.float32 ? static_cast<void*>(floats.data()) : static_cast<void*>(ints.data());
        // Each row of tiles goes to the file once it is written, so that the
        // tiles lie in the file in the same order whatever GDAL's cache holds.
        if (GDALRasterIO(band, GF_Write, 0, first, columns, count, data, columns, count, type, 0, 0) != CE_None ||
            GDALFlushRasterCache(band) != CE_None) {
            throw Refusal("cannot write the output " + path + ": " + gdal_reason("write error"));
        }
        if (progress) progress(static_cast<double>(first + count) / lines);
    }
    CPLErrorReset();
    GDALClose(ds.release());
    if (gdal_failed()) throw Refusal("cannot write the output " + path + ": " + gdal_reason("write error"));
}

void write_codes_geotiff_lines(const std::string& path, const CodeLines& codes, int lines, int columns,
                               const GridPlacement& placement, int threads) {
    QuietGdal quiet;
    GDALDriverH gtiff = gtiff_driver();
    char** co = tiled_deflate(threads);
    Dataset ds = create_placed(gtiff, path, columns, lines, GDT_Byte, co, placement);
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    const auto cols = static_cast<std::size_t>(columns);
    const int step = std::clamp(block_y, 1, std::max(1, lines));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(step) * cols);
    for (int first = 0; first < lines; first += step) {
        const int count = std::min(step, lines - first);
        for (int n = 0; n < count; ++n) {
            const unsigned char* row = codes(first + n);
            std::copy(row, row + cols, bytes.data() + static_cast<std::size_t>(n) * cols);
        }
        if (GDALRasterIO(band, GF_Write, 0, first, columns, count, bytes.data(), columns, count, GDT_Byte, 0, 0) !=
                CE_None ||
            GDALFlushRasterCache(band) != CE_None) {
            throw Refusal("cannot write the output " + path + ": " + gdal_reason("write error"));
        }
    }
    CPLErrorReset();
    GDALClose(ds.release());
    if (gdal_failed()) throw Refusal("cannot write the output " + path + ": " + gdal_reason("write error"));
}

// Needs no drivers and opens nothing, so it works without a QuietGdal.
std::string gdal_version_text() { return GDALVersionInfo("RELEASE_NAME"); }
