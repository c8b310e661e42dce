// Distance-ratio interpolation: every zone pixel of band k gets the altitude
// mit[k] + interval / (distinf + distsup) * distinf, from its distances to
// the nearest pixels of the band's two contours; the merged grid becomes
// itab.
#ifndef TALVERON_INTERPOLATION_H
#define TALVERON_INTERPOLATION_H

#include "phase_grids.h"

// All bands in increasing order with their progress messages, then the
// merge and the copy into the altitudes.  On entry grids.altitudes is the
// input raster and grids.zones the zone map (0 or a band number per pixel);
// the band table is the one set_band_table builds (mit[k] = mit[1] + (k - 1)
// * interval, mat[k] = mit[k] + interval).  On exit the altitudes and
// grids.merged hold the merged grid and the zone map has the lower contours
// of the bands stamped; grids.contour_numbers serves as scratch and holds
// nothing of use.  The first form on the run's grids (itab, itab2, tab and
// itab1).
void interpolate_bands(Run& run);
void interpolate_bands(Run& run, const InterpolationGrids& grids);

#endif
