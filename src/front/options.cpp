// The command line's options, declared once: CLI11 builds the checks, the
// usage errors and --help from these declarations.  Every value that cannot
// be used is a usage error (exit status 2): one line naming the option and
// the value, then the usage line.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>

#include "command_line.h"
#include "gdal_raster.h"
#include "messages.h"

#ifndef TALVERON_VERSION
// A build that defines no TALVERON_VERSION still compiles, and --version then prints "talveron
// unknown" before GDAL's version.
#define TALVERON_VERSION "unknown"
#endif

// Printed at the end of each usage error line, so it stays a single line and sends the reader to
// --help for the options.
const char* const command_line_usage = "talveron [options] INPUT OUTPUT (talveron --help lists the options)";

// Only prints. The exit status 2 comes from the caller, which has to return it after this call.
void usage_error(const std::string& reason) {
    std::fprintf(stderr, "talveron: %s; usage: %s\n", one_line(reason).c_str(), command_line_usage);
}

namespace {

// GDAL's utilities spell their multi-letter options with one dash (-tr,
// -te, -ot, -of, -co ...); CLI11 gives one dash to one-letter names only.
// These are declared as --tr ... and the one-dash spelling is read as the
// other.
constexpr std::string_view gdal_spellings[] = {"-tr",    "-te",       "-ts",    "-tap", "-ot", "-of",  "-co",
                                               "-a_srs", "-a_nodata", "-where", "-sql", "-3d", "-mask"};

// The whole text is a number (strtod's syntax); nan and inf included.
bool parses_as_number(const std::string& s, double& v) {
    // strtod on an empty text consumes nothing and leaves end at the start, which the test below
    // would take for a complete number.
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "10m" leaves end before the "m" and is
    // refused. A text too large for a double gives an infinity and still passes here, so callers
    // that need a finite value test it with isfinite themselves.
    return end == s.c_str() + s.size();
}

// Works on a copy of the arguments, since it both rewrites words and inserts one. It runs before
// CLI11 sees anything, and the later steps rely on it: non_finite_extent_value looks for "--te"
// only.
std::vector<std::string> with_gdal_spellings(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Word 0 is the program's name and is left alone.
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k] == "--") break;  // what follows is positional
        for (std::string_view s : gdal_spellings) {
            if (args[k] == s) args[k] = "-" + args[k];
        }
        // -tr XRES YRES, as gdal_rasterize takes it, or -tr SIZE for square
        // cells: a second value is one only when it is a number, so that
        // `-tr 10 contours.gpkg dem.tif` keeps its meaning.
        double v = 0;
        // The test comes after the respelling, so -tr and --tr are treated alike. For `-tr 10 20
        // in out`, k is 1 and args[3] is "20": the words become `--tr 10 --tr-height 20 in out`. A
        // negative second value is also a number, so it reaches --tr-height and is refused there
        // by positive_number.
        if (args[k] == "--tr" && k + 2 < args.size() && parses_as_number(args[k + 2], v)) {
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(k) + 2, "--tr-height");
            // The insertion moved YRES to k + 3. Stepping there, with the loop's own increment,
            // resumes at the word after it.
            k += 3;
        }
    }
    return args;
}

// The first value after -te that is not a finite number ("-inf" would be
// taken for an option), or "".
std::string non_finite_extent_value(const std::vector<std::string>& args) {
    // Expects the words as with_gdal_spellings returns them. Like that function, it stops at "--",
    // after which "--te" would be a positional name.
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k] == "--") break;
        if (args[k] != "--te") continue;
        // Looks at no more than the four values the option takes, and at fewer when the arguments
        // end early. A word that is no number at all is passed over and left to CLI11's own
        // checks.
        for (std::size_t n = k + 1; n < args.size() && n <= k + 4; ++n) {
            double v = 0;
            if (parses_as_number(args[n], v) && !std::isfinite(v)) return args[n];
        }
    }
    return "";
}

// Given to CLI11 as a function, not as a finished text, so GDAL is asked for its version only when
// --version is met. That call can end in a Refusal, which parse_arguments catches.
std::string version_text() {
    return std::string("talveron ") + TALVERON_VERSION + " (GDAL " + gdal_version_text() + ")";
}

// Fifteen significant digits give back a decimal as it was typed in ordinary cases: 0.1 shows as
// 0.1, and 9999999 without an exponent or trailing zeros.
std::string shown(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Checks of a value as typed; CLI11 writes "--option: " before the reason.
CLI::Validator finite_number(const char* what = "a number") {
    // A CLI11 validator returns an empty string to accept the value and the reason to refuse it.
    // `what` is captured as a bare pointer, so it must outlive the validator, as a string literal
    // does.
    return CLI::Validator(
        [what](std::string& s) {
            double v = 0;
            if (!parses_as_number(s, v)) return s + " is not " + what;
            if (!std::isfinite(v)) return s + " is not a finite number";
            return std::string();
        },
        "");
}

// A positive, finite number ("nan" and "inf" parse as numbers, and no
// comparison with nan is true).
CLI::Validator positive_number() {
    return CLI::Validator(
        [](std::string& s) {
            double v = 0;
            if (!parses_as_number(s, v)) return s + " is not a number";
            // Written as !(v > 0) so that zero and negative values are both refused along with
            // anything that does not compare.
            if (!std::isfinite(v) || !(v > 0)) return "Value " + s + " is not a positive finite number";
            return std::string();
        },
        "");
}

CLI::Validator whole_at_least(long long least) {
    return CLI::Validator(
        [least](std::string& s) {
            double v = 0;
            // nan is refused here, since it differs from its own trunc. An infinity equals its
            // trunc and goes on to the range tests below, where one of them refuses it.
            if (!parses_as_number(s, v) || std::trunc(v) != v) return s + " is not a whole number";
            if (v < static_cast<double>(least)) return s + " is refused: give " + std::to_string(least) + " or more";
            // The largest 32-bit int: the values checked here end in int variables such as the two
            // of --ts.
            if (v > 2147483647.0) return s + " is refused: give at most 2147483647";
            return std::string();
        },
        "");
}

// A level in the user's units, held as the run holds it: times the scale,
// which must make it a whole number within the altitudes a grid can hold.
std::optional<int> scaled_level(const char* name, const std::optional<double>& given, double scale, bool is_interval) {
    // A level that was not given stays empty, which is how the run knows to derive it from the
    // contours.
    if (!given) return std::nullopt;
    const double v = *given * scale;
    const double whole = std::nearbyint(v);
    const std::string asked = std::string(name) + " " + shown(*given);
    // The tolerance absorbs the rounding of the product: 0.29 at scale 100 gives
    // 28.999999999999996 and is accepted as 29. It grows with the value above 1, as the rounding
    // error does. 12.5 at scale 1 is 0.5 away from a whole number and is refused.
    if (std::fabs(v - whole) > 1e-9 * std::max(1.0, std::fabs(v))) {
        if (scale == 1) {
            throw Refusal(asked +
                          " is not a whole number: give --scale 10 (or 100 ...) to keep the decimals of the "
                          "levels and altitudes");
        }
        throw Refusal(asked + " times the scale " + shown(scale) + " is not a whole number: give a larger --scale");
    }
    // Altitudes stop one short of 10000000, the mark of an empty pixel, so that no level can be
    // mistaken for it. An interval is a difference and is never stored as a pixel, so only the
    // range of int bounds it.
    const double limit = is_interval ? 2147483647.0 : 9999999.0;
    // A product that overflowed to infinity is caught here: infinity minus infinity is nan, so the
    // whole-number test above lets it through.
    if (std::fabs(whole) > limit) {
        throw Refusal(asked + (scale == 1 ? "" : " times the scale " + shown(scale)) + " is outside -" + shown(limit) +
                      " .. " + shown(limit) + (is_interval ? "" : " (10000000 marks the empty pixels)"));
    }
    // The cast starts from the rounded value, not from v, since truncating 28.999999999999996
    // would give 28. The limit above keeps it within int.
    return static_cast<int>(whole);
}

// A size of memory as typed: a whole number of bytes, or a number with K,
// M, G or T (powers of 1024, a B or iB after them allowed): 2G, 1500M,
// 1.5GiB.  At least 1M.
unsigned long long memory_size(const char* option, const std::string& text) {
    // The start shared by the refusals below: the option and the text as typed.
    const std::string refused = std::string(option) + " " + text;
    std::size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    double v = 0;
    // Only digits and points were scanned, so a sign leaves end at 0 and is refused, and "1.2.3"
    // fails as a number. An exponent is not read either: "1e9" becomes 1 with the unit "e9", which
    // is refused below.
    if (end == 0 || !parses_as_number(text.substr(0, end), v) || !std::isfinite(v)) {
        throw Refusal(refused + " is not a size: give bytes, or a number with K, M, G or T (2G, 1500M)");
    }
    std::string unit = CLI::detail::to_lower(text.substr(end));
    // "GiB" and "GB" both shorten to "g". A lone "b" has size 1, is not shortened, and counts as
    // bytes.
    if (unit.size() > 1 && (unit.substr(1) == "b" || unit.substr(1) == "ib")) unit = unit.substr(0, 1);
    double factor = 0;
    if (unit.empty() || unit == "b") factor = 1;
    else if (unit == "k") factor = 1024.0;
    else if (unit == "m") factor = 1024.0 * 1024;
    else if (unit == "g") factor = 1024.0 * 1024 * 1024;
    else if (unit == "t") factor = 1024.0 * 1024 * 1024 * 1024;
    // No unit has the factor 0, so 0 still standing here means that the unit was not recognised.
    if (factor == 0) {
        throw Refusal(refused + " is not a size: give bytes, or a number with K, M, G or T (2G, 1500M)");
    }
    // 1.5GiB gives 1.5 times 1073741824, that is 1610612736 bytes. A fraction of a byte is
    // dropped.
    const double bytes = std::floor(v * factor);
    if (bytes < 1024.0 * 1024) throw Refusal(refused + " is refused: give at least 1M");
    // The bound lies below the largest unsigned 64-bit value, about 1.8e19, so the conversion that
    // follows is defined.
    if (bytes > 9.0e18) throw Refusal(refused + " is more than any machine holds");
    return static_cast<unsigned long long>(bytes);
}

// The values that options hold as typed until the parse is over, and the
// options whose presence is asked after it.
struct TypedValues {
    // Empty, or exactly two values, width then height, as --ts expects.
    std::vector<int> size;
    std::vector<double> extent;
    // Keys and values in turn, flattened over the repetitions: `--config A 1 --config B 2` gives
    // A, 1, B, 2.
    std::vector<std::string> config;
    // In the user's units. They cannot be scaled while parsing, because --scale may come after
    // them on the command line.
    std::optional<double> lowest, highest, interval;
    std::string format, type;
    bool progress_flag = false;
    // Kept for its count: the flag alone is false both after --no-progress and when nothing was
    // typed, and only the second leaves the choice to the default.
    CLI::Option* progress = nullptr;
    std::string max_memory;
    CLI::Option* max_memory_option = nullptr;
};

// The declarations, group by group, in the order --help lists them.
void add_files(CLI::App& app, CommandLineOptions& o) {
    app.add_option("INPUT", o.input,
                   "Contours: a raster GDAL reads (GeoTIFF ...; NAME_c4.raw with its .txt or .hdr), or vector "
                   "lines in any format GDAL reads (GeoPackage, Shapefile, GeoJSON, DXF ...) with -a and -tr")
        ->required();
    app.add_option("OUTPUT", o.output,
                   "The DEM, in the format -of names or its extension names (a GeoTIFF by default), or with "
                   "-of raw the base name of the six raw files")
        ->required();
}

void add_vector_options(CLI::App& app, CommandLineOptions& o, TypedValues& v) {
    const std::string group = "Vector contours (the grid options as gdal_rasterize reads them)";
    app.add_option("-a", o.attribute, "The altitude field")->type_name("FIELD")->group(group);
    app.add_flag("--3d", o.altitude_from_z, "The altitudes are the lines' Z instead of a field (also -3d)")
        ->group(group);
    // Set through a function so that the optional stays empty when the option is absent, which
    // check_combinations tests. The other options declared this way do it for the same reason.
    app.add_option_function<double>(
           "--tr", [&o](const double& x) { o.cell_size = x; },
           "Cell size in the layer's units: SIZE for square cells, or XRES YRES (also -tr)")
        ->type_name("SIZE")
        ->check(positive_number())
        ->group(group);
    // The empty group keeps this option out of --help. It is there for with_gdal_spellings, which
    // inserts it before the second value of -tr.
    app.add_option_function<double>("--tr-height", [&o](const double& x) { o.cell_height = x; })
        ->check(positive_number())
        ->group("");
    // A vector option would otherwise go on taking words, so allow_extra_args(false) leaves the
    // INPUT and OUTPUT typed after the two sizes to the positional arguments. The same holds for
    // the other options below that set it.
    app.add_option("--ts", v.size, "Grid size in cells instead of -tr (also -ts)")
        ->expected(2)
        ->type_name("WIDTH HEIGHT")
        ->allow_extra_args(false)
        ->check(whole_at_least(1))
        ->group(group);
    app.add_option("--te", v.extent,
                   "Area to burn, as given; default: the layer's extent, widened to multiples of the cell size "
                   "(also -te)")
        ->expected(4)
        ->type_name("XMIN YMIN XMAX YMAX")
        ->allow_extra_args(false)
        ->check(finite_number())
        ->group(group);
    app.add_flag("--tap", o.target_aligned,
                 "The extent, given or the layer's, widened to multiples of the cell size (also -tap)")
        ->group(group);
    app.add_option("-l", o.layer, "The layer, when the source has several")->type_name("LAYER")->group(group);
    app.add_option("--where", o.where, "Only the lines this attribute filter selects (also -where)")
        ->type_name("EXPRESSION")
        ->group(group);
    app.add_option("--sql", o.sql, "The lines this SQL statement selects, instead of a layer (also -sql)")
        ->type_name("STATEMENT")
        ->group(group);
    app.add_flag("--polygon-outlines", o.polygon_outlines,
                 "Polygons burnt as their outlines off the layer's frame, in increasing altitude, so that an outline "
                 "two areas share takes the upper one's: the areas of gdal_contour -p, with -a their -amin field, "
                 "give back their contours (polygons are refused otherwise)")
        ->group(group);
    app.add_option("--margin", o.margin, "Empty cells around the lines' extent (default 0)")
        ->type_name("N")
        ->check(whole_at_least(0))
        ->group(group);
    // TakeAll keeps the pairs of every repetition, where two values alone would be expected.
    // take_typed_values puts them back in pairs.
    app.add_option("--config", v.config, "A GDAL configuration option for the run, repeatable")
        ->expected(2)
        ->type_name("KEY VALUE")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(group);

}

void add_raster_options(CLI::App& app, CommandLineOptions& o) {
    const std::string group = "Raster contours";
    app.add_option("-b", o.band, "The band (default 1)")->type_name("BAND")->check(whole_at_least(1))->group(group);
    app.add_option_function<double>(
           "--background", [&o](const double& x) { o.background = x; },
           "Value of the pixels without contour (default: the band's nodata)")
        ->type_name("V")
        ->check(finite_number())
        ->group(group);

}

// The three levels go into TypedValues and not into the options, where parse_command_line puts
// them once the scale is known. The scale itself goes straight into the options.
void add_level_options(CLI::App& app, CommandLineOptions& o, TypedValues& v) {
    const std::string group = "Levels (each one left out is derived from the contour values present)";
    app.add_option_function<double>(
           "--lowest", [&v](const double& x) { v.lowest = x; }, "Lowest contour altitude")
        ->type_name("ALTITUDE")
        ->check(finite_number())
        ->group(group);
    app.add_option_function<double>(
           "--highest", [&v](const double& x) { v.highest = x; }, "Highest contour altitude")
        ->type_name("ALTITUDE")
        ->check(finite_number())
        ->group(group);
    app.add_option_function<double>(
           "--interval", [&v](const double& x) { v.interval = x; }, "Contour interval")
        ->type_name("ALTITUDE")
        ->check(finite_number())
        ->group(group);
    app.add_option_function<double>(
           "--scale", [&o](const double& x) { o.scale = x; },
           "Multiply the altitudes by S before rounding them to whole "
           "numbers (10 keeps tenths); the DEM is divided back")
        ->type_name("S")
        ->check(positive_number())
        ->group(group);
    // No check is attached here: the range 1 to 33 is tested in check_combinations, with a reason
    // for each end.
    app.add_option("--smoothing", o.smoothing, "Smoothing size: 1 for none (default), 3 or 5 usual, up to 33")
        ->type_name("N")
        ->group(group);

}

void add_surface_options(CLI::App& app, CommandLineOptions& o) {
    const std::string group = "Surface";
    // The option is kept so that --smooth-contours can be made to need it: without --refined,
    // CLI11 ends the parse with an error.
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
    app.add_option("--mask", o.mask,
                   "Cells outside the map stay empty: a raster whose non-zero cells are the map, or a polygon "
                   "layer (also -mask)")
        ->type_name("FILE")
        ->group(group);
    app.add_flag("--hull", o.hull, "Cells outside the contours' convex hull stay empty")->group(group);

}

void add_output_options(CLI::App& app, CommandLineOptions& o, TypedValues& v) {
    const std::string group = "Output";
    app.add_option("--of", v.format,
                   "A GDAL raster driver that can write (GTiff, COG, AAIGrid, netCDF ...; default: the one "
                   "OUTPUT's extension names, else GTiff), or raw: the six files NAME_m1/_m2/_m4.raw/.txt (also "
                   "-of)")
        ->type_name("FORMAT")
        ->group(group);
    app.add_option("--ot", v.type,
                   "Int16, UInt16, Int32 (default), Float32 (default with --scale; with --refined the fractions "
                   "kept) or Float64; refused when the DEM does not fit (also -ot)")
        ->type_name("TYPE")
        ->check(CLI::IsMember({"Int16", "UInt16", "Int32", "Float32", "Float64"}, CLI::ignore_case))
        ->group(group);
    app.add_option("--co", o.creation_options,
                   "Creation option of the format, repeatable (also -co); for GTiff over the defaults TILED=YES "
                   "COMPRESS=DEFLATE PREDICTOR=2 (3 for Float32 and Float64) BIGTIFF=IF_SAFER NUM_THREADS=<threads>")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->check(
            [](const std::string& kv) {
                // The first '=' must have a key before it: "=YES" is refused, while "KEY=" with an
                // empty value passes.
                const auto eq = kv.find('=');
                return eq == std::string::npos || eq == 0 ? std::string("a creation option is KEY=VALUE")
                                                          : std::string();
            },
            "KEY=VALUE")
        ->group(group);
    app.add_option("--a_srs", o.assigned_srs,
                   "The outputs' coordinate system instead of the input's: EPSG:n, WKT, PROJ, a file (also -a_srs)")
        ->type_name("SRS")
        ->group(group);
    app.add_option_function<double>(
           "--a_nodata", [&o](const double& x) { o.assigned_nodata = x; },
           "The DEM's value for empty cells (default 10000000; -32768 for Int16, 65535 for UInt16) (also "
           "-a_nodata)")
        ->type_name("V")
        ->check(finite_number())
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

}

void add_run_options(CLI::App& app, CommandLineOptions& o, TypedValues& v) {
    const std::string group = "Run";
    // Kept so that --verbose can exclude it; giving both is a usage error.
    CLI::Option* quiet = app.add_flag("-q,--quiet", o.quiet, "Nothing on stderr but errors")->group(group);
    app.add_flag("-v,--verbose", o.verbose, "The whole summary of where the altitudes came from")
        ->excludes(quiet)
        ->group(group);
    // The "!" makes --no-progress the negative of the same flag, so both spellings share one count
    // and one value.
    v.progress = app.add_flag("--progress,!--no-progress", v.progress_flag,
                              "Progress on stderr, 0...10...20... (default: when stderr is a terminal)")
                     ->group(group);
    app.add_flag("--allow-network", o.allow_network,
                 "Let GDAL open network paths and connections (/vsicurl/, http://, /vsis3/, PG:, WFS: ...); "
                 "without it they are refused and GDAL opens no connection")
        ->group(group);
    app.add_option("--threads", o.threads, "Threads (default: OpenMP's, OMP_NUM_THREADS)")
        ->type_name("N")
        ->check(whole_at_least(1))
        ->group(group);

}

void add_tiled_options(CLI::App& app, CommandLineOptions& o, TypedValues& v) {
    const std::string group = "Tiled run";
    // The size stays as text during the parse. take_typed_values hands it to memory_size, whose
    // Refusal becomes a usage error.
    v.max_memory_option = app.add_option("--max-memory", v.max_memory,
                   "The memory the run may take (2G, 1500M ...): a grid that does not fit is run in strips "
                   "through a scratch folder instead, with the same result")
        ->type_name("SIZE")
        ->group(group);
    app.add_option("--scratch", o.scratch,
                   "Where a tiled run keeps its strips: a private folder made in DIR (default: beside OUTPUT), "
                   "removed at the end")
        ->type_name("DIR")
        ->group(group);
    app.add_option("--dask", o.dask,
                   "Run the tiled run's stages on the Dask cluster of this scheduler (its workers must reach the "
                   "scratch folder)")
        ->type_name("ADDRESS")
        ->group(group);

}

// The arguments parsed: -1 when the run goes on, else the exit status
// (after --help, --version or a usage error).
int parse_arguments(CLI::App& app, int argc, const char* const* argv) {
    const std::vector<std::string> args = with_gdal_spellings(argc, argv);
    if (const std::string bad = non_finite_extent_value(args); !bad.empty()) {
        usage_error("-te: " + bad + " is not a finite number");
        return 2;
    }
    // The pointers lead into the strings of args, which must neither change nor go away until the
    // parse has returned.
    std::vector<const char*> pointers;
    for (const auto& a : args) pointers.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        // Help and version are answers and go to stdout with status 0. CLI11 derives both
        // exceptions from ParseError, so their handlers must come before it, or --help would be
        // reported as a usage error.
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
        // Status 1 and no usage line, since the command line itself was well formed.
        return 1;
    }

    return -1;
}

// The values as typed moved into the options.  A Refusal for a value that
// cannot be used.
void take_typed_values(CommandLineOptions& o, const TypedValues& v) {
    // The parse has already ensured the number of values, so an option left out is the only other
    // case, and its optional stays empty.
    if (v.size.size() == 2) o.grid_size = std::array<int, 2>{v.size[0], v.size[1]};
    if (!v.extent.empty()) o.extent = std::array<double, 4>{v.extent[0], v.extent[1], v.extent[2], v.extent[3]};
    // Without either spelling typed, o.progress is left as it was, for the default to decide.
    if (v.progress->count() > 0) o.progress = v.progress_flag;
    for (std::size_t k = 0; k + 1 < v.config.size(); k += 2) o.config.emplace_back(v.config[k], v.config[k + 1]);
    // "raw" is this program's own word, in any case of letters, and is kept from reaching GDAL as
    // a driver name. Without -of, the driver is set to an empty string.
    if (CLI::detail::to_lower(v.format) == "raw") {
        o.format = OutputFormat::raw;
    } else {
        o.driver = v.format;
    }
    if (!v.type.empty()) {
        const std::string t = CLI::detail::to_lower(v.type);
        // Stores the spelling of the list whatever the case typed, "float32" becoming "Float32",
        // so that exact comparisons such as the next ones work.
        for (const char* name : {"Int16", "UInt16", "Int32", "Float32", "Float64"}) {
            if (CLI::detail::to_lower(name) == t) o.data_type = name;
        }
        // For the other three types float32 keeps the value it had, and data_type alone carries
        // the choice.
        if (o.data_type == "Int32" || o.data_type == "Float32") o.float32 = o.data_type == "Float32";
        // Depends on the format having been taken above. Any -ot is refused with raw, even one
        // naming a type that a raw file has.
        if (o.format == OutputFormat::raw)
            throw Refusal("-ot is for GDAL's formats: the raw files have their types");
    }
    // Asked by count and not by an empty text, so that an empty size typed on purpose is refused
    // by memory_size instead of being ignored.
    if (v.max_memory_option->count() > 0) o.max_memory = memory_size("--max-memory", v.max_memory);
}

// The options that cannot go together, or not with that value.
void check_combinations(const CommandLineOptions& o) {
    // Reads only the options, never the typed values, so take_typed_values must have filled the
    // grid size and the extent first. The first conflict found is the one reported.
    if (o.smoothing < 1) {
        throw Refusal("--smoothing " + std::to_string(o.smoothing) +
                      " is refused: give 1 for no smoothing, or a size from 2 to 33");
    }
    if (o.smoothing > 33) {
        throw Refusal("--smoothing " + std::to_string(o.smoothing) +
                      " is refused: sizes above 33 are not supported (their binomial coefficients overflow)");
    }
    // Happens only when --tr-height was typed by hand, since with_gdal_spellings inserts it only
    // after a --tr.
    if (o.cell_height && !o.cell_size) throw Refusal("--tr-height needs -tr");
    if (o.grid_size && o.cell_size) throw Refusal("-tr and -ts are exclusive: give the cell size or the grid size");
    if (o.target_aligned && !o.cell_size) throw Refusal("-tap needs -tr: the extent is aligned on the cell size");
    if (!o.sql.empty() && (!o.layer.empty() || !o.where.empty())) {
        throw Refusal("-sql selects the lines itself: -l and -where are for a layer");
    }
    if (o.refined && o.polygon_outlines) {
        throw Refusal("--refined makes its surface from the lines themselves: --polygon-outlines is for the "
                      "standard surface");
    }
    if (o.altitude_from_z && !o.attribute.empty()) {
        throw Refusal("-3d takes the altitudes from the lines' Z: -a is for an attribute");
    }
    // Both comparisons are strict: `-te 0 0 100 0` has no height and is refused, as are corners
    // given in the wrong order.
    if (o.extent && !((*o.extent)[0] < (*o.extent)[2] && (*o.extent)[1] < (*o.extent)[3])) {
        throw Refusal("-te XMIN YMIN XMAX YMAX needs XMIN < XMAX and YMIN < YMAX");
    }
}

}  // namespace

// Returns -1 when the run goes on with `o` filled, else the exit status to end with: 0 after
// --help or --version, 1 when the version could not be had, 2 for a usage error. On a status other
// than -1, `o` may be partly filled and is not to be used.
int parse_command_line(int argc, const char* const* argv, CommandLineOptions& o) {
    CLI::App app(
        "A digital elevation model from contour lines: every empty pixel of INPUT gets an altitude "
        "interpolated between the two contours around it; OUTPUT is the DEM.",
        "talveron");
    app.set_version_flag("--version", std::function<std::string()>(version_text), "Print the version and exit");
    app.get_formatter()->column_width(34);
    app.footer("Without any argument, talveron asks its questions on the console instead (the dialogue).");

    // The declarations bind options to `v` and `o` by reference, so both must stay in place until
    // the parse is over.
    TypedValues v;
    add_files(app, o);
    add_vector_options(app, o, v);
    add_raster_options(app, o);
    add_level_options(app, o, v);
    add_surface_options(app, o);
    add_output_options(app, o, v);
    add_run_options(app, o, v);
    add_tiled_options(app, o, v);
    // A status of 0 or more ends the run here, before any typed value is looked at.
    if (const int status = parse_arguments(app, argc, argv); status >= 0) return status;

    try {
        // The order matters: the typed values are moved first, because the combinations are
        // checked on the options.
        take_typed_values(o, v);
        check_combinations(o);
        // Without --scale the factor is 1, and scaled_level then accepts whole numbers only. With
        // --scale 10, a --lowest of 12.5 is held as 125.
        const double scale = o.scale.value_or(1);
        o.lowest = scaled_level("--lowest", v.lowest, scale, false);
        o.highest = scaled_level("--highest", v.highest, scale, false);
        o.interval = scaled_level("--interval", v.interval, scale, true);
    } catch (const Refusal& r) {
        // The refusals of the three steps above are all faults of the command line, so they end as
        // usage errors with status 2, like those CLI11 finds.
        usage_error(r.what());
        return 2;
    }
    return -1;
}
