// Band zone labelling: every 4-connected area of empty pixels that lies
// between two consecutive contour values receives its band number in the
// zone map tab (and, as a visited marker, in itab).
#ifndef TALVERON_ZONES_H
#define TALVERON_ZONES_H

struct Run;

// Labels the zones of bands 1 .. nbplage.  On entry itab is the input raster
// and tab is all 0; the band table is the one set_band_table builds.
void plages(Run& run, int nbplage);

// Undoes the markers of the labelling in itab, giving back the input raster:
// only empty pixels are labelled, and every labelled pixel has its band in
// tab, so each pixel with a band in tab is empty again.
void unmark_zones(Run& run);

#endif
