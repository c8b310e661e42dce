// Residual averaging: every pixel the dilation left empty is filled from its
// filled side neighbours, pass after pass.  The phase visits, pass by pass,
// only the pixels that can be filled in that pass; the result is that of the
// full scans, pixel for pixel.  No grid but itab is touched.
#ifndef TALVERON_AVERAGING_H
#define TALVERON_AVERAGING_H

#include "pixel_index.h"

struct Run;

// Averaging passes over itab in scan order, in place, until one fills
// nothing; every empty pixel with filled side neighbours gets their mean,
// rounded by adding one half and truncating toward zero.  A mean equal to
// the empty marker is not written and does not count as a fill, so the
// passes always end.
// The first form on the run's itab.
void residual_averaging(Run& run);
void residual_averaging(Run& run, const AveragingGrids& grids);

// The same over the stretches of `grids` alone (its itab; run.nb_lig x
// run.nb_col is the size of the grid they lie in, whose own grids are not
// touched).  Every empty pixel of grids.itab and its side neighbours within
// the grid must be held.
void residual_averaging(Run& run, gapfill::SpanGrids& grids);

#endif
