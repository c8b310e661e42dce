#include "command_line_input.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string_view>

#include "footprint.h"
#include "georef.h"
#include "input_checks.h"
#include "memory_budget.h"
#include "messages.h"
#include "name_tails.h"
#include "run.h"
#include "usage_after_parse.h"
#include "vector_lines.h"

bool has_vector_options(const CommandLineOptions& o) {
    return !o.attribute.empty() || o.cell_size || o.extent || !o.layer.empty() || o.grid_size || o.target_aligned ||
           !o.where.empty() || !o.sql.empty() || o.altitude_from_z || o.polygon_outlines;
}

RasterReadOptions raster_read_options(const CommandLineOptions& o, int threads) {
    RasterReadOptions r;
    r.band = o.band;
    r.background = o.background;
    // The dialogue's raw input, described by an ESRI header only.
    const std::string_view raw = ".raw";
    if (!r.background && o.input.size() >= raw.size() &&
        o.input.compare(o.input.size() - raw.size(), raw.size(), raw) == 0) {
        r.background = empty_value;
    }
    r.scale = o.scale;
    r.threads = threads;
    return r;
}

VectorBurnOptions vector_burn_options(const CommandLineOptions& o) {
    VectorBurnOptions v;
    v.attribute = o.attribute;
    v.layer = o.layer;
    v.cell = o.cell_size.value_or(0);
    v.extent = o.extent;
    v.margin = o.margin;
    v.scale = o.scale;
    // gdal_rasterize's grid as soon as an option of its own is given;
    // without them, the import helper's grid on multiples of the cell.
    v.rasterize_grid = o.extent || o.cell_height || o.grid_size || o.target_aligned;
    v.cell_height = o.cell_height.value_or(0);
    if (o.grid_size) {
        v.width = (*o.grid_size)[0];
        v.height = (*o.grid_size)[1];
    }
    v.aligned = o.target_aligned;
    v.where = o.where;
    v.sql = o.sql;
    v.altitude_from_z = o.altitude_from_z;
    v.polygon_outlines = o.polygon_outlines;
    v.levels_given = o.interval.has_value();
    // The refined surface comes from the lines themselves: the burnt
    // lines' faults do not reach it.
    v.check_lines = !(o.refined && !o.burn_only);
    return v;
}

namespace {

GridPlacement placement_of(const Georeference& g, const std::string& wkt) {
    GridPlacement p;
    p.transform = {g.ulxmap - g.xdim / 2, g.xdim, 0, g.ulymap + g.ydim / 2, 0, -g.ydim};
    p.has_transform = true;
    p.wkt = wkt;
    return p;
}

// Refuses a grid whose run would take more memory than this run may use,
// before it is read or burnt: its size, the memory it needs, and for vector
// contours the cell size that fits.
std::function<void(long long, long long)> memory_check(const CommandLineOptions& o, bool vector) {
    RunShape shape;
    shape.read_by_gdal = true;
    shape.vector_burn = vector;
    shape.refined = o.refined && !o.burn_only;
    shape.geotiff = o.format == OutputFormat::geotiff && !o.burn_only;
    return [o, vector, shape](long long lines, long long columns) {
        const unsigned long long needed = run_peak_bytes(lines, columns, shape);
        const unsigned long long usable = usable_memory();
        if (needed <= usable) return;
        std::string fit;
        if (vector) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "%g", cell_size_that_fits(*o.cell_size, needed, usable));
            fit = "; -tr " + std::string(cell) + " would fit";
        }
        throw Refusal("the grid of " + std::to_string(lines) + " lines x " + std::to_string(columns) + " columns of " +
                      o.input + " needs " + bytes_text(needed) + ", more than the " + bytes_text(usable) +
                      " this run may use" + fit);
    };
}

}  // namespace

void load_raw_input(const CommandLineOptions& o, Run& run, InputRaster& raw, GridPlacement& placement,
                    double& cell) {
    raw.input_path = o.input;
    raw.descriptor_path = without(o.input, ".raw") + ".txt";
    raw.nomim1 = raw.input_path;
    raw.nomdescr1 = raw.descriptor_path;
    if (!open_input_raster(raw)) throw Refusal("cannot open the input " + o.input + ": " + error_text());
    if (!read_input_descriptor(raw, run)) {
        throw Refusal("cannot open the descriptor " + raw.descriptor_path + ": " + error_text());
    }
    check_raster_size(raw, run, "descriptor " + raw.descriptor_path, "gives");
    cell = run.taille_pix > 0 ? run.taille_pix : 1;
    // Placed as the dialogue places its outputs: by NAME_c4.hdr when there
    // is a usable one, else with the lower-left corner at (0, 0).
    // The side files read as the dialogue reads them; their problems said
    // as the command line says them.
    const InputSideFiles side = read_input_side_files(
        without(o.input, ".raw"), run.nb_lig, run.nb_col, cell,
        [](SideFileProblem problem, bool header, const std::string& path, const std::string& why) {
            switch (problem) {
                case SideFileProblem::not_regular:
                    warn(path + " is " + kind_of(path) + ": skipped");
                    break;
                case SideFileProblem::malformed:
                    warn("the input header " + path + " is malformed (" + why +
                         "): ignored, the output gets the default georeference");
                    break;
                case SideFileProblem::unreadable:
                case SideFileProblem::too_large:
                    warn((header ? "the input header " : "the projection ") + path +
                         " cannot be read or is larger than 1 MiB: ignored, the output gets " +
                         (header ? "the default georeference" : "no coordinate system"));
                    break;
            }
        });
    placement = placement_of(side.geo, side.prj.value_or(""));
}

bool input_is_dialogue_raw(const CommandLineOptions& o) {
    std::error_code ec;
    return ends_with(o.input, ".raw") && !has_vector_options(o) &&
           std::filesystem::exists(without(o.input, ".raw") + ".txt", ec);
}

void place_grid(const CommandLineOptions& o, Run& run, ContourGrid& grid, GridPlacement& placement, double& cell) {
    const auto& t = grid.placement.transform;
    if (grid.placement.has_transform &&
        (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); }) || t[1] == 0 || t[5] == 0)) {
        char text[160];
        std::snprintf(text, sizeof text, "%g %g %g %g %g %g", t[0], t[1], t[2], t[3], t[4], t[5]);
        warn(o.input + ": the geotransform (" + text + ") does not place the pixels: ignored, the outputs get "
             "the default georeference");
        grid.placement.has_transform = false;
        grid.cell = 0;
    }
    cell = grid.cell > 0 && std::isfinite(grid.cell) ? grid.cell : 1;
    // The descriptors hold whole pixel sizes: the nearest, halves to even,
    // as the import helper rounds them.
    run.taille_pix = static_cast<int>(std::max(1.0, std::min(2147483647.0, std::nearbyint(cell))));
    placement = grid.placement;
}

void check_dialogue_raw_options(const CommandLineOptions& o) {
    if (o.background || o.scale || o.band != 1) {
        throw UsageError(o.input + " is read with its descriptor, as the dialogue reads it: -b, --background "
                         "and --scale are for rasters that GDAL reads");
    }
    if (o.margin != 0) throw UsageError(o.input + " is a raster: --margin is for vector contours");
}

void load_input(const CommandLineOptions& o, Run& run, LoadedInput& in) {
    const bool vector_options = has_vector_options(o);
    if (input_is_dialogue_raw(o)) {
        check_dialogue_raw_options(o);
        in.is_raw = true;
        load_raw_input(o, run, in.raw, in.placement, in.cell);
        return;
    }
    std::string why;
    const SourceKind kind = source_kind(o.input, why);
    // Vector contours stay open for the burn and the read of their lines.
    struct Release {
        ~Release() { release_kept_input(); }
    } release;
    if (kind == SourceKind::unreadable) throw Refusal(why);
    const bool as_vector = kind == SourceKind::vector || (kind == SourceKind::both && vector_options);
    if (as_vector) {
        if ((o.attribute.empty() && !o.altitude_from_z) || (!o.cell_size && !o.grid_size)) {
            throw UsageError(o.input + " holds vector contours: give the altitude field with -a FIELD and the cell "
                             "size with -tr SIZE");
        }
        VectorBurnOptions v = vector_burn_options(o);
        v.check_size = memory_check(o, true);
        in.grid = burn_vector_contours(o.input, v, [](const std::string& m) { warn(m); });
        if (o.refined && !o.burn_only) in.lines = read_contour_lines(o.input, v, in.grid.placement);
    } else {
        if (vector_options) {
            throw UsageError(o.input + " is a raster: -a, -3d, -tr, -ts, -te, -tap, -l, -where and -sql are for vector "
                             "contours");
        }
        if (o.margin != 0) throw UsageError(o.input + " is a raster: --margin is for vector contours");
        RasterReadOptions r = raster_read_options(o, omp_get_max_threads());  // as command_line_threads set it
        r.check_size = memory_check(o, false);
        in.grid = read_contour_raster(o.input, r);
        // A DEM read as contours gives back a copy of itself: said, and the
        // run goes on (a grid with every cell given is a run's input too).
        const std::string dem_like = dem_like_problem(in.grid.values.data(), in.grid.lines, in.grid.columns);
        if (!dem_like.empty()) {
            warn(o.input + " looks like a DEM, not contour lines: " + dem_like +
                 "; the DEM will be a copy of it: draw its contours first (gdal_contour -a elev -i INTERVAL " +
                 o.input + " contours.gpkg), or give --background V if V marks the pixels without contour");
        }
    }
    run.nb_lig = in.grid.lines;
    run.nb_col = in.grid.columns;
    place_grid(o, run, in.grid, in.placement, in.cell);
}

void read_loaded_input(const LoadedInput& in, Run& run) {
    if (in.is_raw) {
        read_raster(in.raw, run);
        return;
    }
    const auto cols = static_cast<std::size_t>(run.nb_col);
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        std::copy_n(in.grid.values.data() + static_cast<std::size_t>(i) * cols, cols, run.itab[i]);
    }
}
