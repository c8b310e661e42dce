// A whole run on a contour grid held in memory, with no file: the entry for
// callers that hold their contours as an array (the Python module, the
// tasks of a tiled run).  It builds the run as the command line does (the
// levels each left out derived from the contour values present, the same
// refusals with the same messages, the same phases through run_phases) and
// leaves the DEM, as the command line would write it, in the caller's
// buffers.
//
// Correctness: tests/test_array_run.cpp compares its DEM and source map
// with the program's on the same contours written as files, value for
// value, and its refusals; python/tests/test_module.py does the same
// through the Python module on a table of inputs (int32 and float grids,
// given and derived levels, smoothing, the refined surface with its
// fractions, a scale), against the command line's raw files and GeoTIFFs.
#ifndef TALVERON_ARRAY_RUN_H
#define TALVERON_ARRAY_RUN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "levels.h"
#include "sourcemap.h"

struct ArrayRunOptions {
    // Levels; each one left out is derived from the contour values present.
    std::optional<int> lowest, highest, interval;
    int smoothing = 1;  // 1 for none
    // The refined surface (every refined step); smooth_contours, only with
    // it: the smoothing moves the contour pixels too.
    bool refined = false;
    bool smooth_contours = false;
    // The grid holds the altitudes times `scale` (see stored_altitude): the
    // DEM is divided back.
    double scale = 1;
    int threads = 0;  // 0: OpenMP's; the result does not depend on it
    // Names the input in messages ("the array").
    std::string source = "the array";
    // The fraction of the run done, after each phase (0 to 1); returns
    // false to stop the run (it then throws RunCancelled).  May be empty.
    std::function<bool(double)> progress;
    // Receives the warnings of the run (the levels held against the
    // contours present), without the "talveron: warning: " prefix; empty:
    // they go to stderr as the command line writes them.
    std::function<void(const std::string&)> warning;
};

// Where the results go: buffers of lines x columns cells, line by line,
// owned by the caller; a null pointer is a result not asked for.
struct ArrayRunOutputs {
    // The DEM as the command line writes its Int32 GeoTIFF: the final grid,
    // divided by the scale and rounded when the scale is not 1; 10000000
    // where a pixel stayed empty.
    std::int32_t* dem = nullptr;
    // The DEM as the command line writes its Float32 GeoTIFF: with the
    // refined surface its fractions kept, divided by the scale; 10000000
    // where a pixel stayed empty.
    float* dem_float = nullptr;
    // The source map (codes of sourcemap.h and refined.h), as the command
    // line's --source-map holds it.
    std::uint8_t* source_map = nullptr;
};

struct ArrayRunReport {
    RunLevels levels;     // the levels of the run, given or derived
    SourceCensus census;  // the source map's counts
};

// The run was stopped by its progress callback; nothing was written to the
// outputs that can be relied on.
struct RunCancelled : std::runtime_error {
    RunCancelled() : std::runtime_error("the run was cancelled") {}
};

// One run on `contours` (lines x columns altitudes, line by line, line 0 at
// the top; 10000000 where no contour passes).  A Refusal (messages.h) for
// a grid, levels or a smoothing size the run cannot take; std::bad_alloc
// when memory runs out.
ArrayRunReport run_on_array(const std::int32_t* contours, int lines, int columns, const ArrayRunOptions& options,
                            const ArrayRunOutputs& outputs);

// The levels a run on `contours` would use, those given and the others
// derived (a Refusal as run_on_array gives it when they cannot be).
RunLevels array_levels(const std::int32_t* contours, int lines, int columns, const ArrayRunOptions& options);

// Sets the run's band table from the levels, and checks the smoothing size
// against its grid: a Refusal naming the level or the size otherwise.
void set_run_levels(Run& run, const RunLevels& levels, int smoothing);

#endif
