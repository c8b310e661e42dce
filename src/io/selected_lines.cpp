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

GDALDatasetH select_lines(GDALDatasetH source, OGRLayerH layer, const std::string& path,
                          const VectorBurnOptions& options, const std::string& attribute) {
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
    OGRLayerH to = GDALDatasetCreateLayer(copy, name.c_str(), OGR_L_GetSpatialRef(from), wkbUnknown, nullptr);
    OGRFeatureDefnH from_defn = OGR_L_GetLayerDefn(from);
    const int field = options.altitude_from_z ? -1 : OGR_FD_GetFieldIndex(from_defn, attribute.c_str());
    OGRFieldType type = OFTReal;
    if (field >= 0) type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(from_defn, field));
    if (field < 0 && !options.altitude_from_z) {
        // The burn names the missing field with the layer's fields.
        for (int k = 0; k < OGR_FD_GetFieldCount(from_defn); ++k) {
            OGR_L_CreateField(to, OGR_FD_GetFieldDefn(from_defn, k), TRUE);
        }
    } else {
        OGRFieldDefnH f = OGR_Fld_Create(attribute.c_str(), type);
        OGR_L_CreateField(to, f, TRUE);
        OGR_Fld_Destroy(f);
    }
    OGRFeatureDefnH to_defn = OGR_L_GetLayerDefn(to);
    const int to_field = OGR_FD_GetFieldIndex(to_defn, attribute.c_str());

    OGREnvelope frame{};
    if (options.polygon_outlines) OGR_L_GetExtent(from, &frame, TRUE);

    OGR_L_ResetReading(from);
    CPLErrorReset();
    for (OGRFeatureH f; (f = OGR_L_GetNextFeature(from)) != nullptr;) {
        std::unique_ptr<void, void (*)(void*)> hold_f(f, [](void* p) { OGR_F_Destroy(p); });
        const auto fid = static_cast<long long>(OGR_F_GetFID(f));
        OGRFeatureH out = OGR_F_Create(to_defn);
        std::unique_ptr<void, void (*)(void*)> hold_out(out, [](void* p) { OGR_F_Destroy(p); });
        OGR_F_SetFID(out, OGR_F_GetFID(f));
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        if (g != nullptr) {
            if (is_polygonal(OGR_G_GetGeometryType(g))) {
                if (!options.polygon_outlines) {
                    throw Refusal(path + ": feature " + std::to_string(fid) + " of layer '" + name +
                                  "' is a polygon, not a contour line (gdal_contour -p writes the areas between "
                                  "contours): burn lines, or give --polygon-outlines to burn each polygon's "
                                  "outline at its altitude");
                }
                OGR_F_SetGeometryDirectly(out, outline_off_the_frame(g, frame));
            } else {
                OGR_F_SetGeometry(out, g);
            }
        }
        if (options.altitude_from_z) {
            if (g != nullptr) {
                if (!OGR_G_Is3D(g)) {
                    throw Refusal(path + ": feature " + std::to_string(fid) + " of layer '" + name +
                                  "' has no Z: -3d takes the altitudes from the lines' Z; give the altitude field "
                                  "with -a FIELD");
                }
                double lo = INFINITY, hi = -INFINITY;
                long long points = 0;
                z_range(g, lo, hi, points);
                if (points > 0 && lo != hi) {
                    throw Refusal(path + ": feature " + std::to_string(fid) + " of layer '" + name + "' has Z from " +
                                  number_text(lo) + " to " + number_text(hi) +
                                  ": a contour line has one altitude at every vertex");
                }
                if (points > 0) OGR_F_SetFieldDouble(out, to_field, lo);
            }
        } else if (field >= 0 && OGR_F_IsFieldSetAndNotNull(f, field)) {
            if (type == OFTReal)
                OGR_F_SetFieldDouble(out, to_field, OGR_F_GetFieldAsDouble(f, field));
            else if (type == OFTInteger || type == OFTInteger64) {
                OGR_F_SetFieldInteger64(out, to_field, OGR_F_GetFieldAsInteger64(f, field));
            } else {
                OGR_F_SetFieldString(out, to_field, OGR_F_GetFieldAsString(f, field));
            }
        }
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
