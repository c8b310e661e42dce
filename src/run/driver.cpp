#include "driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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

// Phase times on stderr, when TALVERON_TIMINGS is set.
class PhaseClock {
public:
    PhaseClock() : enabled_(std::getenv("TALVERON_TIMINGS") != nullptr), start_(now()) {}
    void lap(const char* phase) {
        const auto t = now();
        if (enabled_) {
            const double s = std::chrono::duration<double>(t - start_).count();
            std::fprintf(stderr, "talveron: timing %s %.6f\n", phase, s);
        }
        start_ = t;
    }

private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
};

// The filled grid becomes the final one; the smoothing, if any, overwrites
// it from itab.
void hand_over(Run& run) {
    for (int i = 0; i < run.nb_lig; ++i) std::copy(run.itab[i], run.itab[i] + run.nb_col, run.itab1[i]);
}

// The output phase: the range and the encodings, then the three rasters and
// the descriptor tails.
void output_phase(Run& run, OutputSet& outputs) {
    say(run, "\n\n Guardando el archivo\n");
    encode_outputs(run);
    write_results(run, outputs);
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

int run_talveron(std::istream& in, std::ostream& out) {
    Run run;
    run.out = &out;
    FileSet files;
    Answers answers(in, out);
    try {
        PhaseClock clock;
        ouverture(run, answers, files);
        const int maille = ask_parameters(run, answers);
        clock.lap("dialogue");

        say(run, "\n\n Lectura \n");
        read_raster(files.input, run);
        clock.lap("reading");
        report_answer_check(run);
        plages(run, run.nbplage);
        clock.lap("labelling");
        read_raster(files.input, run);  // the labelling marked its zones in itab: restore the input
        mark_input_pixels(run);
        clock.lap("reading");
        interpolate_bands(run);
        clock.lap("interpolation");
        SourceCensus census;
        find_band_zones(run, census);
        count_areas(run, census);
        mark_filled_pixels(run, source_interpolated);

        dilation_phase(run);
        mark_filled_pixels(run, source_dilation);
        clock.lap("dilation");
        residual_averaging(run);
        mark_filled_pixels(run, source_averaging);
        clock.lap("averaging");
        write_source_map(run, files.outputs, census);

        hand_over(run);
        smoothing_phase(run, maille);
        clock.lap("smoothing");

        output_phase(run, files.outputs);
        run.out->flush();
        write_gis_files(run, files.input, files.outputs);
        files.outputs.commit();
        clock.lap("output");
        print_source_summary(run, census);
        return 0;
    } catch (const Refusal& refusal) {
        run.out->flush();
        std::fprintf(stderr, "talveron: %s\n", refusal.what());  // already one printable line
    } catch (const std::bad_alloc&) {
        run.out->flush();
        complain("out of memory for a grid of " + std::to_string(run.nb_lig) + " lines x " +
                 std::to_string(run.nb_col) + " columns; no earlier output was replaced");
    } catch (const std::exception& e) {
        run.out->flush();
        complain(std::string("internal error: ") + e.what() + "; no earlier output was replaced");
    }
    files.outputs.discard();
    return 1;
}
