/*
 * Runs the whole computation on a contour grid held in the caller's memory and puts the results in
 * the caller's buffers. The size and values are checked first, then the levels are derived, the
 * grids allocated and the band table set; only then does run_phases take over and come back
 * through the callbacks of a RunDescription for the input, the warnings, the source map, the
 * progress and the results. Input and outputs are laid out line by line without padding, lines x
 * columns cells each. Bad arguments end in a Refusal and a progress callback that returns false in
 * RunCancelled, both thrown to the caller.
 */
#include "array_run.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "driver.h"
#include "messages.h"
#include "refined.h"
#include "run.h"
#include "smoothing.h"
#include "stored_altitude.h"

namespace {

// OpenMP's thread count for this thread, set for one run and given back.
class ThreadCount {
public:
    // The old count is read before the body changes it. A count of 0 or less leaves OpenMP's
    // setting alone, and the destructor then restores nothing.
    explicit ThreadCount(int threads) : before_(omp_get_max_threads()), set_(threads > 0) {
        if (set_) omp_set_num_threads(threads);
    }
    ~ThreadCount() {
        if (set_) omp_set_num_threads(before_);
    }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int before_;
    bool set_;
};

// Must come before the sizes are cast to size_t, where a negative count would turn into a huge
// one.
void check_size(const std::string& source, int lines, int columns) {
    if (lines < 1 || columns < 1) {
        throw Refusal(source + " gives a grid of " + std::to_string(lines) + " lines x " + std::to_string(columns) +
                      " columns: both must be at least 1");
    }
}

// The grid's values checked as the raster reader checks an Int32 band: a
// value beyond the altitudes (other than the empty marker) is refused.
void check_values(const std::int32_t* contours, int lines, int columns, const std::string& source) {
    const auto cols = static_cast<std::size_t>(columns);
    for (int i = 0; i < lines; ++i) {
        // The offset is formed in size_t: 50000 lines of 50000 columns are 2.5e9 cells, more than
        // a 32-bit int holds.
        const std::int32_t* row = contours + static_cast<std::size_t>(i) * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            const std::int32_t v = row[j];
            if (v != empty_value && (v > stored_altitude_limit || v < -stored_altitude_limit)) {
                stored_altitude(v, std::nullopt, source, [i, j] {
                    return "line " + std::to_string(i) + ", column " + std::to_string(j);
                });  // refuses it
            }
        }
    }
}

// A grid's rows, pointing into the caller's buffer.
std::vector<const int*> rows_of(const std::int32_t* contours, int lines, int columns) {
    std::vector<const int*> rows(static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) rows[i] = contours + static_cast<std::size_t>(i) * columns;
    return rows;
}

// Checks nothing itself: both callers run check_size and check_values first.
RunLevels levels_of(const std::int32_t* contours, int lines, int columns, const ArrayRunOptions& o) {
    const std::vector<const int*> rows = rows_of(contours, lines, columns);
    return derive_levels(contour_levels(rows.data(), lines, columns), o.lowest, o.highest, o.interval, o.source);
}

// The final grid into the caller's buffers, value by value as the GeoTIFF
// writer forms them (gdal_raster.cpp): the surface's fractions when there
// are some, divided by the scale, rounded for the integer form.
void copy_results(const Run& run, const RefinedSurface& surface, double scale, const ArrayRunOutputs& out) {
    const auto cols = static_cast<std::size_t>(run.nb_col);
    const float* exact = surface.z.empty() ? nullptr : surface.z.data();
#pragma omp parallel for schedule(static) if (worth_threads(run))
    // Each line has its own cells in the output buffers, so the threads never write the same one.
    for (int i = 0; i < run.nb_lig; ++i) {
        const int* z = run.itab1[i];
        const std::size_t at = static_cast<std::size_t>(i) * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            if (out.dem != nullptr) {
                double v = empty_value;
                // The empty marker is kept out of the division, so it stays 10000000 at every
                // scale. With scale 10, 1235 gives 123.5 and is stored as 124, and -1235 as -124:
                // halves round away from zero.
                if (z[j] != empty_value) v = scale == 1 ? z[j] : std::round(z[j] / scale);
                out.dem[at + j] = static_cast<std::int32_t>(v);
            }
            if (out.dem_float != nullptr) {
                double v = empty_value;
                // The integer grid decides which pixels are empty, also when the value itself
                // comes from the refined surface.
                if (z[j] != empty_value) {
                    const double a = exact != nullptr ? exact[at + j] : z[j];
                    v = scale == 1 ? a : a / scale;
                }
                out.dem_float[at + j] = static_cast<float>(v);
            }
        }
    }
}

}  // namespace

void set_run_levels(Run& run, const RunLevels& levels, int smoothing) {
    // A false return has two causes. The zero interval is told apart first, because band_count in
    // the other message must not be given an interval of 0.
    if (!set_band_table(run, levels.lowest, levels.highest, levels.interval)) {
        if (levels.interval == 0) throw Refusal("--interval 0 is refused: the contour interval must not be 0");
        throw Refusal("the levels " + std::to_string(levels.lowest) + ", " + std::to_string(levels.highest) +
                      " and " + std::to_string(levels.interval) + " give " +
                      std::to_string(band_count(levels.lowest, levels.highest, levels.interval)) +
                      " bands, more than the " + std::to_string(max_bands) + " a run can hold");
    }
    // Uses the run's dimensions, so nb_lig and nb_col must be set before this function is called.
    if (const char* problem = smoothing_size_problem(smoothing, run.nb_lig, run.nb_col)) {
        throw Refusal("--smoothing " + std::to_string(smoothing) + " is refused: " + problem);
    }
}

RunLevels array_levels(const std::int32_t* contours, int lines, int columns, const ArrayRunOptions& options) {
    check_size(options.source, lines, columns);
    check_values(contours, lines, columns, options.source);
    return levels_of(contours, lines, columns, options);
}

ArrayRunReport run_on_array(const std::int32_t* contours, int lines, int columns, const ArrayRunOptions& o,
                            const ArrayRunOutputs& out) {
    check_size(o.source, lines, columns);
    if (o.smooth_contours && !o.refined) throw Refusal("--smooth-contours requires --refined");
    // Written as a negation so that a NaN scale is refused too; a test for scale <= 0 would let it
    // through.
    if (!(o.scale > 0)) throw Refusal("the scale " + altitude_text(o.scale) + " is refused: it must be above 0");
    check_values(contours, lines, columns, o.source);
    const ThreadCount threads(o.threads);

    ArrayRunReport report;
    // The engine's console messages are the dialogue's: not shown here.
    std::ostream silent(nullptr);
    Run run;
    // A stream without a buffer drops what is written to it. It is declared before the run and so
    // outlives it.
    run.out = &silent;
    if (o.refined) {
        run.refined = RefinedSteps::all();
        run.refined.smooth_contours = o.smooth_contours;
    }
    run.nb_lig = lines;
    run.nb_col = columns;
    run.taille_pix = 1;
    report.levels = levels_of(contours, lines, columns, o);
    allocate_grids(run, o.source);
    set_run_levels(run, report.levels, o.smoothing);
    if (o.progress && !o.progress(0)) throw RunCancelled();

    RefinedSurface surface;
    RunDescription d;
    d.threads = o.threads;
    d.maille = o.smoothing;
    d.refined_surface = &surface;  // empty unless refined
    // The input is copied because the labelling writes band numbers into itab, while the caller's
    // grid is const.
    d.read_input = [contours](Run& r) {
        const auto cols = static_cast<std::size_t>(r.nb_col);
#pragma omp parallel for schedule(static) if (worth_threads(r))
        for (int i = 0; i < r.nb_lig; ++i) std::copy_n(contours + static_cast<std::size_t>(i) * cols, cols, r.itab[i]);
    };
    d.check_levels = [&o](const Run& r) {
        for (const auto& w : check_answers(contour_levels(r), r).warnings) {
            if (o.warning) o.warning(w);
            else warn(w);
        }
    };
    d.keep_source_map = [&out](Run& r, SourceCensus& census) {
        // The codes are counted even when the caller asked for no map.
        count_source_codes(r, census);
        if (out.source_map == nullptr) return;
        const auto cols = static_cast<std::size_t>(r.nb_col);
        for (int i = 0; i < r.nb_lig; ++i) {
            std::uint8_t* row = out.source_map + static_cast<std::size_t>(i) * cols;
            // The codes run from 0 to 11, so a byte holds them.
            for (std::size_t j = 0; j < cols; ++j) row[j] = static_cast<std::uint8_t>(r.itab3[i][j]);
        }
    };
    d.progress = [&o](double f) {
        // Capped at 0.999 so that 1 is reported only by the last call below, once run_phases has
        // returned. That call's answer is ignored, as nothing is left to cancel.
        if (o.progress && !o.progress(std::min(f, 0.999))) throw RunCancelled();
    };
    d.write_results = [&o, &surface, &out](Run& r) { copy_results(r, surface, o.scale, out); };
    run_phases(run, d, report.census);
    if (o.progress) o.progress(1);
    return report;
}
