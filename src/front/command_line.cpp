#include "command_line.h"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include "array_run.h"
#include "burn_only.h"
#include "command_line_files.h"
#include "command_line_input.h"
#include "dem_formats.h"
#include "dem_output.h"
#include "driver.h"
#include "encodings.h"
#include "footprint.h"
#include "gis_files.h"
#include "levels.h"
#include "map_mask.h"
#include "messages.h"
#include "name_tails.h"
#include "network_paths.h"
#include "output_set.h"
#include "progress_line.h"
#include "raw_outputs.h"
#include "refined.h"
#include "result_files.h"
#include "run.h"
#include "smoothing.h"
#include "source_map_file.h"
#include "sourcemap.h"
#include "thread_limits.h"
#include "tiled_command_line.h"
#include "usage_after_parse.h"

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

// The band table from the levels given or derived, and the smoothing size,
// or a Refusal.
RunLevels set_levels(const CommandLineOptions& o, Run& run, const ContourLevels& present) {
    const RunLevels levels = derive_levels(present, o.lowest, o.highest, o.interval, o.input, o.scale.value_or(1));
    set_run_levels(run, levels, o.smoothing);
    return levels;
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
    // The pointers stay null for outputs that were not asked for, and dem also with -of raw. They
    // refer to files held by the OutputSet, which must outlive this structure.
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

// -a_srs: the outputs' coordinate system, as GDAL reads it; one it cannot
// read is a usage error.
std::string assigned_wkt(const CommandLineOptions& o) {
    try {
        return srs_wkt(o.assigned_srs);
    } catch (const Refusal& e) {
        throw UsageError(e.what());
    }
}

// What is checked before anything is read or written: --burn-only of the
// dialogue's own input, GDAL's configuration, the network, every path.
void check_before_any_work(const CommandLineOptions& o) {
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
}

// What the tiled run takes from this one: the input read, placed and the
// outputs created and written as here.
TiledRunParts tiled_run_parts(const CommandLineOptions& o, const DemPlan& dem, int threads, ProgressLine& progress) {
    TiledRunParts parts;
    parts.open_raw = [&o](Run& r, InputRaster& raw, GridPlacement& p, double& cell) {
        load_raw_input(o, r, raw, p, cell);
    };
    parts.place = [&o](const ContourGrid* g, Run& r, GridPlacement& p, double& cell) {
        if (g != nullptr) {
            ContourGrid header = *g;
            place_grid(o, r, header, p, cell);
        }
        if (!o.assigned_srs.empty()) p.wkt = assigned_wkt(o);
    };
    parts.create_outputs = [&o](const Run& r, OutputSet& out, TiledOutputs& files) {
        const PlannedOutputs planned = create_outputs(o, r, out);
        files.dem = planned.dem;
        files.source_map = planned.source_map;
        files.relief = planned.relief;
    };
    parts.after_levels = [&o] { warn_raw_scale(o); };
    parts.write_raw = [&o](Run& r, OutputSet& out, const std::function<const int*(int)>& lines,
                           const GridPlacement& p) {
        write_results_by_lines(r, out, lines);
        write_raw_headers(r, out, without(o.output, "_m4.raw"), p);
    };
    parts.write_dem = [&o, &dem, threads](OutputSet& out, OutputFile& file, const GridLines& grid, int lines,
                                          int columns, const GridPlacement& p,
                                          const std::function<void(double)>& done) {
        write_dem(o, dem, out, file, grid, lines, columns, p, threads, nullptr, done, true);
    };
    parts.write_contours = [&o](const Run& r, OutputSet& out, const GridLines& lines, const ContourLevels& present,
                                const GridPlacement& p, double cell) {
        write_contour_lines(o, r, lines, present, p, cell, out);
    };
    parts.progress = &progress;
    parts.threads = threads;
    return parts;
}

// The cells on the map: those of -mask, within the contours' hull with
// --hull; empty when every cell is.
std::vector<unsigned char> map_footprint(const CommandLineOptions& o, const LoadedInput& input, const Run& run) {
    std::vector<unsigned char> on_map;
    if (!o.mask.empty()) on_map = read_map_mask(o.mask, input.placement, run.nb_lig, run.nb_col);
    if (o.hull) {
        const std::vector<unsigned char> hull = contour_hull(run.itab, run.nb_lig, run.nb_col);
        if (on_map.empty()) on_map = hull;
        else for (std::size_t k = 0; k < on_map.size(); ++k) on_map[k] = on_map[k] && hull[k];
    }
    return on_map;
}

// The run in one piece, from the loaded input to the commit.
void run_one_piece(const CommandLineOptions& o, Run& run, const LoadedInput& input, OutputSet& outputs,
                   ProgressLine& progress, int threads, RefinedSurface& surface, const DemPlan& dem,
                   SourceCensus& census, PhaseClock& clock) {
    allocate_grids(run, o.input);
    read_loaded_input(input, run);
    clock.lap("input");
    const ContourLevels present = contour_levels(run);
    const RunLevels levels = set_levels(o, run, present);
    const std::vector<unsigned char> on_map = map_footprint(o, input, run);
    // Every output exists, under its temporary name, before the
    // phases start: one that cannot be created stops the run here.
    const PlannedOutputs planned = create_outputs(o, run, outputs);

    // Nothing is said before every refusal has had its chance.
    const std::string derived = levels_text(levels, o.scale.value_or(1));
    if (!derived.empty() && !quiet()) {
        complain("levels derived from the " + std::to_string(present.levels.size()) +
                 " contour values present: " + derived);
    }
    warn_raw_scale(o);
    progress.start();
    run_phases(run, describe_run(o, input, planned, outputs, progress, threads, surface, dem, on_map), census);
    progress.to(1);
}

// Where the altitudes came from; and, when the gap filling made much of
// the DEM, that nodata beyond the map's border was taken for empty pixels
// between contours.
void report_sources(const CommandLineOptions& o, const Run& run, const SourceCensus& census) {
    if (o.verbose) print_source_summary(run, census);
    else if (!quiet()) print_short_source_summary(run, census);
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
                check_before_any_work(o);
                dem = plan_dem(o);
                check_output_folders(o);
                // A grid that does not fit, or a tiled run asked: in strips.
                const TiledRunParts parts = tiled_run_parts(o, dem, threads, progress);
                const bool raw_input = input_is_dialogue_raw(o);
                if (raw_input) check_dialogue_raw_options(o);  // before a tiled run too
                if (const TilingChoice tiling = choose_tiling(o, raw_input, dem.driver); tiling.tiled) {
                    run_tiled(o, tiling, raw_input, parts, run, outputs, census);
                    if (o.burn_only) return;  // no run, no summary
                    tiled = true;
                }
                if (!tiled) load_input(o, run, input);
                if (!tiled && !o.assigned_srs.empty()) input.placement.wkt = assigned_wkt(o);
            } catch (const UsageError& e) {
                usage_problem = e.what();
                return;
            }
            if (!tiled) {
                if (o.burn_only) {
                    write_contour_files(o, run, input, outputs);
                    return;
                }
                run_one_piece(o, run, input, outputs, progress, threads, surface, dem, census, clock);
            }
        } catch (...) {
            progress.break_line();  // the failure's line starts a line of its own
            throw;
        }
        report_sources(o, run, census);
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
    // A result of 0 or more is already the exit status, for help, version or a usage error.
    if (parsed >= 0) return parsed;
    return run_command_line(options);
}
