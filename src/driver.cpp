/*
 * Runs the job as a fixed sequence over one Run, whose grids and files the phases share. The
 * opening dialogue sets the dimensions and opens the files, the grid is then read, labelled, read
 * again, filled in three stages and smoothed, and the outputs are committed last. Any exception
 * leads to a message on stderr, removal of the temporary files and status 1.
 */
#include "driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "fileset.h"
#include "gapfill.h"
#include "gis.h"
#include "interpolation.h"
#include "output.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "zones.h"

namespace {

// Prints the text as it stands; a Refusal's message was already made one line by its constructor.
void complain(const std::string& message) { std::fprintf(stderr, "talveron: %s\n", message.c_str()); }

// Phase times on stderr, when TALVERON_TIMINGS is set.
class PhaseClock {
public:
    // The variable only has to exist, so even an empty value turns the timings on.
    PhaseClock() : enabled_(std::getenv("TALVERON_TIMINGS") != nullptr), start_(now()) {}
    void lap(const char* phase) {
        const auto t = now();
        if (enabled_) {
            const double s = std::chrono::duration<double>(t - start_).count();
            std::fprintf(stderr, "talveron: timing %s %.6f\n", phase, s);
        }
        // Restarting here makes each lap cover only the time since the previous one, so a phase
        // name used twice gives two separate times.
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

}  // namespace

int ask_parameters(Run& run, Answers& answers) {
    for (;;) {
        say(run, "\n\n Valor del altitud inferior ? ");
        const int lower = answers.number("Valor del altitud inferior");
        say(run, " Valor del altitud superior ? ");
        const int upper = answers.number("Valor del altitud superior");
        int interval = 0;
        // A zero interval repeats only this question, while too many bands restarts all three.
        // Neither loop can spin on exhausted input, because number() throws a Refusal when the
        // answers end or are not numbers.
        for (;;) {
            say(run, " Intervalo altimetrico ? ");
            interval = answers.number("Intervalo altimetrico");
            if (interval != 0) break;
            complain("the answer 0 to \"Intervalo altimetrico\" is refused: the contour interval must not be 0");
        }
        if (set_band_table(run, lower, upper, interval)) break;
        complain("the answers " + std::to_string(lower) + ", " + std::to_string(upper) + " and " +
                 std::to_string(interval) + " give " + std::to_string(band_count(lower, upper, interval)) +
                 " bands, more than the " + std::to_string(max_bands) +
                 " a run can hold; the three altitude questions are asked again");
    }
    for (;;) {
        say(run, "\n Suavizacion (1, 3 o 5) ? ");
        const int maille = answers.number("Suavizacion");
        // A null result means the size is usable. The check needs the grid dimensions, so
        // ouverture must have run first.
        const char* problem = smoothing_size_problem(maille, run.nb_lig, run.nb_col);
        if (problem == nullptr) return maille;
        complain("the answer " + std::to_string(maille) + " to \"Suavizacion\" is refused: " + problem);
    }
}

int run_talveron(std::istream& in, std::ostream& out) {
    // Declared outside the try block so that the handlers can still reach the output stream, the
    // dimensions and the files.
    Run run;
    run.out = &out;
    Answers answers(in, out);
    try {
        PhaseClock clock;
        ouverture(run, answers);
        const int maille = ask_parameters(run, answers);
        clock.lap("dialogue");

        say(run, "\n\n Lectura \n");
        read_raster(run);
        clock.lap("reading");
        plages(run, run.nbplage);
        clock.lap("labelling");
        read_raster(run);  // the labelling marked its zones in itab: restore the input
        mark_input_pixels(run);
        clock.lap("reading");
        interpolate_bands(run);
        clock.lap("interpolation");
        SourceCensus census;
        count_areas(run, census);
        mark_filled_pixels(run, source_interpolated);

        dilation_phase(run);
        mark_filled_pixels(run, source_dilation);
        clock.lap("dilation");
        residual_averaging(run);
        mark_filled_pixels(run, source_averaging);
        clock.lap("averaging");
        write_source_map(run, census);

        // Must come before the smoothing, which would otherwise have its result in itab1
        // overwritten by this copy.
        hand_over(run);
        smoothing_phase(run, maille);
        clock.lap("smoothing");

        output_phase(run);
        run.out->flush();
        write_gis_files(run);
        // Until this call the outputs exist only under temporary names; commit flushes and closes
        // them all before it renames the first.
        run.files.commit();
        clock.lap("output");
        print_source_summary(run, census);
        return 0;
    } catch (const Refusal& refusal) {
        // Flushing first puts the dialogue ahead of the error message when both streams go to the
        // same terminal.
        run.out->flush();
        complain(refusal.what());
    } catch (const std::bad_alloc&) {
        // This handler has to precede the std::exception one, which would also match bad_alloc and
        // report it as an internal error.
        run.out->flush();
        complain("out of memory for a grid of " + std::to_string(run.nb_lig) + " lines x " +
                 std::to_string(run.nb_col) + " columns; no earlier output was replaced");
    } catch (const std::exception& e) {
        run.out->flush();
        complain(std::string("internal error: ") + e.what() + "; no earlier output was replaced");
    }
    // Reached only from the handlers, since a completed run returns inside the try block.
    run.files.discard();
    return 1;
}
