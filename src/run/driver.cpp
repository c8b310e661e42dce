#include "driver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "averaging.h"
#include "dilation.h"
#include "interpolation.h"
#include "line_surface.h"
#include "messages.h"
#include "output_set.h"
#include "refined.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "thread_count.h"
#include "zones.h"

namespace {

// The share of a whole run that each phase takes, from the phase times of
// the benchmark's 4000 x 4000 raster (30 bands, smoothing 3) through the
// command line, GeoTIFF out, for the progress report only.
struct PhaseShare {
    const char* phase;
    double share;
};
constexpr PhaseShare phase_shares[] = {
    {"reading", 0.01},   {"labelling", 0.02}, {"interpolation", 0.25}, {"dilation", 0.13},
    {"averaging", 0.04}, {"smoothing", 0.10}, {"output", 0.44},
};

// Reports the progress of the run after each phase.
class RunProgress {
public:
    explicit RunProgress(const std::function<void(double)>& report) : report_(report) {}
    void after(const char* phase) {
        for (const PhaseShare& p : phase_shares) {
            if (std::string_view(p.phase) == phase) done_ += p.share;
        }
        if (report_) report_(std::min(done_, 1.0));
    }

private:
    const std::function<void(double)>& report_;
    double done_ = 0;
};

// The filled grid becomes the final one.  When the smoothing will overwrite
// every cell of it from the filled grid, the copy would be undone: it is not
// made.
void hand_over(const Run& run, const SmoothingGrids& grids, int maille) {
    if (smoothing_overwrites(maille, run.nb_lig, run.nb_col)) return;
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) std::copy(grids.filled[i], grids.filled[i] + run.nb_col, grids.final_grid[i]);
}

}  // namespace

// Each phase is handed the grids it works on, under their roles for it, as
// the owner table (phase_grids.h) lends them.
void run_phases(Run& run, const RunDescription& description, SourceCensus& census) {
    const RunThreads threads(static_cast<std::int64_t>(run.nb_lig) * run.nb_col, description.threads);
    if (std::getenv("TALVERON_TIMINGS") != nullptr) std::fprintf(stderr, "talveron: threads %d\n", threads.count());
    PhaseClock clock;
    RunProgress progress(description.progress);
    auto lap = [&](const char* phase) {
        clock.lap(phase);
        progress.after(phase);
    };
    say(run, "\n\n Lectura \n");
    description.read_input(run);
    lap("reading");
    if (description.check_levels) description.check_levels(run);
    label_band_zones(run, run.nbplage, lend<LabellingGrids>(run));
    lap("labelling");
    unmark_zones(run, lend<UnmarkingGrids>(run));  // the labelling marked its zones in the input: the raster again
    const SourceMarkingGrids marking = lend<SourceMarkingGrids>(run);
    mark_input_pixels(run, marking);
    lap("reading");
    // The refined steps (phases/refined) run only when run.refined asks for
    // one; otherwise these are the standard phases alone.
    const bool refined = run.refined.any();
    if (refined) prepare_refined_interpolation(run);
    interpolate_bands(run, lend<InterpolationGrids>(run));
    lap("interpolation");
    find_band_zones(run, lend<ZoneCensusGrids>(run), census);
    count_areas(run, lend<AreaCensusGrids>(run), census);
    mark_filled_pixels(run, marking, source_interpolated);

    dilation_phase(run, lend<DilationGrids>(run));
    mark_filled_pixels(run, marking, source_dilation);
    lap("dilation");
    residual_averaging(run, lend<AveragingGrids>(run));
    mark_filled_pixels(run, marking, source_averaging);
    lap("averaging");
    RefinedSurface own_surface;
    RefinedSurface& surface = description.refined_surface != nullptr ? *description.refined_surface : own_surface;
    if (refined) {
        if (description.contour_lines != nullptr && !description.contour_lines->empty()) {
            refine_surface_from_lines(run, lend<LineSurfaceGrids>(run), *description.contour_lines, surface);
        } else {
            refine_surface(run, lend<RefinedGrids>(run), surface);
        }
        clock.lap("refined");
    }
    description.keep_source_map(run, census);

    if (refined) {
        // Every cell copied, unless the centred smoothing writes them all.
        if (!refined_smoothing_overwrites(run, surface, description.maille)) {
            hand_over(run, lend<SmoothingGrids>(run), 1);
        }
        refined_smoothing_phase(run, lend<RefinedSmoothingGrids>(run), surface, description.maille);
    } else {
        const SmoothingGrids smoothing = lend<SmoothingGrids>(run);
        hand_over(run, smoothing, description.maille);
        smoothing_phase(run, smoothing, description.maille);
    }
    lap("smoothing");

    description.write_results(run);
    lap("output");
}

int report_failures(Run& run, OutputSet& outputs, const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const Refusal& refusal) {
        if (run.out != nullptr) run.out->flush();
        std::fprintf(stderr, "talveron: %s\n", refusal.what());  // already one printable line
    } catch (const std::bad_alloc&) {
        if (run.out != nullptr) run.out->flush();
        complain("out of memory for a grid of " + std::to_string(run.nb_lig) + " lines x " +
                 std::to_string(run.nb_col) + " columns; no earlier output was replaced");
    } catch (const std::exception& e) {
        if (run.out != nullptr) run.out->flush();
        complain(std::string("internal error: ") + e.what() + "; no earlier output was replaced");
    }
    outputs.discard();
    return 1;
}
