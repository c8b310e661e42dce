// The refined surface: an opt-in set of steps that replace the weakest rules
// of the standard surface, each with its own switch in run.refined
// (RefinedSteps, run.h), so that the effect of each can be measured alone.
// With every switch off nothing here runs and every output is the standard
// one, byte for byte.
//
//   mixed_zones        an area bounded by other than two consecutive
//                      contours (lines overwritten where they run closer
//                      than a pixel, contours that are not consecutive) is
//                      interpolated pixel by pixel from its own nearest
//                      contour and the nearest contour of its boundary above
//                      or below that one, by the distance ratio;
//   shaped_ends        an area bounded by a single level (a summit, a pit,
//                      or an area beyond the last contour that reaches the
//                      map's edge) continues the slope of the band behind
//                      its contour, by at most one interval, instead of
//                      lying flat;
//   first_line_column  line 0 and column 0 belong to the band zones like
//                      the other edges;
//   fractions          the band zones keep their fractions (no truncation of
//                      the distance ratio) and the 4-byte result is rounded
//                      to the nearest unit instead of truncated;
//   curved_bands       across a band zone the altitude follows a cubic whose
//                      slopes at the two contours are those the neighbouring
//                      bands give there, instead of a straight ramp;
//   centred_smoothing  the smoothing window is centred on its cell, computed
//                      once in double precision, and leaves contour pixels
//                      at their altitude unless smooth_contours is set.
//
// Areas, distances and values are computed over the whole grid, from the
// contour pixels of the input (code 1 of the source map), in double
// precision; a pixel that no switched-on step covers keeps the standard
// value.  The source map gives the refined steps their own codes (6 .. 11).
#ifndef TALVERON_REFINED_H
#define TALVERON_REFINED_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "phase_grids.h"
#include "run.h"

// Source-map codes of the refined steps.
enum RefinedSourceCode : unsigned short {
    source_refined_band = 6,         // band zone, distance ratio with its fractions
    source_refined_mixed = 7,        // mixed zone, interpolated pixel by pixel
    source_refined_summit = 8,       // closed area of one level, shaped
    source_refined_edge = 9,         // area of one level reaching the map's edge, shaped
    source_refined_first_line = 10,  // band zone pixel of line 0 or column 0
    source_refined_curved = 11,      // band zone, curved after the bands on either side
};

// The surface with its fractions, line by line (nb_lig x nb_col), as 32-bit
// floats (computed in double precision): after refine_surface the filled
// surface, after refined_smoothing_phase the final one (smoothed when
// asked).  Pixels without altitude hold empty_value.  The 4-byte result is
// this grid converted by refined_integer(); a 32-bit float result is this
// grid as it is.
using SurfaceValues = FloatValues;  // unfilled when sized (run.h)

struct RefinedSurface {
    int lines = 0;
    int cols = 0;
    SurfaceValues z;
    double at(int i, int j) const { return z[static_cast<std::size_t>(i) * cols + j]; }
};

// The switches TALVERON_REFINED=1 turns on: every step, contours kept.
RefinedSteps refined_steps_from_environment();

// Altitude to whole units: to the nearest (halves away from zero) with the
// fractions step, toward zero without it, as the standard surface does.
inline int refined_integer(double z, bool round_to_nearest) {
    // Out of range (or NaN): the nearest end of the int range.
    if (!(z > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (!(z < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (!round_to_nearest) return static_cast<int>(z);  // toward zero
    // Halves away from zero; the conversion truncates |z| + 0.5.
    const long long r = z >= 0 ? static_cast<long long>(z + 0.5) : -static_cast<long long>(0.5 - z);
    return static_cast<int>(std::clamp<long long>(r, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Before the band interpolation: with the fractions step, asks it for the
// fractions its truncation drops (run.band_fractions).
void prepare_refined_interpolation(Run& run);

// After the averaging: itab holds the standard filled surface and itab3 its
// source map.  Computes the refined surface into `surface` (in the grid of
// run.band_fractions when there is one), writes the integer surface back
// into itab and the refined codes into itab3.  Leaves run.band_widths for
// refined_smoothing_phase to reuse.  Does nothing (and leaves `surface`
// empty) when no step is on.
// The first form on the run's grids.
void refine_surface(Run& run, RefinedSurface& surface);
void refine_surface(Run& run, const RefinedGrids& grids, RefinedSurface& surface);

// In place of smoothing_phase, after the hand-over of itab to itab1: the
// same console text; with centred_smoothing and maille > 1 the centred
// smoothing of `surface`, otherwise the standard smoothing of itab; then
// `surface` is made the final grid and itab1 its integer form.  With an
// empty `surface` (no step on) it is exactly smoothing_phase.  Gives
// run.band_widths back.
// The first form on the run's grids.
void refined_smoothing_phase(Run& run, RefinedSurface& surface, int maille);
void refined_smoothing_phase(Run& run, const RefinedSmoothingGrids& grids, RefinedSurface& surface, int maille);
// Whether refined_smoothing_phase writes every cell of itab1 itself (the
// centred smoothing of a surface with an altitude everywhere), so that the
// copy of itab into it can be skipped.
bool refined_smoothing_overwrites(const Run& run, const RefinedSurface& surface, int maille);

#endif
