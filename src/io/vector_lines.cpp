/*
 * Reads the contour lines of a vector source again and turns them into segments in grid
 * coordinates, each with its line number and stored altitude. read_contour_lines gets the dataset,
 * replaces it by the copy from select_lines when a selection is in force, and passes each
 * feature's geometry to Lines. Lines splits it into simple lines and appends their segments to the
 * one ContourLines that is returned.
 */
#include "vector_lines.h"

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include "kept_source.h"
#include "messages.h"
#include "selected_lines.h"
#include "stored_altitude.h"

namespace {

// Gives GDAL's last message, or the fallback when there is none; the error state has to be reset
// before the call being reported, or an older message would be quoted.
std::string reason(const char* fallback) {
    const char* m = CPLGetLastErrorMsg();
    return (m != nullptr && *m != '\0') ? std::string(m) : std::string(fallback);
}

// Keeps its own copy of the transform but only a reference to the result, which must outlive it.
class Lines {
public:
    Lines(const GridPlacement& p, ContourLines& out) : t_(p.transform), out_(out) {}
    // One geometry, its parts each a line of its own.
    void add(OGRGeometryH g, int value) {
        if (g == nullptr) return;
        const int parts = OGR_G_GetGeometryCount(g);
        const OGRwkbGeometryType type = wkbFlatten(OGR_G_GetGeometryType(g));
        if (type == wkbLineString || type == wkbLinearRing) {
            add_line(g, value);
        } else {
            // Collections and polygons are walked down to their line strings and rings. A point
            // has no parts and so adds nothing.
            for (int k = 0; k < parts; ++k) add(OGR_G_GetGeometryRef(g, k), value);
        }
    }

private:
    void add_line(OGRGeometryH g, int value) {
        const int n = OGR_G_GetPointCount(g);
        // The number is used up only if a segment was added, so lines that yield none leave no gap
        // in the numbering.
        const int line = out_.lines;
        bool any = false;
        double px = 0, py = 0;
        bool have = false;
        for (int k = 0; k < n; ++k) {
            double X = 0, Y = 0, Z = 0;
            OGR_G_GetPoint(g, k, &X, &Y, &Z);
            // The grid's coordinates: (X, Y) = t0 + (x + 0.5) t1 + (y + 0.5) t2, ...
            const double det = t_[1] * t_[5] - t_[2] * t_[4];
            const double dx = X - t_[0];
            const double dy = Y - t_[3];
            // Inverts the 2 x 2 part of the transform; the 0.5 puts whole numbers at pixel
            // centres. With t = {100, 10, 0, 200, 0, -10}, the point (125, 175) has dx = 25, dy =
            // -25 and det = -100, which gives x = 2 and y = 2.
            const double x = (dx * t_[5] - dy * t_[2]) / det - 0.5;
            const double y = (dy * t_[1] - dx * t_[4]) / det - 0.5;
            if (!std::isfinite(x) || !std::isfinite(y)) {
                // The gap is not bridged: points A, B, a bad one, C, D give the segments AB and
                // CD, both under the same line number. A transform with a zero determinant ends
                // here too.
                have = false;
                continue;
            }
            if (have) {
                out_.segments.push_back(LineSegment{px, py, x, y, line, value});
                any = true;
            } else if (n == 1) {
                // A line of a single point is kept as a segment of zero length.
                out_.segments.push_back(LineSegment{x, y, x, y, line, value});
                any = true;
            }
            px = x;
            py = y;
            have = true;
        }
        if (any) ++out_.lines;
    }

    std::array<double, 6> t_;
    ContourLines& out_;
};

}  // namespace

ContourLines read_contour_lines(const std::string& path, const VectorBurnOptions& options,
                                const GridPlacement& placement) {
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // Restores the error handler on every way out, refusals included. Declared before ds, it is
    // destroyed after it, so the dataset is also released under the quiet handler.
    struct Pop {
        ~Pop() { CPLPopErrorHandler(); }
    } pop;
    CPLErrorReset();
    SourceHandle ds = kept_source(path);
    if (!ds) ds = owned_source(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!ds) throw Refusal("cannot open the input " + path + ": " + reason("not a format GDAL reads"));
    OGRLayerH layer = options.layer.empty() ? GDALDatasetGetLayer(ds.get(), 0)
                                            : GDALDatasetGetLayerByName(ds.get(), options.layer.c_str());
    if (layer == nullptr) throw Refusal(path + ": the layer of the contour lines cannot be read again");
    // The lines the burn took (-where, -sql, -3d), as it selected them.
    const std::string attribute = options.altitude_from_z ? "Z" : options.attribute;
    if (!options.where.empty() || !options.sql.empty() || options.altitude_from_z) {
        SourceHandle selected = owned_source(select_lines(ds.get(), layer, path, options, attribute));
        // The copy is complete before the source's handle is given up. The old layer belongs to
        // that source, so it must be fetched again from the copy, which has just one.
        ds = std::move(selected);
        layer = GDALDatasetGetLayer(ds.get(), 0);
    }
    const int field = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), attribute.c_str());
    if (field < 0) throw Refusal(path + ": the field '" + attribute + "' cannot be read again");
    ContourLines out;
    Lines lines(placement, out);
    OGR_L_ResetReading(layer);
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)) != nullptr;) {
        std::unique_ptr<void, void (*)(void*)> hold(f, [](void* p) { OGR_F_Destroy(p); });
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        // A feature without a geometry or an altitude is skipped and takes no line number.
        if (g == nullptr || !OGR_F_IsFieldSetAndNotNull(f, field)) continue;
        const double v = OGR_F_GetFieldAsDouble(f, field);
        const auto fid = static_cast<long long>(OGR_F_GetFID(f));
        // As the burn stores it (which has refused what it cannot store).
        const int value = stored_altitude(v, options.scale, path, [&] {
            return "feature " + std::to_string(fid) + " (field '" + options.attribute + "')";
        });
        // Lines reads only straight pieces, and a circular string has no parts to walk, so true
        // curves are first approximated by line strings in a temporary geometry freed after use.
        if (OGR_G_HasCurveGeometry(g, TRUE)) {
            std::unique_ptr<void, void (*)(void*)> linear(OGR_G_GetLinearGeometry(g, 0, nullptr),
                                                          [](void* p) { OGR_G_DestroyGeometry(p); });
            lines.add(linear.get(), value);
        } else {
            lines.add(g, value);
        }
    }
    return out;
}
