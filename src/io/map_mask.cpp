/*
 * Turns a mask file into one byte per grid cell, 1 on the map and 0 off it, either whole in memory
 * or in windows of lines handed to a callback. A dataset with raster bands is read from its first
 * band, and one without is taken as polygons, from its first layer. Raster values become flags in
 * read_flags; polygons are burnt with the value 1 into in-memory byte rasters, whose pixels are
 * the flags already. Failures leave as a Refusal naming the file, and the datasets are closed on
 * the way out by the pointers that own them.
 */
#include "map_mask.h"

#include <algorithm>
#include <memory>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gdalwarper.h>
#include <ogr_api.h>

#include "gdal_errors.h"
#include "messages.h"
#include "vector_windows.h"

namespace {

// A GDAL dataset handle is a void pointer, so unique_ptr needs this to close it. Closing a MEM
// dataset frees its pixels, and closing a vector one ends its layers: what is wanted must be read
// out first.
struct DatasetCloser {
    void operator()(void* ds) const {
        if (ds != nullptr) GDALClose(ds);
    }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// Flattening drops the Z and M variants, so a Polygon Z passes as a Polygon. Polygon counts under
// CurvePolygon and MultiPolygon under MultiSurface; a GeometryCollection is refused even when it
// holds polygons alone.
bool is_polygonal(OGRwkbGeometryType t) {
    const OGRwkbGeometryType f = wkbFlatten(t);
    return OGR_GT_IsSubClassOf(f, wkbCurvePolygon) || OGR_GT_IsSubClassOf(f, wkbMultiSurface);
}

Dataset open_mask(const std::string& path) {
    // Opened for both kinds at once: which one it is shows afterwards, from the count of raster
    // bands.
    Dataset ds(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!ds) throw Refusal("cannot open the mask " + path + ": " + gdal_reason("not a format GDAL reads"));
    return ds;
}

// Whether a raster mask lies on the grid as it is: the grid's size, and
// its placement when both have one.
bool raster_on_grid(GDALDatasetH ds, const GridPlacement& placement, int lines, int columns) {
    double gt[6];
    const bool placed = GDALGetGeoTransform(ds, gt) == CE_None;
    bool same = GDALGetRasterXSize(ds) == columns && GDALGetRasterYSize(ds) == lines;
    // The six numbers are compared exactly, so a transform off in its last digit counts as another
    // grid. When either side has no placement, the equal size decides alone.
    if (same && placed && placement.has_transform) same = std::equal(gt, gt + 6, placement.transform.begin());
    return same;
}

// Lines first .. first + count - 1 of the band as flags: on the map where a
// value is neither 0, nor the nodata value, nor NaN.
void read_flags(GDALRasterBandH band, bool has_nodata, double nodata, const std::string& path, int first, int count,
                int columns, unsigned char* inside) {
    // Read as doubles whatever the band's type, so that the values compare directly with the
    // nodata value, which GDAL gives as a double.
    std::vector<double> row(static_cast<std::size_t>(columns));
    for (int i = first; i < first + count; ++i) {
        if (GDALRasterIO(band, GF_Read, 0, i, columns, 1, row.data(), columns, 1, GDT_Float64, 0, 0) != CE_None) {
            throw Refusal("cannot read the mask " + path + ": " + gdal_reason("read error"));
        }
        unsigned char* out = inside + static_cast<std::size_t>(i - first) * static_cast<std::size_t>(columns);
        for (int j = 0; j < columns; ++j) {
            const double v = row[static_cast<std::size_t>(j)];
            // NaN passes v != 0 and only fails v == v, hence the last test. With a nodata value of
            // 255, the values 0, 1, 255 and NaN give 0, 1, 0 and 0.
            out[j] = v != 0 && !(has_nodata && v == nodata) && v == v;
        }
    }
}

// The mask's polygon layer, checked: a refusal for a layer of other
// geometries or of none.
OGRLayerH polygon_layer(GDALDatasetH ds, const std::string& path) {
    if (GDALDatasetGetLayerCount(ds) < 1) throw Refusal("the mask " + path + " holds no raster and no layer");
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    OGR_L_ResetReading(layer);
    bool polygons = false;
    // The whole layer is walked before anything is burnt, so one line or point among the polygons
    // refuses the mask. A feature without a geometry is passed over, and does not count as a
    // polygon either.
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)) != nullptr;) {
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        if (g != nullptr && !is_polygonal(OGR_G_GetGeometryType(g))) {
            const std::string name = OGR_G_GetGeometryName(g);  // the feature's: named before it goes
            OGR_F_Destroy(f);
            throw Refusal("the mask " + path + " holds " + name + " geometries: a mask layer holds the map's polygons");
        }
        polygons = polygons || g != nullptr;
        OGR_F_Destroy(f);
    }
    if (!polygons) throw Refusal("the mask " + path + " holds no polygon");
    // The check has read the layer to its end: rewound, so that the burn starts at the first
    // feature.
    OGR_L_ResetReading(layer);
    return layer;
}

}  // namespace

bool stream_map_mask(const std::string& path, const GridPlacement& placement, int lines, int columns,
                     const std::function<void(int, int, const unsigned char*)>& take) {
    QuietGdal quiet;
    Dataset ds = open_mask(path);
    if (GDALGetRasterCount(ds.get()) == 0) {
        // Polygons, burnt in the whole grid's chunks (vector_windows.h), so
        // that their pixels are those of the burn of the whole grid.
        OGRLayerH layer = polygon_layer(ds.get(), path);
        // Asked only after the layer's check, so that a call without `take` still gives its
        // refusals but burns nothing.
        if (!take) return true;
        const int chunk = burn_chunk_lines(lines, columns, 1);
        std::unique_ptr<WholeGridTransform> transform;
        try {
            // The whole grid's raster is placed by its transform alone.
            transform = std::make_unique<WholeGridTransform>(layer, lines, columns, placement.transform, "", path);
        } catch (const Refusal&) {
            // The transform's own refusal is replaced, so that the message speaks of the mask.
            throw Refusal("cannot burn the mask " + path + ": " + gdal_reason("rasterize failed"));
        }
        std::vector<unsigned char> flags;
        for (int first = 0; first < lines; first += chunk) {
            const int count = std::min(chunk, lines - first);
            // A new raster for each window starts at 0 everywhere, so cells under no polygon are
            // off the map and nothing burnt for the lines before is left in it.
            Dataset target(GDALCreate(GDALGetDriverByName("MEM"), "", columns, count, 1, GDT_Byte, nullptr));
            if (!target) throw Refusal("cannot hold the mask " + path + ": " + gdal_reason("out of memory"));
            double burn[1] = {1};
            if (rasterize_window(target.get(), layer, *transform, first, count, burn, nullptr) != CE_None) {
                throw Refusal("cannot burn the mask " + path + ": " + gdal_reason("rasterize failed"));
            }
            // Only the last window can be shorter: 1000 lines in chunks of 300 give three windows
            // of 300 and one of 100.
            flags.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(columns));
            if (GDALRasterIO(GDALGetRasterBand(target.get(), 1), GF_Read, 0, 0, columns, count, flags.data(), columns,
                             count, GDT_Byte, 0, 0) != CE_None) {
                throw Refusal("cannot read the burnt mask " + path + ": " + gdal_reason("read error"));
            }
            // The buffer is filled again for the next window, so `take` has to use or copy the
            // flags before it returns.
            take(first, count, flags.data());
        }
        return true;
    }
    // Returned before the first call of `take`, so the caller can turn to read_map_mask with
    // nothing to undo.
    if (!raster_on_grid(ds.get(), placement, lines, columns)) return false;
    if (!take) return true;
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    // Some 64 lines at a time, within a few MiB.
    const int window = static_cast<int>(std::clamp<long long>((4LL << 20) / std::max(1, columns), 1, 64));
    std::vector<unsigned char> flags(static_cast<std::size_t>(window) * static_cast<std::size_t>(columns));
    for (int first = 0; first < lines; first += window) {
        const int count = std::min(window, lines - first);
        read_flags(band, has_nodata != 0, nodata, path, first, count, columns, flags.data());
        take(first, count, flags.data());
    }
    return true;
}

std::vector<unsigned char> read_map_mask(const std::string& path, const GridPlacement& placement, int lines,
                                         int columns) {
    QuietGdal quiet;
    Dataset ds = open_mask(path);
    // Multiplied as size_t: 50000 x 50000 cells are already too many for an int.
    const auto cells = static_cast<std::size_t>(lines) * static_cast<std::size_t>(columns);
    std::vector<unsigned char> inside(cells, 0);
    if (GDALGetRasterCount(ds.get()) > 0) {
        // A raster on the grid is read as it is; one on another grid is
        // resampled onto it (nearest neighbour), its nodata cells and the
        // cells it does not cover off the map.
        GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
        int has_nodata = 0;
        double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
        double gt[6];
        const bool placed = GDALGetGeoTransform(ds.get(), gt) == CE_None;
        const bool same = raster_on_grid(ds.get(), placement, lines, columns);
        Dataset resampled;
        if (!same) {
            if (!placed || !placement.has_transform) {
                throw Refusal("the mask " + path + " has " + std::to_string(GDALGetRasterYSize(ds.get())) +
                              " lines x " + std::to_string(GDALGetRasterXSize(ds.get())) + " columns, the grid " +
                              std::to_string(lines) + " x " + std::to_string(columns) +
                              ", and without a georeference on both it cannot be placed on the grid");
            }
            // Float64 keeps a mask value of 0.3 different from 0; a Byte raster would round it to
            // 0 and take its cell off the map.
            resampled.reset(GDALCreate(GDALGetDriverByName("MEM"), "", columns, lines, 1, GDT_Float64, nullptr));
            if (!resampled) throw Refusal("cannot hold the mask " + path + ": " + gdal_reason("out of memory"));
            double to[6];
            std::copy(placement.transform.begin(), placement.transform.end(), to);
            GDALSetGeoTransform(resampled.get(), to);
            // Cells the mask does not reach stay 0: off the map.
            GDALFillRaster(GDALGetRasterBand(resampled.get(), 1), 0, 0);
            const char* projection = GDALGetProjectionRef(ds.get());
            const std::string source_wkt = projection != nullptr ? projection : "";
            // A reprojection needs both coordinate systems. With either one unknown, the mask's
            // coordinates are taken to be in the grid's own system.
            const bool both_srs = !source_wkt.empty() && !placement.wkt.empty();
            if (GDALReprojectImage(ds.get(), both_srs ? source_wkt.c_str() : nullptr, resampled.get(),
                                   both_srs ? placement.wkt.c_str() : nullptr, GRA_NearestNeighbour, 0, 0, nullptr,
                                   nullptr, nullptr) != CE_None) {
                throw Refusal("cannot place the mask " + path + " on the grid: " + gdal_reason("warp failed"));
            }
            band = GDALGetRasterBand(resampled.get(), 1);
            // The warp skips the source's nodata cells, which keep the 0 filled in above. The
            // source's nodata value therefore has no more part in the test, and 0 alone means off
            // the map.
            has_nodata = 0;
            nodata = 0;
        }
        read_flags(band, has_nodata != 0, nodata, path, 0, lines, columns, inside.data());
        return inside;
    }
    OGRLayerH layer = polygon_layer(ds.get(), path);
    Dataset target(GDALCreate(GDALGetDriverByName("MEM"), "", columns, lines, 1, GDT_Byte, nullptr));
    if (!target) throw Refusal("cannot hold the mask " + path + ": " + gdal_reason("out of memory"));
    double gt[6];
    std::copy(placement.transform.begin(), placement.transform.end(), gt);
    GDALSetGeoTransform(target.get(), gt);
    int band_list[1] = {1};
    double burn[1] = {1};
    OGRLayerH layers[1] = {layer};
    // The chunk height is the one stream_map_mask uses, so that the flags are the same whichever
    // way the mask is read. The list belongs to this function and is freed before the result is
    // checked, so that a refusal does not leak it.
    char** options = CSLSetNameValue(nullptr, "CHUNKYSIZE", std::to_string(burn_chunk_lines(lines, columns, 1)).c_str());
    const CPLErr burnt =
        GDALRasterizeLayers(target.get(), 1, band_list, 1, layers, nullptr, nullptr, burn, options, nullptr, nullptr);
    CSLDestroy(options);
    if (burnt != CE_None) {
        throw Refusal("cannot burn the mask " + path + ": " + gdal_reason("rasterize failed"));
    }
    if (GDALRasterIO(GDALGetRasterBand(target.get(), 1), GF_Read, 0, 0, columns, lines, inside.data(), columns, lines,
                     GDT_Byte, 0, 0) != CE_None) {
        throw Refusal("cannot read the burnt mask " + path + ": " + gdal_reason("read error"));
    }
    return inside;
}
