// Distance-ratio interpolation: every zone pixel of band k gets the altitude
// mit[k] + interval / (distinf + distsup) * distinf, from its distances to
// the nearest pixels of the band's two contours; the merged grid becomes
// itab.
#ifndef TALVERON_INTERPOLATION_H
#define TALVERON_INTERPOLATION_H

struct Run;

// All bands in increasing order with their progress messages, then the
// merge and the copy into itab.  On entry itab is the input raster and tab
// the zone map (0 or a band number per pixel); the band table is the one
// set_band_table builds (mit[k] = mit[1] + (k - 1) * interval,
// mat[k] = mit[k] + interval).  On exit itab and itab2 hold the merged grid
// and tab has the lower contours of the bands stamped; itab1 serves as
// scratch and holds nothing of use.
void interpolate_bands(Run& run);

#endif
