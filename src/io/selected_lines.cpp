#include "selected_lines.h"

#include <cpl_error.h>
#include <ogr_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "gdal_errors.h"
#include "messages.h"

namespace {

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Every Z of a geometry, into lo .. hi; false when it has none.
void z_range(OGRGeometryH g, double& lo, double& hi, long long& points) {
    const int parts = OGR_G_GetGeometryCount(g);
    if (parts > 0) {
        for (int k = 0; k < parts; ++k) z_range(OGR_G_GetGeometryRef(g, k), lo, hi, points);
        return;
    }
    for (int k = 0; k < OGR_G_GetPointCount(g); ++k) {
        const double z = OGR_G_GetZ(g, k);
        lo = std::min(lo, z);
        hi = std::max(hi, z);
        ++points;
    }
}

// The outline of a polygon without its parts on the frame of the layer's
// extent (`frame`: xmin ymin xmax ymax): the areas between contours that
// gdal_contour -p writes are closed along the map's edge, which is no
// contour.
OGRGeometryH outline_off_the_frame(OGRGeometryH polygon, const OGREnvelope& frame) {
    OGRGeometryH outline = OGR_G_Boundary(polygon);
    OGRGeometryH lines = OGR_G_CreateGeometry(wkbMultiLineString);
    const double tol = 1e-9 * std::max({1.0, frame.MaxX - frame.MinX, frame.MaxY - frame.MinY});
    auto on_frame = [&](double xa, double ya, double xb, double yb) {
        auto near = [tol](double a, double b) { return std::fabs(a - b) <= tol; };
        return (near(xa, frame.MinX) && near(xb, frame.MinX)) || (near(xa, frame.MaxX) && near(xb, frame.MaxX)) ||
               (near(ya, frame.MinY) && near(yb, frame.MinY)) || (near(ya, frame.MaxY) && near(yb, frame.MaxY));
    };
    auto add_runs = [&](OGRGeometryH line) {
        OGRGeometryH run = nullptr;
        const int n = OGR_G_GetPointCount(line);
        for (int k = 0; k + 1 < n; ++k) {
            const double xa = OGR_G_GetX(line, k), ya = OGR_G_GetY(line, k);
            const double xb = OGR_G_GetX(line, k + 1), yb = OGR_G_GetY(line, k + 1);
            if (on_frame(xa, ya, xb, yb)) {
                if (run != nullptr) OGR_G_AddGeometryDirectly(lines, run);
                run = nullptr;
                continue;
            }
            if (run == nullptr) {
                run = OGR_G_CreateGeometry(wkbLineString);
                OGR_G_AddPoint_2D(run, xa, ya);
            }
            OGR_G_AddPoint_2D(run, xb, yb);
        }
        if (run != nullptr) OGR_G_AddGeometryDirectly(lines, run);
    };
    const int parts = OGR_G_GetGeometryCount(outline);
    if (parts > 0) {
        for (int k = 0; k < parts; ++k) add_runs(OGR_G_GetGeometryRef(outline, k));
    } else {
        add_runs(outline);
    }
    OGR_G_DestroyGeometry(outline);
    return lines;
}

}  // namespace

bool is_polygonal(OGRwkbGeometryType type) {
    const OGRwkbGeometryType f = wkbFlatten(type);
    return OGR_GT_IsSubClassOf(f, wkbCurvePolygon) || OGR_GT_IsSubClassOf(f, wkbMultiSurface);
}

namespace {

// The layer the lines are read from: the result of -sql, or the chosen
// layer under the -where filter.
OGRLayerH selecting_layer(GDALDatasetH source, OGRLayerH layer, const std::string& path,
                          const VectorBurnOptions& options) {
    OGRLayerH from = layer;
    if (!options.sql.empty()) {
        CPLErrorReset();
        from = GDALDatasetExecuteSQL(source, options.sql.c_str(), nullptr, nullptr);
        if (from == nullptr) {
            throw Refusal("-sql: " + path + " cannot run the statement '" + options.sql +
                          "': " + gdal_reason("it selects no layer"));
        }
    } else if (!options.where.empty()) {
        CPLErrorReset();
        if (OGR_L_SetAttributeFilter(from, options.where.c_str()) != OGRERR_NONE) {
            throw Refusal("-where: the layer '" + std::string(OGR_L_GetName(from)) + "' of " + path +
                          " cannot be filtered by '" + options.where + "': " + gdal_reason("not a valid filter"));
        }
    }
    return from;
}

// The altitude field of the selecting layer, and the field of the copy
// that gets it.
struct AltitudeFields {
    int from = -1;  // -1 with -3d, or when the layer has no such field
    OGRFieldType type = OFTReal;
    int to = -1;
};

// The copy's layer, named after `from`, in its coordinate system, with the
// altitude field `attribute` of `from`'s type (a Real for -3d); without such
// a field in `from`, every field of it, so that the burn names the missing
// field with the layer's fields.
OGRLayerH copy_layer(GDALDatasetH copy, OGRLayerH from, const std::string& attribute,
                     const VectorBurnOptions& options, AltitudeFields& fields) {
    OGRLayerH to = GDALDatasetCreateLayer(copy, OGR_L_GetName(from), OGR_L_GetSpatialRef(from), wkbUnknown, nullptr);
    OGRFeatureDefnH from_defn = OGR_L_GetLayerDefn(from);
    fields.from = options.altitude_from_z ? -1 : OGR_FD_GetFieldIndex(from_defn, attribute.c_str());
    if (fields.from >= 0) fields.type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(from_defn, fields.from));
    if (fields.from < 0 && !options.altitude_from_z) {
        for (int k = 0; k < OGR_FD_GetFieldCount(from_defn); ++k) {
            OGR_L_CreateField(to, OGR_FD_GetFieldDefn(from_defn, k), TRUE);
        }
    } else {
        OGRFieldDefnH f = OGR_Fld_Create(attribute.c_str(), fields.type);
        OGR_L_CreateField(to, f, TRUE);
        OGR_Fld_Destroy(f);
    }
    fields.to = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(to), attribute.c_str());
    return to;
}

// Where a feature is, for the messages.
struct FeatureAt {
    const std::string& path;
    long long fid;
    const std::string& layer_name;
    std::string text() const {
        return path + ": feature " + std::to_string(fid) + " of layer '" + layer_name + "'";
    }
};

// The geometry of `out`: the line, or a polygon's outline off the layer's
// frame with --polygon-outlines (refused without).
void copy_geometry(OGRGeometryH g, OGRFeatureH out, const OGREnvelope& frame, const VectorBurnOptions& options,
                   const FeatureAt& at) {
    if (g == nullptr) return;
    if (!is_polygonal(OGR_G_GetGeometryType(g))) {
        OGR_F_SetGeometry(out, g);
        return;
    }
    if (!options.polygon_outlines) {
        throw Refusal(at.text() +
                      " is a polygon, not a contour line (gdal_contour -p writes the areas between "
                      "contours): burn lines, or give --polygon-outlines to burn each polygon's "
                      "outline at its altitude");
    }
    OGR_F_SetGeometryDirectly(out, outline_off_the_frame(g, frame));
}

// The altitude of `out`: the line's Z with -3d (one at every vertex), else
// the field's value as it is typed; left unset when there is none.
void copy_altitude(OGRFeatureH f, OGRGeometryH g, OGRFeatureH out, const AltitudeFields& fields,
                   const VectorBurnOptions& options, const FeatureAt& at) {
    if (options.altitude_from_z) {
        if (g == nullptr) return;
        if (!OGR_G_Is3D(g)) {
            throw Refusal(at.text() +
                          " has no Z: -3d takes the altitudes from the lines' Z; give the altitude field "
                          "with -a FIELD");
        }
        double lo = INFINITY, hi = -INFINITY;
        long long points = 0;
        z_range(g, lo, hi, points);
        if (points > 0 && lo != hi) {
            throw Refusal(at.text() + " has Z from " + number_text(lo) + " to " + number_text(hi) +
                          ": a contour line has one altitude at every vertex");
        }
        if (points > 0) OGR_F_SetFieldDouble(out, fields.to, lo);
        return;
    }
    if (fields.from < 0 || !OGR_F_IsFieldSetAndNotNull(f, fields.from)) return;
    if (fields.type == OFTReal)
        OGR_F_SetFieldDouble(out, fields.to, OGR_F_GetFieldAsDouble(f, fields.from));
    else if (fields.type == OFTInteger || fields.type == OFTInteger64) {
        OGR_F_SetFieldInteger64(out, fields.to, OGR_F_GetFieldAsInteger64(f, fields.from));
    } else {
        OGR_F_SetFieldString(out, fields.to, OGR_F_GetFieldAsString(f, fields.from));
    }
}

}  // namespace

GDALDatasetH select_lines(GDALDatasetH source, OGRLayerH layer, const std::string& path,
                          const VectorBurnOptions& options, const std::string& attribute) {
    OGRLayerH from = selecting_layer(source, layer, path, options);
    struct Release {
        GDALDatasetH ds;
        OGRLayerH result;
        ~Release() {
            if (result != nullptr) GDALDatasetReleaseResultSet(ds, result);
        }
    } release{source, options.sql.empty() ? nullptr : from};

    GDALDriverH memory = GDALGetDriverByName("Memory");
    if (memory == nullptr) throw Refusal("GDAL's Memory driver is missing from this GDAL");
    GDALDatasetH copy = GDALCreate(memory, "", 0, 0, 0, GDT_Unknown, nullptr);
    if (copy == nullptr) throw Refusal("cannot hold the lines of " + path + ": " + gdal_reason("out of memory"));
    std::unique_ptr<void, void (*)(void*)> hold(copy, [](void* p) { GDALClose(p); });
    const std::string name = OGR_L_GetName(from);
    AltitudeFields fields;
    OGRLayerH to = copy_layer(copy, from, attribute, options, fields);
    OGRFeatureDefnH to_defn = OGR_L_GetLayerDefn(to);

    OGREnvelope frame{};
    if (options.polygon_outlines) OGR_L_GetExtent(from, &frame, TRUE);

    OGR_L_ResetReading(from);
    CPLErrorReset();
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(from)) != nullptr;) {
        std::unique_ptr<void, void (*)(void*)> hold_f(f, [](void* p) { OGR_F_Destroy(p); });
        const FeatureAt at{path, static_cast<long long>(OGR_F_GetFID(f)), name};
        OGRFeatureH out = OGR_F_Create(to_defn);
        std::unique_ptr<void, void (*)(void*)> hold_out(out, [](void* p) { OGR_F_Destroy(p); });
        OGR_F_SetFID(out, OGR_F_GetFID(f));
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        copy_geometry(g, out, frame, options, at);
        copy_altitude(f, g, out, fields, options, at);
        if (OGR_L_CreateFeature(to, out) != OGRERR_NONE) {
            throw Refusal("cannot hold the lines of " + path + ": " + gdal_reason("out of memory"));
        }
    }
    // Some drivers find a malformed filter only when they read.
    if (CPLGetLastErrorType() == CE_Failure) {
        throw Refusal((options.sql.empty() ? "-where: the layer '" + name + "' of " + path +
                                                 " cannot be filtered by '" + options.where + "'"
                                           : "-sql: " + path + " cannot run the statement '" + options.sql + "'") +
                      ": " + gdal_reason("read error"));
    }
    if (!options.where.empty() && options.sql.empty()) OGR_L_SetAttributeFilter(from, nullptr);
    if (OGR_L_GetFeatureCount(to, TRUE) == 0 && (!options.where.empty() || !options.sql.empty())) {
        throw Refusal((options.sql.empty() ? "-where '" + options.where + "'" : "-sql '" + options.sql + "'") +
                      " selects no line of " + path + ": nothing to burn");
    }
    return hold.release();
}
