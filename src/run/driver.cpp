#include "driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "answers.h"
#include "averaging.h"
#include "dialogue.h"
#include "dilation.h"
#include "encodings.h"
#include "fileset.h"
#include "gis_files.h"
#include "interpolation.h"
#include "levels.h"
#include "messages.h"
#include "result_files.h"
#include "run.h"
#include "smoothing.h"
#include "source_map_file.h"
#include "sourcemap.h"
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
// every cell of it from itab, the copy would be undone: it is not made.
void hand_over(Run& run, int maille) {
    if (smoothing_overwrites(maille, run.nb_lig, run.nb_col)) return;
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) std::copy(run.itab[i], run.itab[i] + run.nb_col, run.itab1[i]);
}

// The output phase: the range, then the three rasters, encoded as they are
// written, and the descriptor tails; the files for GIS tools are written
// while the 4-byte raster still goes out.
void output_phase(Run& run, FileSet& files) {
    say(run, "\n\n Guardando el archivo\n");
    find_range(run);
    write_results(
        run, files.outputs,
        [&run](int first, int count, unsigned char* one, unsigned char* two) {
            encode_lines(run, first, count, one, two);
        },
        [&] {
            run.out->flush();
            write_gis_files(run, files.input, files.outputs);
        });
    say(run, "\n");
}

// The answers held against the contours just read, on stderr; the run goes
// on with the answers as given.
void report_answer_check(const Run& run) {
    const AnswerCheck check = check_answers(contour_levels(run), run);
    if (!check.levels_line.empty()) complain(check.levels_line);
    for (const auto& w : check.warnings) warn(w);
}

}  // namespace

void run_phases(Run& run, const RunDescription& description, SourceCensus& census) {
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
    plages(run, run.nbplage);
    lap("labelling");
    unmark_zones(run);  // the labelling marked its zones in itab: the input again
    mark_input_pixels(run);
    lap("reading");
    interpolate_bands(run);
    lap("interpolation");
    find_band_zones(run, census);
    count_areas(run, census);
    mark_filled_pixels(run, source_interpolated);

    dilation_phase(run);
    mark_filled_pixels(run, source_dilation);
    lap("dilation");
    residual_averaging(run);
    mark_filled_pixels(run, source_averaging);
    lap("averaging");
    description.keep_source_map(run, census);

    hand_over(run, description.maille);
    smoothing_phase(run, description.maille);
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

int run_talveron(std::istream& in, std::ostream& out) {
    Run run;
    run.out = &out;
    FileSet files;
    Answers answers(in, out);
    return report_failures(run, files.outputs, [&] {
        PhaseClock clock;
        ouverture(run, answers, files);
        RunDescription description;
        description.maille = ask_parameters(run, answers);
        clock.lap("dialogue");

        description.read_input = [&files](Run& r) { read_raster(files.input, r); };
        description.check_levels = report_answer_check;
        description.keep_source_map = [&files](Run& r, SourceCensus& census) {
            write_source_map(r, files.outputs, census);
        };
        description.write_results = [&files](Run& r) {
            output_phase(r, files);
            r.out->flush();
            files.outputs.commit();
        };
        SourceCensus census;
        run_phases(run, description, census);
        print_source_summary(run, census);
    });
}
