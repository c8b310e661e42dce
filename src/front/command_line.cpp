#include "command_line.h"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string_view>

#include "array_run.h"
#include "command_line_files.h"
#include "dem_formats.h"
#include "driver.h"
#include "encodings.h"
#include "footprint.h"
#include "gdal_raster.h"
#include "georef.h"
#include "gis_files.h"
#include "input_checks.h"
#include "levels.h"
#include "map_mask.h"
#include "memory_budget.h"
#include "messages.h"
#include "network_paths.h"
#include "output_set.h"
#include "progress_line.h"
#include "raster_input.h"
#include "refined.h"
#include "result_files.h"
#include "run.h"
#include "smoothing.h"
#include "source_map_file.h"
#include "sourcemap.h"
#include "thread_limits.h"
#include "tiled_command_line.h"
#include "vector_lines.h"

namespace {

// A usage error found after the parse (it depends on what INPUT holds).
struct UsageError : Refusal {
    using Refusal::Refusal;
};

}  // namespace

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

namespace {

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string without(const std::string& s, std::string_view tail) {
    return ends_with(s, tail) ? s.substr(0, s.size() - tail.size()) : s;
}

// A side file of the input, opened without waiting: one that is not a
// regular file (a FIFO) is skipped with a warning, as the dialogue does.
std::string small_text_file(const std::string& path) {
    int fd = -1;
    const Opened opened = open_regular_file(path, fd);
    if (opened == Opened::not_regular) warn(path + " is " + kind_of(path) + ": skipped");
    std::string text;
    if (opened != Opened::ok || !read_opened_file(fd, std::size_t{1} << 20, text)) return "";
    return text;
}

GridPlacement placement_of(const Georeference& g, const std::string& wkt) {
    GridPlacement p;
    p.transform = {g.ulxmap - g.xdim / 2, g.xdim, 0, g.ulymap + g.ydim / 2, 0, -g.ydim};
    p.has_transform = true;
    p.wkt = wkt;
    return p;
}

// The input, in the form the run reads it (twice) into itab.
struct LoadedInput {
    // The raw raster with its descriptor, read as the dialogue reads it.
    InputRaster raw;
    bool is_raw = false;
    // Or a grid that GDAL read or burnt.
    ContourGrid grid;
    // With --refined, the vector input's lines themselves.
    ContourLines lines;
    GridPlacement placement;
    double cell = 1;  // for the relief
};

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
    Georeference geo = default_georeference(run.nb_lig, cell);
    const std::string base = without(o.input, ".raw");
    const std::string header = small_text_file(base + ".hdr");
    if (!header.empty()) {
        std::istringstream hin(header);
        const std::string problem = read_input_header(hin, run.nb_lig, run.nb_col, geo);
        if (!problem.empty()) {
            warn("the input header " + base + ".hdr is malformed (" + problem +
                 "): ignored, the output gets the default georeference");
        }
    }
    placement = placement_of(geo, small_text_file(base + ".prj"));
}

// NAME_c4.raw with its descriptor: the dialogue's own input, read as the
// dialogue reads it.
bool input_is_dialogue_raw(const CommandLineOptions& o) {
    std::error_code ec;
    return ends_with(o.input, ".raw") && !has_vector_options(o) &&
           std::filesystem::exists(without(o.input, ".raw") + ".txt", ec);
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

// The placement of a grid GDAL read or burnt: a geotransform that places
// no pixel (a NaN, an infinity, cells of no size) is ignored with a
// warning, as the dialogue ignores such a header.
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

}  // namespace

std::string levels_text(const RunLevels& l, double scale) {
    std::string t;
    auto add = [&t, scale](bool derived, const char* name, int v) {
        if (!derived) return;
        char value[64];
        std::snprintf(value, sizeof value, "%.15g", v / scale);
        t += std::string(t.empty() ? "" : " ") + name + " " + (scale == 1 ? std::to_string(v) : std::string(value));
    };
    add(l.derived_lowest, "--lowest", l.lowest);
    add(l.derived_highest, "--highest", l.highest);
    add(l.derived_interval, "--interval", l.interval);
    return t;
}

namespace {

OutputFile& required_output(OutputSet& outputs, const std::string& path) {
    OutputFile* f = outputs.add_required(path);
    if (f == nullptr) throw Refusal("cannot create the output " + path + ": " + error_text());
    return *f;
}

// The six raw files named after OUTPUT, with the heads of their
// descriptors, as the dialogue creates them.
void create_raw_outputs(const Run& run, OutputSet& out, const std::string& base) {
    const struct {
        OutputFile* file;
        const char* suffix;
    } planned[] = {{&out.f2, "_m1.raw"}, {&out.f3, "_m2.raw"}, {&out.f4, "_m4.raw"},
                   {&out.f2d, "_m1.txt"}, {&out.f3d, "_m2.txt"}, {&out.f4d, "_m4.txt"}};
    for (const auto& p : planned) {
        if (!out.create(*p.file, base + p.suffix, base + p.suffix)) {
            throw Refusal("cannot create the output " + base + p.suffix + ": " + error_text());
        }
    }
    out.f2d.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 1);
    out.f3d.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 2);
    out.f4d.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 4);
}

// ESRI headers (and the coordinate system) beside the raw files, so that
// GDAL and QGIS open them where they lie.
void write_raw_headers(const Run& run, OutputSet& out, const std::string& base, const GridPlacement& p) {
    // Without a placement, as the dialogue places a raster without header:
    // lower-left corner at (0, 0), square cells of the pixel size.
    Georeference g = default_georeference(run.nb_lig, run.taille_pix > 0 ? run.taille_pix : 1);
    if (p.has_transform) {
        const auto& t = p.transform;
        if (t[2] != 0 || t[4] != 0) {
            warn(base + "_m4.raw: the input's grid is rotated, which an ESRI header cannot say: no .hdr written");
            return;
        }
        g.xdim = t[1];
        g.ydim = -t[5];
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

// The band table from the levels given or derived, and the smoothing size,
// or a Refusal.
RunLevels set_levels(const CommandLineOptions& o, Run& run, const ContourLevels& present) {
    const RunLevels levels = derive_levels(present, o.lowest, o.highest, o.interval, o.input, o.scale.value_or(1));
    set_run_levels(run, levels, o.smoothing);
    return levels;
}

// How the DEM is written: the default GeoTIFF (Int32 or Float32, nodata
// 10000000), or through a GDAL driver with the type and nodata asked.
struct DemPlan {
    std::string driver = "GTiff";
    bool through_driver = false;  // not the default GeoTIFF
    std::string type;             // through_driver: the type written
};

DemPlan plan_dem(const CommandLineOptions& o) {
    DemPlan p;
    if (o.format == OutputFormat::raw || o.burn_only) return p;
    try {
        p.driver = dem_driver(o.driver, o.output, o.data_type);
    } catch (const Refusal& r) {
        throw UsageError(r.what());
    }
    const bool default_type = o.data_type.empty() || o.data_type == "Int32" || o.data_type == "Float32";
    p.through_driver = p.driver != "GTiff" || !default_type || o.assigned_nodata.has_value();
    const bool float_default = o.float32.value_or(o.scale.has_value() && *o.scale != 1);
    p.type = !o.data_type.empty() ? o.data_type : float_default ? "Float32" : "Int32";
    return p;
}

// The folder of every output exists before any work is done: a missing one
// is found in a second rather than after the burn and the phases.
void check_output_folders(const CommandLineOptions& o) {
    std::vector<std::string> paths;
    if (!o.burn_only) paths.push_back(o.output);
    if (!o.source_map.empty()) paths.push_back(o.source_map);
    if (!o.relief.empty()) paths.push_back(o.relief);
    for (const std::string& p : paths) {
        const std::string folder = std::filesystem::path(p).parent_path().string();
        struct stat st {};
        if (folder.empty()) continue;
        if (stat(folder.c_str(), &st) != 0) throw Refusal("cannot create the output " + p + ": " + error_text());
        if (!S_ISDIR(st.st_mode)) throw Refusal("cannot create the output " + p + ": " + error_text(ENOTDIR));
    }
}

// The DEM through a GDAL driver: written in a private folder beside it
// under its own name (drivers name their side files after it: a .prj, an
// .aux.xml), then every file moved onto a temporary of the output set, to
// be committed with the others.
void write_dem_through_driver(OutputSet& outputs, OutputFile& dem, const GridLines& grid, int lines, int columns,
                              const GridPlacement& placement, const DemFormatOptions& format,
                              const std::function<void(double)>& progress) {
    const std::filesystem::path final_path(dem.path);
    const std::filesystem::path folder = final_path.parent_path().empty() ? "." : final_path.parent_path();
    std::string tmpl = (folder / ("." + final_path.filename().string() + ".gdal-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw Refusal("cannot create the output " + dem.path + ": " + error_text());
    }
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{tmpl};
    const std::string name = final_path.filename().string();
    for (const std::string& written :
         write_dem_raster_lines(tmpl, name, grid, lines, columns, placement, format, progress)) {
        const std::string from = tmpl + "/" + written;
        std::string to = dem.temp_path;
        if (written != name) {
            const std::string side = (folder / written).string();
            OutputFile* f = outputs.add_required(final_path.parent_path().empty() ? written : side);
            if (f == nullptr) throw Refusal("cannot create the output " + side + ": " + error_text());
            OutputSet::write_elsewhere(*f);
            to = f->temp_path;
        }
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            throw Refusal("cannot create the output " + dem.path + ": " + error_text());
        }
    }
}

// The DEM from its lines: the default GeoTIFF, or through the driver and
// type asked.  `surface`: the refined surface with its fractions, or null.
// `windowed_only`: a driver that only copies a raster held whole is
// refused.
void write_dem(const CommandLineOptions& o, const DemPlan& dem, OutputSet& outputs, OutputFile& file,
               const GridLines& grid, int lines, int columns, const GridPlacement& placement, int threads,
               const float* surface, const std::function<void(double)>& progress, bool windowed_only) {
    if (dem.through_driver) {
        DemFormatOptions f;
        f.driver = dem.driver;
        f.type = dem.type;
        f.has_nodata = o.assigned_nodata.has_value();
        f.nodata = o.assigned_nodata.value_or(0);
        f.creation = o.creation_options;
        f.threads = threads;
        f.scale = o.scale.value_or(1);
        f.surface = surface;
        f.windowed_only = windowed_only;
        write_dem_through_driver(outputs, file, grid, lines, columns, placement, f, progress);
        return;
    }
    GeoTiffOptions g;
    g.float32 = o.float32.value_or(o.scale.has_value() && *o.scale != 1);
    g.scale = o.scale.value_or(1);
    g.creation = o.creation_options;
    g.threads = threads;
    // --refined -ot Float32: the surface with its fractions, of which
    // itab1 is the rounded form.
    if (g.float32) g.surface = surface;
    write_through_gdal(outputs, file, [&](const std::string& temp) {
        write_dem_geotiff_lines(temp, grid, lines, columns, placement, g, progress);
    });
}

// Calls `clear` for every cell off the map, when there is a map.
template <class Clear>
void off_the_map(const Run& r, const std::vector<unsigned char>& on_map, const Clear& clear) {
    if (on_map.empty()) return;
    const auto cols = static_cast<std::size_t>(r.nb_col);
    for (int i = 0; i < r.nb_lig; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            if (on_map[static_cast<std::size_t>(i) * cols + j] == 0) clear(i, static_cast<int>(j));
        }
    }
}

// The outputs of a run, created under their temporary names.
struct PlannedOutputs {
    std::string raw_base;  // -of raw: the six files' names without suffix
    OutputFile* dem = nullptr;
    OutputFile* source_map = nullptr;
    OutputFile* relief = nullptr;
};

PlannedOutputs create_outputs(const CommandLineOptions& o, const Run& run, OutputSet& outputs) {
    claim_command_line_outputs(o, outputs);
    PlannedOutputs p;
    p.raw_base = without(o.output, "_m4.raw");
    if (o.format == OutputFormat::raw) {
        create_raw_outputs(run, outputs, p.raw_base);
    } else {
        p.dem = &required_output(outputs, o.output);
        OutputSet::write_elsewhere(*p.dem);
    }
    if (!o.source_map.empty()) {
        p.source_map = &required_output(outputs, o.source_map);
        OutputSet::write_elsewhere(*p.source_map);
    }
    if (!o.relief.empty()) p.relief = &required_output(outputs, o.relief);
    return p;
}

// The run description: the input read from memory (or the raw file), the
// source map and the results written where the options say.
RunDescription describe_run(const CommandLineOptions& o, const LoadedInput& input, const PlannedOutputs& planned,
                            OutputSet& outputs, ProgressLine& progress, int threads, RefinedSurface& surface,
                            const DemPlan& dem, const std::vector<unsigned char>& on_map) {
    RunDescription d;
    d.threads = o.threads > 0 ? threads : 0;  // --threads, within the processors
    d.maille = o.smoothing;
    d.refined_surface = &surface;  // empty unless --refined
    d.contour_lines = input.lines.empty() ? nullptr : &input.lines;
    d.read_input = [&input](Run& r) { read_loaded_input(input, r); };
    // The levels held against the contours present: the warnings only (the
    // levels line of the dialogue speaks of its answers).
    const double scale = o.scale.value_or(1);
    d.check_levels = [scale](const Run& r) {
        for (const auto& w : check_answers(contour_levels(r), r, scale).warnings) warn(w);
    };
    d.keep_source_map = [&input, &planned, &outputs, threads, &on_map](Run& r, SourceCensus& census) {
        // Off the map (-mask, --hull) the surface stays empty.
        off_the_map(r, on_map, [&r](int i, int j) { r.itab3[i][j] = 0; });
        count_source_codes(r, census);
        if (planned.source_map != nullptr) {
            write_through_gdal(outputs, *planned.source_map, [&](const std::string& temp) {
                write_codes_geotiff(temp, r.itab3, r.nb_lig, r.nb_col, input.placement, threads);
            });
        }
    };
    d.progress = [&progress](double f) { progress.to(std::min(f, 0.999)); };
    d.write_results = [&o, &input, &planned, &outputs, &progress, threads, &surface, &dem, &on_map](Run& r) {
        off_the_map(r, on_map, [&r](int i, int j) { r.itab1[i][j] = empty_value; });
        if (o.format == OutputFormat::raw) {
            find_range(r);
            write_results(r, outputs, [&r](int first, int count, unsigned char* one, unsigned char* two) {
                encode_lines(r, first, count, one, two);
            });
            write_raw_headers(r, outputs, planned.raw_base, input.placement);
        } else {
            write_dem(o, dem, outputs, *planned.dem, [&r](int i) { return static_cast<const int*>(r.itab1[i]); },
                      r.nb_lig, r.nb_col, input.placement, threads, surface.z.empty() ? nullptr : surface.z.data(),
                      progress.rest(), false);
        }
        if (planned.relief != nullptr) write_relief_png(r, *planned.relief, input.cell);
        outputs.commit();
    };
    return d;
}

// --burn-only: the contours as the dialogue's input files, NAME_c4.raw
// (32-bit little-endian, line by line), NAME_c4.txt (lines, columns, 4,
// lowest and highest value, the pixel size) and the ESRI header and
// coordinate system beside them.
void write_contour_files(const CommandLineOptions& o, const Run& run, const LoadedInput& in, OutputSet& outputs) {
    const std::string base = without(o.output, "_c4.raw") + "_c4";
    std::vector<const int*> rows(static_cast<std::size_t>(run.nb_lig));
    for (int i = 0; i < run.nb_lig; ++i) rows[i] = in.grid.values.data() + static_cast<std::size_t>(i) * run.nb_col;
    const ContourLevels present = contour_levels(rows.data(), run.nb_lig, run.nb_col);
    if (present.empty()) {
        throw Refusal(o.input + ": no contour pixel in the result: check the attribute, the cell size and the extent");
    }
    // The folder is made when missing, as the import helper makes it.
    const std::filesystem::path folder = std::filesystem::path(base).parent_path();
    std::error_code made;
    if (!folder.empty() && !std::filesystem::is_directory(folder, made)) {
        std::filesystem::create_directories(folder, made);
        if (made) throw Refusal("cannot create the folder " + folder.string() + ": " + made.message());
    }
    claim_command_line_outputs(o, outputs);
    OutputFile& raw = required_output(outputs, base + ".raw");
    OutputFile& txt = required_output(outputs, base + ".txt");
    OutputFile& hdr = required_output(outputs, base + ".hdr");
    OutputFile* prj = in.placement.wkt.empty() ? nullptr : &required_output(outputs, base + ".prj");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(run.nb_col) * 4);
    for (const int* row : rows) {
        for (int j = 0; j < run.nb_col; ++j) {
            const auto v = static_cast<std::uint32_t>(row[j]);
            for (int b = 0; b < 4; ++b) bytes[4 * static_cast<std::size_t>(j) + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        raw.write(bytes.data(), bytes.size());
    }
    txt.print("%d\n%d\n4\n%d\n%d\n%d\n", run.nb_lig, run.nb_col, present.lowest(), present.highest(), run.taille_pix);
    Georeference g = default_georeference(run.nb_lig, in.cell);
    if (in.placement.has_transform) {
        const auto& t = in.placement.transform;
        g.xdim = t[1];
        g.ydim = -t[5];
        g.ulxmap = t[0] + t[1] / 2;
        g.ulymap = t[3] + t[5] / 2;
    }
    const std::string header = raster_header(run.nb_lig, run.nb_col, 4, g);
    hdr.write(header.data(), header.size());
    if (prj != nullptr) prj->write(in.placement.wkt.data(), in.placement.wkt.size());
    outputs.commit();
    if (!quiet()) {
        if (run.taille_pix != in.cell) {
            char cell[32];
            std::snprintf(cell, sizeof cell, "%g", in.cell);
            complain("note: " + base + ".txt holds whole pixel sizes: " + std::to_string(run.taille_pix) + " for " +
                     cell + " (" + base + ".hdr keeps the exact cell size)");
        }
        complain(base + ".raw: " + std::to_string(run.nb_lig) + " lines x " + std::to_string(run.nb_col) +
                 " columns, pixel size " + std::to_string(run.taille_pix) + "; the contours hold " +
                 std::to_string(present.levels.size()) + " levels from " + std::to_string(present.lowest()) +
                 " to " + std::to_string(present.highest()) + ", interval " +
                 std::to_string(present.suggested_interval()));
    }
}

// The run's threads: --threads (or OpenMP's count), no more than the
// processors, and lowered where a limit on processes would not let the
// threads start.  OpenMP's count is set to it.
int command_line_threads(const CommandLineOptions& o) {
    int threads = o.threads > 0 ? o.threads : omp_get_max_threads();
    const int processors = usable_processors();
    if (o.threads > processors) {
        warn("--threads " + std::to_string(o.threads) + " is more than the " + std::to_string(processors) +
             " processors this run can use: " + std::to_string(processors) + " threads");
        threads = processors;
    }
    const int fitting = threads_within(threads, startable_threads(2 * threads - 1));
    if (fitting < threads) {
        warn("only " + std::to_string(fitting) + (fitting == 1 ? " thread" : " threads") +
             " of the " + std::to_string(threads) + " asked can be started (a limit on processes): the run uses " +
             std::to_string(fitting));
        threads = fitting;
    }
    if (o.threads > 0 || threads != omp_get_max_threads()) omp_set_num_threads(threads);
    return threads;
}

int run_with(const CommandLineOptions& o) {
    set_quiet(o.quiet);
    const int threads = command_line_threads(o);
    ProgressLine progress(!o.quiet && o.progress.value_or(isatty(2) != 0));

    // The engine's console messages are the dialogue's: not shown here.
    std::ostream silent(nullptr);
    Run run;
    run.out = &silent;
    if (o.refined) {
        run.refined = RefinedSteps::all();
        run.refined.smooth_contours = o.smooth_contours;
    }
    RefinedSurface surface;
    OutputSet outputs;
    LoadedInput input;
    SourceCensus census;
    std::string usage_problem;  // a usage error that depends on the input
    const int status = report_failures(run, outputs, [&] {
        try {
            PhaseClock clock;
            DemPlan dem;
            bool tiled = false;
            try {
                if (o.burn_only && input_is_dialogue_raw(o)) {
                    throw UsageError(o.input + " is already the dialogue's input: --burn-only is for rasters GDAL "
                                     "reads and vector contours");
                }
                if (!o.config.empty()) set_gdal_config(o.config);
                // No network unless asked.
                if (!o.allow_network) {
                    if (names_the_network(o.input)) {
                        throw UsageError("the input " + o.input + " is read over the network, which talveron "
                                         "does only with --allow-network");
                    }
                    close_gdal_network();
                }
                // Every path checked before anything is read or written.
                const PathProblem paths = command_line_path_problem(o, input_is_dialogue_raw(o));
                if (paths.kind == PathProblem::same_file) throw UsageError(paths.message);
                if (paths.kind == PathProblem::not_regular) throw Refusal(paths.message);
                dem = plan_dem(o);
                check_output_folders(o);
                // A grid that does not fit, or a tiled run asked: in strips.
                TiledRunParts parts;
                parts.open_raw = [&o](Run& r, InputRaster& raw, GridPlacement& p, double& cell) {
                    load_raw_input(o, r, raw, p, cell);
                };
                parts.place = [&o](const ContourGrid* g, Run& r, GridPlacement& p, double& cell) {
                    if (g != nullptr) {
                        ContourGrid header = *g;
                        place_grid(o, r, header, p, cell);
                    }
                    if (!o.assigned_srs.empty()) {
                        try {
                            p.wkt = srs_wkt(o.assigned_srs);
                        } catch (const Refusal& e) {
                            throw UsageError(e.what());
                        }
                    }
                };
                parts.create_outputs = [&o](OutputSet& out, OutputFile*& file, OutputFile*& source_map) {
                    const Run none;
                    const PlannedOutputs planned = create_outputs(o, none, out);
                    file = planned.dem;
                    source_map = planned.source_map;
                };
                parts.write_dem = [&o, &dem, threads](OutputSet& out, OutputFile& file, const GridLines& grid,
                                                      int lines, int columns, const GridPlacement& p,
                                                      const std::function<void(double)>& done) {
                    write_dem(o, dem, out, file, grid, lines, columns, p, threads, nullptr, done, true);
                };
                parts.progress = &progress;
                parts.threads = threads;
                const bool raw_input = input_is_dialogue_raw(o);
                if (raw_input) check_dialogue_raw_options(o);  // before a tiled run too
                if (const TilingChoice tiling = choose_tiling(o, raw_input, dem.driver); tiling.tiled) {
                    run_tiled(o, tiling, raw_input, parts, run, outputs, census);
                    tiled = true;
                }
                if (!tiled) load_input(o, run, input);
                if (!tiled && !o.assigned_srs.empty()) {
                    try {
                        input.placement.wkt = srs_wkt(o.assigned_srs);
                    } catch (const Refusal& r) {
                        throw UsageError(r.what());
                    }
                }
            } catch (const UsageError& e) {
                usage_problem = e.what();
                return;
            }
            if (!tiled) {
                if (o.burn_only) {
                    write_contour_files(o, run, input, outputs);
                    return;
                }
                allocate_grids(run, o.input);
                read_loaded_input(input, run);
                clock.lap("input");
                const ContourLevels present = contour_levels(run);
                const RunLevels levels = set_levels(o, run, present);
                std::vector<unsigned char> on_map;
                if (!o.mask.empty()) on_map = read_map_mask(o.mask, input.placement, run.nb_lig, run.nb_col);
                if (o.hull) {
                    const std::vector<unsigned char> hull = contour_hull(run.itab, run.nb_lig, run.nb_col);
                    if (on_map.empty()) on_map = hull;
                    else for (std::size_t k = 0; k < on_map.size(); ++k) on_map[k] = on_map[k] && hull[k];
                }
                // Every output exists, under its temporary name, before the
                // phases start: one that cannot be created stops the run here.
                const PlannedOutputs planned = create_outputs(o, run, outputs);

                // Nothing is said before every refusal has had its chance.
                const std::string derived = levels_text(levels, o.scale.value_or(1));
                if (!derived.empty() && !quiet()) {
                    complain("levels derived from the " + std::to_string(present.levels.size()) +
                             " contour values present: " + derived);
                }
                if (o.scale && o.format == OutputFormat::raw) {
                    char scale[32];
                    std::snprintf(scale, sizeof scale, "%g", *o.scale);
                    warn(std::string("the raw files hold whole numbers: their altitudes are the input's times the "
                                     "scale ") + scale);
                }
                progress.start();
                run_phases(run, describe_run(o, input, planned, outputs, progress, threads, surface, dem, on_map), census);
                progress.to(1);
            }
        } catch (...) {
            progress.break_line();  // the failure's line starts a line of its own
            throw;
        }
        if (o.verbose) print_source_summary(run, census);
        else if (!quiet()) print_short_source_summary(run, census);
        // Nodata beyond the map's border is taken for empty pixels between
        // contours, and filled: say so when the filling made much of the DEM.
        const std::int64_t invented = census.pixels[source_dilation] + census.pixels[source_averaging] +
                                      census.pixels[8] + census.pixels[9];  // and the refined shaped areas
        const double cells = static_cast<double>(run.nb_lig) * static_cast<double>(run.nb_col);
        if (o.mask.empty() && !o.hull && cells > 0 && invented > 0.3 * cells) {
            char share[32];
            std::snprintf(share, sizeof share, "%.0f %%", 100.0 * static_cast<double>(invented) / cells);
            warn(std::string(share) + " of the cells of " + o.output +
                 " were invented by the gap filling, beyond the contours: if the map does not cover the whole grid, "
                 "give -mask FILE (its footprint) or --hull so that they stay empty");
        }
    });
    if (!usage_problem.empty()) {
        progress.break_line();
        usage_error(usage_problem);
        return 2;
    }
    return status;
}

}  // namespace

int run_command_line(const CommandLineOptions& options) { return run_with(options); }

int command_line_main(int argc, const char* const* argv) {
    CommandLineOptions options;
    const int parsed = parse_command_line(argc, argv, options);
    if (parsed >= 0) return parsed;
    return run_command_line(options);
}
