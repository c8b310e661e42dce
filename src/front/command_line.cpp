#include "command_line.h"

#include <omp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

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
#include "driver.h"
#include "encodings.h"
#include "gdal_raster.h"
#include "georef.h"
#include "gis_files.h"
#include "levels.h"
#include "memory_budget.h"
#include "messages.h"
#include "network_paths.h"
#include "output_set.h"
#include "raster_input.h"
#include "refined.h"
#include "result_files.h"
#include "run.h"
#include "smoothing.h"
#include "source_map_file.h"
#include "sourcemap.h"
#include "thread_limits.h"
#include "vector_lines.h"

#ifndef TALVERON_VERSION
#define TALVERON_VERSION "unknown"
#endif

const char* const command_line_usage = "talveron [options] INPUT OUTPUT (talveron --help lists the options)";

namespace {

// A usage error found after the parse (it depends on what INPUT holds).
struct UsageError : Refusal {
    using Refusal::Refusal;
};

void usage_error(const std::string& reason) {
    std::fprintf(stderr, "talveron: %s; usage: %s\n", one_line(reason).c_str(), command_line_usage);
}

// GDAL's utilities spell their multi-letter options with one dash (-tr,
// -te, -ot, -of, -co); CLI11 gives one dash to one-letter names only.  These
// are declared as --tr ... and the one-dash spelling is read as the other.
constexpr std::string_view gdal_spellings[] = {"-tr", "-te", "-ot", "-of", "-co"};

std::vector<std::string> with_gdal_spellings(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k] == "--") break;  // what follows is positional
        for (std::string_view s : gdal_spellings) {
            if (args[k] == s) args[k] = "-" + args[k];
        }
    }
    return args;
}

// A positive, finite number.  CLI11's PositiveNumber lets "nan" through
// (no comparison with it is true), which then failed later with status 1.
const CLI::Validator finite_positive(
    [](std::string& text) {
        double v = 0;
        if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || !(v > 0)) {
            return "Value " + text + " is not a positive finite number";
        }
        return std::string();
    },
    "POSITIVE");

// The first value after -te that is not a finite number ("-inf" would be
// taken for an option), or "".
std::string non_finite_extent_value(const std::vector<std::string>& args) {
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k] == "--") break;
        if (args[k] != "--te") continue;
        for (std::size_t n = k + 1; n < args.size() && n <= k + 4; ++n) {
            char* end = nullptr;
            const double v = std::strtod(args[n].c_str(), &end);
            if (end != args[n].c_str() && *end == '\0' && !std::isfinite(v)) return args[n];
        }
    }
    return "";
}

std::string version_text() { return std::string("talveron ") + TALVERON_VERSION + " (GDAL " + gdal_version_text() + ")"; }

}  // namespace

int parse_command_line(int argc, const char* const* argv, CommandLineOptions& o) {
    CLI::App app("A digital elevation model from contour lines: every empty pixel of INPUT gets an altitude "
                 "interpolated between the two contours around it; OUTPUT is the DEM.",
                 "talveron");
    app.set_version_flag("--version", std::function<std::string()>(version_text), "Print the version and exit");
    app.get_formatter()->column_width(34);
    app.footer("Without any argument, talveron asks its questions on the console instead (the dialogue).");

    app.add_option("INPUT", o.input,
                   "Contours: a raster GDAL reads (GeoTIFF ...; NAME_c4.raw with its .txt or .hdr), or vector "
                   "lines in any format GDAL reads (GeoPackage, Shapefile, GeoJSON, DXF ...) with -a and -tr")
        ->required();
    app.add_option("OUTPUT", o.output, "The DEM: a GeoTIFF, or with -of raw the base name of the six raw files")
        ->required();

    std::string group = "Vector contours";
    app.add_option("-a", o.attribute, "The altitude field")->type_name("FIELD")->group(group);
    CLI::Option* tr = app.add_option("--tr", "Cell size in the layer's units (also -tr)")
                          ->type_name("SIZE")
                          ->check(finite_positive)
                          ->group(group);
    std::vector<double> extent;
    app.add_option("--te", extent, "Area to burn instead of the layer's extent (also -te)")
        ->expected(4)
        ->type_name("XMIN YMIN XMAX YMAX")
        ->allow_extra_args(false)
        ->group(group);
    app.add_option("-l", o.layer, "The layer, when the source has several")->type_name("LAYER")->group(group);
    app.add_option("--margin", o.margin, "Empty cells around the lines' extent (default 0)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber)
        ->group(group);

    group = "Raster contours";
    app.add_option("-b", o.band, "The band (default 1)")->type_name("BAND")->check(CLI::PositiveNumber)->group(group);
    CLI::Option* background =
        app.add_option("--background", "Value of the pixels without contour (default: the band's nodata)")
            ->type_name("V")
            ->group(group);

    group = "Levels (each one left out is derived from the contour values present)";
    CLI::Option* lowest = app.add_option("--lowest", "Lowest contour altitude")->type_name("INT")->group(group);
    CLI::Option* highest = app.add_option("--highest", "Highest contour altitude")->type_name("INT")->group(group);
    CLI::Option* interval = app.add_option("--interval", "Contour interval")->type_name("INT")->group(group);
    CLI::Option* scale = app.add_option("--scale", "Multiply the altitudes by S before rounding them to whole "
                                                    "numbers (10 keeps tenths); the DEM is divided back")
                             ->type_name("S")
                             ->check(finite_positive)
                             ->group(group);
    app.add_option("--smoothing", o.smoothing, "Smoothing size: 1 for none (default), 3 or 5 usual, up to 33")
        ->type_name("N")
        ->group(group);

    group = "Surface";
    CLI::Option* refined =
        app.add_flag("--refined", o.refined,
                     "The refined surface: mixed zones pixel by pixel, summits, pits and edge areas shaped, line 0 "
                     "and column 0 in the bands, curved bands, no truncation (the nearest unit; fractions kept "
                     "with -ot Float32), a centred smoothing that keeps the contour pixels")
            ->group(group);
    app.add_flag("--smooth-contours", o.smooth_contours,
                 "With --refined and --smoothing above 1: the smoothing moves the contour pixels too")
        ->needs(refined)
        ->group(group);

    group = "Output";
    std::string format = "GTiff";
    app.add_option("--of", format, "GTiff (default), or raw: the six files NAME_m1/_m2/_m4.raw/.txt (also -of)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"GTiff", "raw"}, CLI::ignore_case))
        ->group(group);
    std::string type;
    app.add_option("--ot", type,
                   "Int32 (default) or Float32 (default with --scale; with --refined the fractions kept) (also -ot)")
        ->type_name("TYPE")
        ->check(CLI::IsMember({"Int32", "Float32"}, CLI::ignore_case))
        ->group(group);
    app.add_option("--co", o.creation_options,
                   "GeoTIFF creation option, repeatable (also -co); default TILED=YES COMPRESS=DEFLATE "
                   "PREDICTOR=2 BIGTIFF=IF_SAFER NUM_THREADS=<threads>")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->check(
            [](const std::string& kv) {
                const auto eq = kv.find('=');
                return eq == std::string::npos || eq == 0 ? std::string("a creation option is KEY=VALUE")
                                                          : std::string();
            },
            "KEY=VALUE")
        ->group(group);
    app.add_option("--source-map", o.source_map,
                   "Also write where each altitude came from, a Byte GeoTIFF: 1 contour, 2 interpolated, 3 "
                   "dilation, 4 averaging, 5 mixed zone, 0 empty; 6 to 11 the refined steps")
        ->type_name("FILE.tif")
        ->group(group);
    app.add_option("--relief", o.relief, "Also write a shaded relief preview")->type_name("FILE.png")->group(group);
    app.add_flag("--burn-only", o.burn_only,
                 "Write only the contour raster, as the dialogue's input OUTPUT_c4.raw with its .txt, .hdr and "
                 ".prj, and stop")
        ->group(group);

    group = "Run";
    app.add_flag("-q,--quiet", o.quiet, "Nothing on stderr but errors")->group(group);
    bool progress_flag = false;
    CLI::Option* progress =
        app.add_flag("--progress,!--no-progress", progress_flag,
                     "Progress on stderr, 0...10...20... (default: when stderr is a terminal)")
            ->group(group);
    app.add_flag("--allow-network", o.allow_network,
                 "Let GDAL open network paths and connections (/vsicurl/, http://, /vsis3/, PG:, WFS: ...); "
                 "without it they are refused and GDAL opens no connection")
        ->group(group);
    app.add_option("--threads", o.threads, "Threads (default: OpenMP's, OMP_NUM_THREADS)")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->group(group);

    const std::vector<std::string> args = with_gdal_spellings(argc, argv);
    if (const std::string bad = non_finite_extent_value(args); !bad.empty()) {
        usage_error("-te: " + bad + " is not a finite number");
        return 2;
    }
    std::vector<const char*> pointers;
    for (const auto& a : args) pointers.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << version_text() << "\n" << std::flush;
        return 0;
    } catch (const CLI::ParseError& e) {
        usage_error(e.what());
        return 2;
    } catch (const Refusal& r) {
        // --version when GDAL's module cannot be loaded.
        complain(r.what());
        return 1;
    }

    if (tr->count() > 0) o.cell_size = tr->as<double>();
    if (!extent.empty()) o.extent = std::array<double, 4>{extent[0], extent[1], extent[2], extent[3]};
    if (background->count() > 0) o.background = background->as<double>();
    if (lowest->count() > 0) o.lowest = lowest->as<int>();
    if (highest->count() > 0) o.highest = highest->as<int>();
    if (interval->count() > 0) o.interval = interval->as<int>();
    if (scale->count() > 0) o.scale = scale->as<double>();
    if (progress->count() > 0) o.progress = progress_flag;
    o.format = CLI::detail::to_lower(format) == "raw" ? OutputFormat::raw : OutputFormat::geotiff;
    if (!type.empty()) o.float32 = CLI::detail::to_lower(type) == "float32";
    if (o.extent && !((*o.extent)[0] < (*o.extent)[2] && (*o.extent)[1] < (*o.extent)[3])) {
        usage_error("-te XMIN YMIN XMAX YMAX needs XMIN < XMAX and YMIN < YMAX");
        return 2;
    }
    return -1;
}

namespace {

// Progress on stderr as GDAL's utilities show it: a number at every tenth,
// a dot at every 2.5 %, and " - done." at the end.
class ProgressLine {
public:
    explicit ProgressLine(bool on) : on_(on) {}
    void to(double fraction) {
        if (!started_) return;
        const int step = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 40 + 1e-9));
        while (shown_ < step) {
            ++shown_;
            if (shown_ % 4 == 0) std::fprintf(stderr, "%d", shown_ / 4 * 10);
            else std::fputc('.', stderr);
        }
        if (step == 40 && !done_) {
            std::fputs(" - done.\n", stderr);
            done_ = true;
        }
        std::fflush(stderr);
        last_ = fraction;
    }
    void start() {
        if (!on_) return;
        std::fputc('0', stderr);
        std::fflush(stderr);
        started_ = true;
    }
    // Progress within the last part of the run, from where it stands to 1.
    std::function<void(double)> rest() {
        const double from = last_;
        return [this, from](double f) { to(from + (1 - from) * f); };
    }
    // Ends an unfinished line of progress.
    void break_line() {
        if (started_ && !done_) std::fputc('\n', stderr);
        done_ = true;
    }

private:
    bool on_;
    bool started_ = false;
    int shown_ = 0;
    bool done_ = false;
    double last_ = 0;
};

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

void load_raw_input(const CommandLineOptions& o, Run& run, LoadedInput& in) {
    in.is_raw = true;
    in.raw.input_path = o.input;
    in.raw.descriptor_path = without(o.input, ".raw") + ".txt";
    in.raw.nomim1 = in.raw.input_path;
    in.raw.nomdescr1 = in.raw.descriptor_path;
    if (!open_input_raster(in.raw)) throw Refusal("cannot open the input " + o.input + ": " + error_text());
    if (!read_input_descriptor(in.raw, run)) {
        throw Refusal("cannot open the descriptor " + in.raw.descriptor_path + ": " + error_text());
    }
    check_raster_size(in.raw, run, "descriptor " + in.raw.descriptor_path, "gives");
    in.cell = run.taille_pix > 0 ? run.taille_pix : 1;
    // Placed as the dialogue places its outputs: by NAME_c4.hdr when there
    // is a usable one, else with the lower-left corner at (0, 0).
    Georeference geo = default_georeference(run.nb_lig, in.cell);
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
    in.placement = placement_of(geo, small_text_file(base + ".prj"));
}

bool has_vector_options(const CommandLineOptions& o) {
    return !o.attribute.empty() || o.cell_size || o.extent || !o.layer.empty();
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

void load_input(const CommandLineOptions& o, Run& run, LoadedInput& in) {
    const bool vector_options = has_vector_options(o);
    if (input_is_dialogue_raw(o)) {
        if (o.background || o.scale || o.band != 1) {
            throw UsageError(o.input + " is read with its descriptor, as the dialogue reads it: -b, --background "
                             "and --scale are for rasters that GDAL reads");
        }
        if (o.margin != 0) throw UsageError(o.input + " is a raster: --margin is for vector contours");
        load_raw_input(o, run, in);
        return;
    }
    std::string why;
    const SourceKind kind = source_kind(o.input, why);
    if (kind == SourceKind::unreadable) throw Refusal(why);
    const bool as_vector = kind == SourceKind::vector || (kind == SourceKind::both && vector_options);
    if (as_vector) {
        if (o.attribute.empty() || !o.cell_size) {
            throw UsageError(o.input + " holds vector contours: give the altitude field with -a FIELD and the cell "
                             "size with -tr SIZE");
        }
        VectorBurnOptions v;
        v.attribute = o.attribute;
        v.layer = o.layer;
        v.cell = *o.cell_size;
        v.extent = o.extent;
        v.margin = o.margin;
        v.scale = o.scale;
        // The refined surface comes from the lines themselves: the burnt
        // lines' faults do not reach it.
        v.check_lines = !(o.refined && !o.burn_only);
        v.check_size = memory_check(o, true);
        in.grid = burn_vector_contours(o.input, v, [](const std::string& m) { warn(m); });
        if (o.refined && !o.burn_only) in.lines = read_contour_lines(o.input, v, in.grid.placement);
    } else {
        if (vector_options) {
            throw UsageError(o.input + " is a raster: -a, -tr, -te and -l are for vector contours");
        }
        if (o.margin != 0) throw UsageError(o.input + " is a raster: --margin is for vector contours");
        RasterReadOptions r;
        r.band = o.band;
        r.background = o.background;
        // The dialogue's raw input, described by an ESRI header only.
        if (!r.background && ends_with(o.input, ".raw")) r.background = empty_value;
        r.scale = o.scale;
        r.threads = omp_get_max_threads();  // as command_line_threads set it
        r.check_size = memory_check(o, false);
        in.grid = read_contour_raster(o.input, r);
    }
    run.nb_lig = in.grid.lines;
    run.nb_col = in.grid.columns;
    // A geotransform that places no pixel (a NaN, an infinity, cells of no
    // size) is ignored with a warning, as the dialogue ignores such a header.
    const auto& t = in.grid.placement.transform;
    if (in.grid.placement.has_transform &&
        (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); }) || t[1] == 0 || t[5] == 0)) {
        char text[160];
        std::snprintf(text, sizeof text, "%g %g %g %g %g %g", t[0], t[1], t[2], t[3], t[4], t[5]);
        warn(o.input + ": the geotransform (" + text + ") does not place the pixels: ignored, the outputs get "
             "the default georeference");
        in.grid.placement.has_transform = false;
        in.grid.cell = 0;
    }
    in.cell = in.grid.cell > 0 && std::isfinite(in.grid.cell) ? in.grid.cell : 1;
    // The descriptors hold whole pixel sizes: the nearest, halves to even,
    // as the import helper rounds them.
    run.taille_pix = static_cast<int>(std::max(1.0, std::min(2147483647.0, std::nearbyint(in.cell))));
    in.placement = in.grid.placement;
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

std::string levels_text(const RunLevels& l) {
    std::string t;
    auto add = [&t](bool derived, const char* name, int v) {
        if (!derived) return;
        t += std::string(t.empty() ? "" : " ") + name + " " + std::to_string(v);
    };
    add(l.derived_lowest, "--lowest", l.lowest);
    add(l.derived_highest, "--highest", l.highest);
    add(l.derived_interval, "--interval", l.interval);
    return t;
}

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
    const RunLevels levels = derive_levels(present, o.lowest, o.highest, o.interval, o.input);
    set_run_levels(run, levels, o.smoothing);
    return levels;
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
                            OutputSet& outputs, ProgressLine& progress, int threads, RefinedSurface& surface) {
    RunDescription d;
    d.threads = o.threads > 0 ? threads : 0;  // --threads, within the processors
    d.maille = o.smoothing;
    d.refined_surface = &surface;  // empty unless --refined
    d.contour_lines = input.lines.empty() ? nullptr : &input.lines;
    d.read_input = [&input](Run& r) { read_loaded_input(input, r); };
    // The levels held against the contours present: the warnings only (the
    // levels line of the dialogue speaks of its answers).
    d.check_levels = [](const Run& r) {
        for (const auto& w : check_answers(contour_levels(r), r).warnings) warn(w);
    };
    d.keep_source_map = [&input, &planned, &outputs, threads](Run& r, SourceCensus& census) {
        count_source_codes(r, census);
        if (planned.source_map != nullptr) {
            write_through_gdal(outputs, *planned.source_map, [&](const std::string& temp) {
                write_codes_geotiff(temp, r.itab3, r.nb_lig, r.nb_col, input.placement, threads);
            });
        }
    };
    d.progress = [&progress](double f) { progress.to(std::min(f, 0.999)); };
    d.write_results = [&o, &input, &planned, &outputs, &progress, threads, &surface](Run& r) {
        if (o.format == OutputFormat::raw) {
            find_range(r);
            write_results(r, outputs, [&r](int first, int count, unsigned char* one, unsigned char* two) {
                encode_lines(r, first, count, one, two);
            });
            write_raw_headers(r, outputs, planned.raw_base, input.placement);
        } else {
            GeoTiffOptions g;
            g.float32 = o.float32.value_or(o.scale.has_value() && *o.scale != 1);
            g.scale = o.scale.value_or(1);
            g.creation = o.creation_options;
            g.threads = threads;
            // --refined -ot Float32: the surface with its fractions, of which
            // itab1 is the rounded form.
            if (g.float32 && !surface.z.empty()) g.surface = surface.z.data();
            write_through_gdal(outputs, *planned.dem, [&](const std::string& temp) {
                write_dem_geotiff(temp, r.itab1, r.nb_lig, r.nb_col, input.placement, g, progress.rest());
            });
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
            try {
                if (o.burn_only && input_is_dialogue_raw(o)) {
                    throw UsageError(o.input + " is already the dialogue's input: --burn-only is for rasters GDAL "
                                     "reads and vector contours");
                }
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
                load_input(o, run, input);
            } catch (const UsageError& e) {
                usage_problem = e.what();
                return;
            }
            if (o.burn_only) {
                write_contour_files(o, run, input, outputs);
                return;
            }
            allocate_grids(run, o.input);
            read_loaded_input(input, run);
            clock.lap("input");
            const ContourLevels present = contour_levels(run);
            const RunLevels levels = set_levels(o, run, present);
            // Every output exists, under its temporary name, before the
            // phases start: one that cannot be created stops the run here.
            const PlannedOutputs planned = create_outputs(o, run, outputs);

            // Nothing is said before every refusal has had its chance.
            const std::string derived = levels_text(levels);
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
            run_phases(run, describe_run(o, input, planned, outputs, progress, threads, surface), census);
            progress.to(1);
        } catch (...) {
            progress.break_line();  // the failure's line starts a line of its own
            throw;
        }
        if (!quiet()) print_source_summary(run, census);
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
