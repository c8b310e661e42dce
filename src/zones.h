// Band zone labelling: every 4-connected area of empty pixels that lies
// between two consecutive contour values receives its band number in the
// zone map tab (and, as a visited marker, in itab).
#ifndef TALVERON_ZONES_H
#define TALVERON_ZONES_H

struct Run;

// Labels the zones of bands 1 .. nbplage.  On entry itab is the input raster
// and tab is all 0.
void plages(Run& run, int nbplage);

// Scan-line seed fill of the zone holding the empty pixel (ilig, jcol) with
// band number ival2, in itab and tab.
void rempli(Run& run, int ilig, int jcol, int ival2);

#endif
