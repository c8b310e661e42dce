// Gap filling: the pixels that the band interpolation left empty receive an
// altitude, first by iterated dilation, then by averaging of filled side
// neighbours.
//
// Both phases work only on the pixels that change: the dilation grows its
// surface as a breadth-first front, and the averaging visits, pass by pass,
// only the pixels that can be filled in that pass.  The results are those of
// the pass-by-pass procedures, pixel for pixel and message for message.
//
// While they run, itab1 and itab2 are scratch grids; they are left holding
// working data (layer numbers, the grown surface), not a copy of itab.
// Neither the zone map tab nor itab3 is touched.
#ifndef TALVERON_GAPFILL_H
#define TALVERON_GAPFILL_H

struct Run;

// One dilation iteration: grows the known altitudes of itab over the whole
// grid by alternating side / 3 x 3 minimum passes, then stamps into every
// still-empty pixel of itab the midpoint of each step up towards a side
// neighbour.  Sets modif to the number of pixels stamped and nb_pix_mod to 0
// (the count of the last growth pass).
void gonflette(Run& run);

// The dilation phase with its messages: iterations until one stamps nothing.
void dilation_phase(Run& run);

// Averaging passes over itab in scan order, in place, until one fills
// nothing; every empty pixel with filled side neighbours gets their mean,
// rounded by adding one half and truncating toward zero.  A mean equal to
// the empty marker is not written and does not count as a fill, so the
// passes always end.
void residual_averaging(Run& run);

// Pixel lists hold 32-bit pixel numbers when the grid has fewer than 2^32
// pixels and (line, column) pairs otherwise.  Tests force the wide form on
// small grids to cover it; the program never calls this.
void gapfill_force_wide_indices(bool on);

#endif
