// Distance-ratio interpolation: every zone pixel of band k gets the altitude
// mit[k] + interval / (distinf + distsup) * distinf, from its distances to
// the nearest pixels of the band's two contours; the merged grid becomes
// itab.
#ifndef TALVERON_INTERPOLATION_H
#define TALVERON_INTERPOLATION_H

struct Run;

// All bands in increasing order with their progress messages, then the
// merge and the copy into itab.
void interpolate_bands(Run& run);

#endif
