// The run driver: the phases in order, from the first read of the input to
// the written results, shared by both front ends (the dialogue and the
// command line), each of which builds a run description and calls run_phases.
#ifndef TALVERON_DRIVER_H
#define TALVERON_DRIVER_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

struct Run;
struct SourceCensus;
struct RefinedSurface;
struct ContourLines;
class OutputSet;

// Phase times on stderr ("talveron: timing PHASE SECONDS"), when
// TALVERON_TIMINGS is set.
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

// What a front end hands the run, once the grids are allocated and the band
// table is built.
struct RunDescription {
    // The smoothing size (1 for none), accepted by smoothing_size_problem.
    int maille = 1;
    // Reads the whole contour raster into itab, from its start.  Called
    // once: the marks the zone labelling leaves in itab are undone from the
    // zone map.
    std::function<void(Run&)> read_input;
    // Called once the input is first read, before the labelling: the band
    // table held against the contours present; may be empty.
    std::function<void(const Run&)> check_levels;
    // Called after the averaging, while itab3 holds the source map (the
    // census's pixel counts are still zero).
    std::function<void(Run&, SourceCensus&)> keep_source_map;
    // Called with the final grid in itab1: writes and commits the results.
    std::function<void(Run&)> write_results;
    // The fraction of the run done, after each phase (0 to 1); may be empty.
    std::function<void(double)> progress;
    // Where the refined surface (refined.h) is left, when the front end
    // wants it, e.g. for a 32-bit float result: after the smoothing, before
    // write_results, it holds the final surface with its fractions, or
    // nothing when run.refined asks for no step.  May be null.
    RefinedSurface* refined_surface = nullptr;
    // The user's thread count (--threads, a module's argument); 0: chosen
    // for the run (thread_count.h).  The count before is given back after.
    int threads = 0;
    // The contour lines as segments, when the input gave them (vector
    // input): the refined surface is then made from their geometry
    // (phases/refined/geometry) instead of from the burnt pixels.  May be
    // null.
    const ContourLines* contour_lines = nullptr;
};

// The phases in their fixed order, from the first read to write_results.
// Phase times go to stderr when TALVERON_TIMINGS is set.
void run_phases(Run& run, const RunDescription& description, SourceCensus& census);

// Runs `body`; a refusal or any other failure is reported as one line on
// stderr and the uncommitted outputs are removed.  Returns the exit status:
// 0 when `body` completed, 1 otherwise.
int report_failures(Run& run, OutputSet& outputs, const std::function<void()>& body);

#endif
