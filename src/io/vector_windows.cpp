/*
 * Burns contour lines into windows of a grid, hands each window over as stored altitudes, and then
 * warns about levels that hid one another. burn_vector_windows drives the work: it makes one
 * transform per layer, then for each window has WindowBurn rasterize into a buffer of doubles and
 * convert the result to integers. When the check is on, two sorted copies of the layer are burnt
 * beside the real one and BurnFaults gathers the comparison over all windows. GDAL failures on the
 * way become a Refusal, except a failed sort for the check, which costs only the check.
 */
#include "vector_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <ogr_srs_api.h>

#include "burn_check.h"
#include "gdal_errors.h"
#include "messages.h"
#include "stored_altitude.h"

namespace {

// Stands for a pixel no line passes: NaN in the buffer of doubles becomes this value in the
// integers handed on.
constexpr std::int32_t empty_marker = 10000000;

struct DatasetCloser {
    void operator()(void* ds) const {
        if (ds != nullptr) GDALClose(ds);
    }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// The whole grid's transform, its lines moved to a window as the
// rasterizer moves them to one of its chunks (less the first line, in
// doubles).
struct WindowShift {
    void* whole;
    int first;
};

int shifted_transform(void* arg, int inverse, int count, double* x, double* y, double* z, int* ok) {
    const auto* shift = static_cast<const WindowShift*>(arg);
    const int done = GDALGenImgProjTransform(shift->whole, inverse, count, x, y, z, ok);
    for (int k = 0; k < count; ++k) y[k] -= shift->first;
    return done;
}

// A layer sorted by its altitude (the import helper's ordered burns), or
// none when the layer cannot be sorted; released with the object.
class SortedLayer {
public:
    // Runs a sorted SELECT over the layer. The result set belongs to the dataset, which must stay
    // open until this object is gone; a failed query leaves get() null, and callers must test for
    // that.
    SortedLayer(GDALDatasetH ds, const std::string& layer_name, const std::string& field_name, bool descending)
        : ds_(ds) {
        // Doubles each double quote, as SQL wants inside a quoted identifier: a\"b becomes a\"\"b.
        auto quoted = [](const std::string& name) {
            std::string q;
            for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
            return q;
        };
        const std::string sql = "SELECT * FROM \"" + quoted(layer_name) + "\" ORDER BY \"" + quoted(field_name) +
                                "\"" + (descending ? " DESC" : "");
        // OGR's own SQL cannot quote a double quote in a name; SQLite's can.
        const bool quote_inside = (layer_name + field_name).find('"') != std::string::npos;
        layer_ = GDALDatasetExecuteSQL(ds, sql.c_str(), nullptr, quote_inside ? "SQLITE" : nullptr);
    }
    // A copy would release the same result set twice.
    SortedLayer(const SortedLayer&) = delete;
    SortedLayer& operator=(const SortedLayer&) = delete;
    ~SortedLayer() {
        if (layer_ != nullptr) GDALDatasetReleaseResultSet(ds_, layer_);
    }
    OGRLayerH get() const { return layer_; }

private:
    GDALDatasetH ds_;
    OGRLayerH layer_ = nullptr;
};

// One layer burnt into lines first .. first + count - 1, as the whole
// grid's burn has them: in doubles (NaN where no line passes), then as the
// stored altitudes.
class WindowBurn {
public:
    // Keeps references only, so the source, options and path must outlive the object.
    WindowBurn(const VectorBurnSource& source, const VectorBurnOptions& options, const std::string& path)
        : source_(source), options_(options), path_(path) {}

    // Refills the buffer with NaN, burns the layer over it, then converts cell by cell. The refill
    // matters because the buffer is reused from window to window and a burn writes only the pixels
    // its lines touch.
    std::vector<std::int32_t> burn(OGRLayerH layer, const WholeGridTransform& transform, int first, int count) {
        const int cols = source_.grid->columns;
        const std::size_t cells = static_cast<std::size_t>(count) * static_cast<std::size_t>(cols);
        try {
            doubles_.assign(cells, std::numeric_limits<double>::quiet_NaN());
        } catch (const std::bad_alloc&) {
            throw Refusal("cannot hold " + std::to_string(count) + " lines of the burnt contours of " + path_ +
                          " in memory");
        }
        GDALDriverH mem = GDALGetDriverByName("MEM");
        if (mem == nullptr) throw Refusal("GDAL's MEM driver is missing from this GDAL");
        // Created with no band, so that the one band it gets can lie directly over doubles_.
        Dataset target(GDALCreate(mem, "", cols, count, 0, GDT_Float64, nullptr));
        if (!target) {
            throw Refusal("cannot hold the burnt contours of " + path_ + ": " + gdal_reason("out of memory"));
        }
        // From here until the raster is closed doubles_ must not be resized, since the band holds
        // its address.
        add_band_over(target.get(), doubles_.data(), cols, path_);
        char** burn_options = CSLSetNameValue(nullptr, "ATTRIBUTE", source_.attribute.c_str());
        // No burn values are passed: the ATTRIBUTE option makes GDAL take the value from each
        // feature's field.
        const CPLErr burnt = rasterize_window(target.get(), layer, transform, first, count, nullptr, burn_options);
        CSLDestroy(burn_options);
        if (burnt != CE_None) throw Refusal("cannot burn the contours of " + path_ + ": " + gdal_reason("rasterize failed"));
        // Blocks still held in GDAL's cache must reach doubles_ before the loop below reads it
        // directly.
        GDALFlushCache(target.get());
        std::vector<std::int32_t> values(cells);
        for (int i = 0; i < count; ++i) {
            const double* line = doubles_.data() + static_cast<std::size_t>(i) * cols;
            std::int32_t* out = values.data() + static_cast<std::size_t>(i) * cols;
            for (int j = 0; j < cols; ++j) {
                const double v = line[j];
                out[j] = std::isnan(v) ? empty_marker : stored_altitude(v, options_.scale, path_, [&] {
                    return "line " + std::to_string(first + i) + ", column " + std::to_string(j);
                });
            }
        }
        return values;
    }

private:
    const VectorBurnSource& source_;
    const VectorBurnOptions& options_;
    const std::string& path_;
    std::vector<double> doubles_;
};

}  // namespace

// The MEM driver takes the buffer's address and its strides as text options. Strides are in bytes:
// 8 from one double to the next, and 8 * cols from line to line, so 8000 for 1000 columns. The
// buffer stays the caller's and must outlive the band.
void add_band_over(GDALDatasetH mem, double* cells, int cols, const std::string& path) {
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(cells));
    char** band_options = CSLSetNameValue(nullptr, "DATAPOINTER", pointer);
    band_options = CSLSetNameValue(band_options, "PIXELOFFSET", "8");
    band_options = CSLSetNameValue(band_options, "LINEOFFSET", std::to_string(std::size_t{8} * cols).c_str());
    const CPLErr added = GDALAddBand(mem, GDT_Float64, band_options);
    // Freed before the test, so that the throw does not leak the list.
    CSLDestroy(band_options);
    if (added != CE_None) {
        throw Refusal("cannot burn the contours of " + path + ": " + gdal_reason("GDAL's MEM driver refused a band"));
    }
}

// GDAL builds the transform from a raster, so an empty one is made to carry the grid's size,
// placement and coordinate system. Without a coordinate system on both sides, no reprojection
// takes place and the layer's coordinates are taken as the grid's own.
WholeGridTransform::WholeGridTransform(OGRLayerH layer, int lines, int columns, const std::array<double, 6>& transform,
                                       const std::string& wkt, const std::string& path) {
    GDALDriverH mem = GDALGetDriverByName("MEM");
    if (mem == nullptr) throw Refusal("GDAL's MEM driver is missing from this GDAL");
    whole_ = GDALCreate(mem, "", columns, lines, 0, GDT_Float64, nullptr);
    if (whole_ == nullptr) throw Refusal("cannot burn the contours of " + path + ": " + gdal_reason("out of memory"));
    std::array<double, 6> gt = transform;
    GDALSetGeoTransform(whole_, gt.data());
    if (!wkt.empty()) GDALSetProjection(whole_, wkt.c_str());
    char** options = nullptr;
    if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer); srs != nullptr) {
        char* text = nullptr;
        OSRExportToWkt(srs, &text);
        if (text != nullptr) options = CSLSetNameValue(options, "SRC_SRS", text);
        CPLFree(text);
    }
    arg_ = GDALCreateGenImgProjTransformer2(nullptr, whole_, options);
    CSLDestroy(options);
    if (arg_ == nullptr) {
        // The destructor does not run when a constructor throws, so the raster is closed by hand.
        GDALClose(whole_);
        throw Refusal("cannot burn the contours of " + path + ": " + gdal_reason("no transform"));
    }
}

WholeGridTransform::~WholeGridTransform() {
    GDALDestroyGenImgProjTransformer(arg_);
    GDALClose(whole_);
}

// `shift` lives on this function's stack, which is enough because GDAL uses it only during the
// call. The caller's options are duplicated before the chunk size is added, so its own list stays
// as it was.
CPLErr rasterize_window(GDALDatasetH window, OGRLayerH layer, const WholeGridTransform& transform, int first,
                        int count, double* burn, CSLConstList options) {
    int band_list[1] = {1};
    OGRLayerH layers[1] = {layer};
    WindowShift shift{transform.arg(), first};
    // One chunk: the window is one of the whole grid's chunks already.
    char** all = CSLDuplicate(const_cast<char**>(options));
    all = CSLSetNameValue(all, "CHUNKYSIZE", std::to_string(count).c_str());
    const CPLErr burnt =
        GDALRasterizeLayers(window, 1, band_list, 1, layers, shifted_transform, &shift, burn, all, nullptr, nullptr);
    CSLDestroy(all);
    return burnt;
}

void burn_vector_windows(const VectorBurnSource& source, const VectorBurnOptions& options, const std::string& path,
                         const std::function<void(const std::string&)>& warn) {
    const ContourGrid& grid = *source.grid;
    const int rows = grid.lines, cols = grid.columns;
    // The chunks GDALRasterizeLayers cuts the whole grid's burn into (of
    // doubles).
    const long long chunk = burn_chunk_lines(rows, cols, static_cast<int>(sizeof(double)));
    // One transform for each layer burnt, as it depends on the layer's coordinate system; it is
    // made once and serves every window.
    auto transform_of = [&](OGRLayerH layer) {
        return std::make_unique<WholeGridTransform>(layer, rows, cols, grid.placement.transform, grid.placement.wkt,
                                                    path);
    };

    // Polygon outlines are burnt in increasing altitude, and not checked.
    std::unique_ptr<SortedLayer> outlines;
    OGRLayerH lines = source.layer;
    if (options.polygon_outlines) {
        // The last shape burnt keeps the pixel, so in increasing order the highest outline wins
        // where several meet.
        outlines = std::make_unique<SortedLayer>(source.dataset, source.layer_name, source.field_name, false);
        if (outlines->get() == nullptr) {
            throw Refusal("cannot burn the outlines of " + path + " in the order of their altitudes: " +
                          gdal_reason("the layer cannot be sorted"));
        }
        lines = outlines->get();
    }
    const bool check = options.check_lines && !options.polygon_outlines;
    std::unique_ptr<SortedLayer> down, up;
    std::unique_ptr<WholeGridTransform> down_transform, up_transform;
    bool checkable = false;
    std::string unsorted;
    if (check) {
        down = std::make_unique<SortedLayer>(source.dataset, source.layer_name, source.field_name, true);
        up = std::make_unique<SortedLayer>(source.dataset, source.layer_name, source.field_name, false);
        checkable = down->get() != nullptr && up->get() != nullptr;
        // The reason is kept now, before the burns below make further GDAL calls; the warning is
        // given only after all lines are delivered.
        if (!checkable) unsorted = gdal_reason("the layer cannot be sorted by its altitude");
        if (checkable) {
            down_transform = transform_of(down->get());
            up_transform = transform_of(up->get());
        }
    }
    const std::unique_ptr<WholeGridTransform> whole_transform = transform_of(lines);
    const WholeGridTransform& transform = *whole_transform;

    WindowBurn window(source, options, path);
    BurnFaults faults;
    const auto columns = static_cast<std::size_t>(cols);
    for (int first = 0; first < rows; first += static_cast<int>(chunk)) {
        const int count = static_cast<int>(std::min<long long>(chunk, rows - first));
        const std::vector<std::int32_t> burnt = window.burn(lines, transform, first, count);
        if (checkable) {
            // Decreasing order burns the lowest level last. Where contours 100 and 110 share a
            // pixel, this burn leaves 100 and the next one 110; with a single level there, both
            // agree.
            const std::vector<std::int32_t> lowest_wins = window.burn(down->get(), *down_transform, first, count);
            const std::vector<std::int32_t> highest_wins = window.burn(up->get(), *up_transform, first, count);
            faults.add(burnt.data(), lowest_wins.data(), highest_wins.data(), burnt.size(),
                       static_cast<std::size_t>(first) * columns);
        }
        // The pointer is good only during the call, as `burnt` is destroyed at the end of each
        // turn.
        options.take_lines(first, count, burnt.data());
    }
    if (!check) return;
    if (!checkable) {
        warn("the burnt lines could not be checked for contours closer than a pixel: " + unsorted);
        return;
    }
    // The pixels the levels that lost some kept: the lines burnt again.
    if (faults.lost_levels()) {
        // Which levels lost pixels is known only after the last window, and the earlier windows
        // are gone by then. This second round feeds the check alone; nothing goes to take_lines
        // again.
        for (int first = 0; first < rows; first += static_cast<int>(chunk)) {
            const int count = static_cast<int>(std::min<long long>(chunk, rows - first));
            const std::vector<std::int32_t> burnt = window.burn(lines, transform, first, count);
            faults.add_kept(burnt.data(), burnt.size(), static_cast<std::size_t>(first) * columns);
        }
    }
    for (const std::string& m : faults.report(columns, *source.stored, options.scale)) warn(m);
}
