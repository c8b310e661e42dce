// Band zone labelling: every 4-connected area of empty pixels that lies
// between two consecutive contour values receives its band number in the
// zone map tab (and, as a visited marker, in itab).
#ifndef TALVERON_ZONES_H
#define TALVERON_ZONES_H

#include "phase_grids.h"

// Labels the zones of bands 1 .. nbplage.  On entry grids.input is the input
// raster and grids.zones is all 0; the band table is the one set_band_table
// builds.  plages on the run's grids (itab and tab), label_band_zones on
// those given.
void plages(Run& run, int nbplage);
void label_band_zones(Run& run, int nbplage, const LabellingGrids& grids);

// Undoes the markers of the labelling in the input, giving back the raster:
// only empty pixels are labelled, and every labelled pixel has its band in
// the zone map, so each pixel with a band there is empty again.
void unmark_zones(Run& run);
void unmark_zones(const Run& run, const UnmarkingGrids& grids);

#endif
