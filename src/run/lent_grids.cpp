// The phases on the run's own grids: each lends the phase the grids of its
// structure (phase_grids.h) and calls the phase on them.  The driver lends
// them itself; these serve the callers that hold a run and no more (the
// tests, the benchmarks).  Kept apart from the phases, so that each phase's
// file has one entry into its loops, compiled as it was.
#include "averaging.h"
#include "contour_field.h"
#include "dilation.h"
#include "interpolation.h"
#include "line_surface.h"
#include "phase_grids.h"
#include "refined.h"
#include "refined_steps.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "zones.h"

void plages(Run& run, int nbplage) { label_band_zones(run, nbplage, lend<LabellingGrids>(run)); }

void unmark_zones(Run& run) { unmark_zones(run, lend<UnmarkingGrids>(run)); }

void mark_input_pixels(Run& run) { mark_input_pixels(run, lend<SourceMarkingGrids>(run)); }

void mark_filled_pixels(Run& run, SourceCode code) { mark_filled_pixels(run, lend<SourceMarkingGrids>(run), code); }

void interpolate_bands(Run& run) { interpolate_bands(run, lend<InterpolationGrids>(run)); }

void find_band_zones(Run& run, SourceCensus& census) { find_band_zones(run, lend<ZoneCensusGrids>(run), census); }

void count_areas(const Run& run, SourceCensus& census) { count_areas(run, lend<AreaCensusGrids>(run), census); }

void dilation_phase(Run& run) { dilation_phase(run, lend<DilationGrids>(run)); }

void residual_averaging(Run& run) { residual_averaging(run, lend<AveragingGrids>(run)); }

void build_contour_field(Run& run, ContourField& f) { build_contour_field(run, lend<RefinedGrids>(run), f); }

AreaPixels take_band_pixels(Run& run, const ContourField& f, RefinedSurface& s, bool with_fractions) {
    return take_band_pixels(run, lend<RefinedGrids>(run), f, s, with_fractions);
}

void curve_bands(Run& run, RefinedSurface& s) { curve_bands(run, lend<RefinedGrids>(run), s); }

void refine_surface(Run& run, RefinedSurface& s) { refine_surface(run, lend<RefinedGrids>(run), s); }

void refine_surface_from_lines(Run& run, const ContourLines& contours, RefinedSurface& s) {
    refine_surface_from_lines(run, lend<LineSurfaceGrids>(run), contours, s);
}

void count_source_codes(const Run& run, SourceCensus& census) {
    count_source_codes(run, lend<SourceMapGrids>(run), census);
}

void smoothing_phase(Run& run, int maille) { smoothing_phase(run, lend<SmoothingGrids>(run), maille); }

void refined_smoothing_phase(Run& run, RefinedSurface& s, int maille) {
    refined_smoothing_phase(run, lend<RefinedSmoothingGrids>(run), s, maille);
}
