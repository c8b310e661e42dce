// Band zone labelling: every 4-connected area of empty pixels that lies
// between two consecutive contour values receives its band number in the
// zone map tab (and, as a visited marker, in itab).
#ifndef TALVERON_ZONES_H
#define TALVERON_ZONES_H

struct Run;

// Labels the zones of bands 1 .. nbplage.  On entry itab is the input raster
// and tab is all 0; the band table is the one set_band_table builds.
void plages(Run& run, int nbplage);

// Seed fill of the zone holding the empty pixel (ilig, jcol) of lines
// 1 .. nb_lig - 1, columns 1 .. nb_col - 1, with band number ival2, in itab
// and tab.  The zone is the 4-connected set of empty pixels of those lines
// and columns; it may have any size and shape.
void rempli(Run& run, int ilig, int jcol, int ival2);

#endif
