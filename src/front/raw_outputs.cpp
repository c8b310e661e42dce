/*
 * Creates the raw rasters and descriptors in the caller's OutputSet, then adds georeferencing
 * files beside them. Both steps build names from base plus a suffix, so they need the same base.
 * The cells themselves are not written here. A file that cannot be created throws a Refusal, while
 * a header that cannot be added is skipped.
 */
#include "raw_outputs.h"

#include <cstdio>
#include <utility>

#include "gdal_raster.h"
#include "georef.h"
#include "messages.h"
#include "output_set.h"
#include "run.h"

void create_raw_outputs(const Run& run, OutputSet& out, const std::string& base) {
    const struct {
        OutputFile* file;
        const char* suffix;
    } planned[] = {{&out.m1_raster, "_m1.raw"},     {&out.m2_raster, "_m2.raw"},     {&out.m4_raster, "_m4.raw"},
                   {&out.m1_descriptor, "_m1.txt"}, {&out.m2_descriptor, "_m2.txt"}, {&out.m4_descriptor, "_m4.txt"}};
    for (const auto& p : planned) {
        if (!out.create(*p.file, base + p.suffix, base + p.suffix)) {
            throw Refusal("cannot create the output " + base + p.suffix + ": " + error_text());
        }
    }
    // Lines, columns, then bytes per cell, which must match the suffix: 2 for _m2.
    out.m1_descriptor.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 1);
    out.m2_descriptor.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 2);
    out.m4_descriptor.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 4);
}

void write_raw_headers(const Run& run, OutputSet& out, const std::string& base, const GridPlacement& p) {
    // Without a placement, as the dialogue places a raster without header:
    // lower-left corner at (0, 0), square cells of the pixel size.
    Georeference g = default_georeference(run.nb_lig, run.taille_pix > 0 ? run.taille_pix : 1);
    if (p.has_transform) {
        const auto& t = p.transform;
        // Nonzero rotation terms end the function here, so no .prj is written either.
        if (t[2] != 0 || t[4] != 0) {
            warn(base + "_m4.raw: the input's grid is rotated, which an ESRI header cannot say: no .hdr written");
            return;
        }
        g.xdim = t[1];
        // A north-up transform has a negative t[5]: -10 gives a ydim of 10.
        g.ydim = -t[5];
        // The transform gives the corner of the upper-left cell, the header its centre: origin
        // 1000 with cells of 10 gives 1005.
        g.ulxmap = t[0] + t[1] / 2;
        g.ulymap = t[3] + t[5] / 2;
    }
    for (const auto& [suffix, bytes] : {std::pair{"_m1", 1}, std::pair{"_m2", 2}, std::pair{"_m4", 4}}) {
        const std::string text = raster_header(run.nb_lig, run.nb_col, bytes, g);
        if (OutputFile* f = out.add_optional(base + suffix + ".hdr", "")) f->write(text.data(), text.size());
        if (!p.wkt.empty()) {
            if (OutputFile* f = out.add_optional(base + suffix + ".prj", "")) f->write(p.wkt.data(), p.wkt.size());
        }
    }
}

void warn_raw_scale(const CommandLineOptions& o) {
    // Tests that a scale was given, not its value, so 1 warns too.
    if (!o.scale || o.format != OutputFormat::raw) return;
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", *o.scale);
    warn(std::string("the raw files hold whole numbers: their altitudes are the input's times the scale ") + scale);
}
