// Dilation: the pixels that the band interpolation left empty receive an
// altitude by iterated dilation of the known ones.
//
// The phase works only on the pixels that change: the growth is a
// breadth-first front, and later iterations update it from the new stamps
// only.  The empty areas (8-connected) are independent: the small ones go
// through all their iterations each on a thread of its own, the large ones
// together on every thread.  The results are those of the iteration-by-iteration procedure,
// pixel for pixel and message for message.
//
// While it runs, itab1 and itab2 are scratch grids; they are left holding
// working data (layer numbers, the grown surface), not a copy of itab.
// Neither the zone map tab nor itab3 is touched.
#ifndef TALVERON_DILATION_H
#define TALVERON_DILATION_H

#include <cstddef>

#include "pixel_index.h"

struct Run;

// One dilation iteration: grows the known altitudes of itab over the whole
// grid by alternating side / 3 x 3 minimum passes, then stamps into every
// still-empty pixel of itab the midpoint of each step up towards a side
// neighbour.  Sets modif to the number of pixels stamped and nb_pix_mod to 0
// (the count of the last growth pass).
void gonflette(Run& run);

// The dilation phase with its messages: iterations until one stamps nothing.
// The first form on the run's grids (itab, itab1 and itab2).
void dilation_phase(Run& run);
void dilation_phase(Run& run, const DilationGrids& grids);

// The same over the stretches of `grids` alone (its itab, layers and grown
// values; run.nb_lig x run.nb_col is the size of the grid they lie in, whose
// own grids are not touched).  Every empty pixel of grids.itab and its eight
// neighbours within the grid must be held: the result is then, on those
// pixels, that of the phase over the whole grid.
void dilation_phase(Run& run, gapfill::SpanGrids& grids);

// How the dilation shares its work among threads: empty areas of at least
// large_area pixels (and a thread's share of all) grow together on every
// thread, smaller ones one by one on threads of their own; growth fronts of
// at least parallel_front pixels are spread on at most one thread per
// front_share pixels.  Tests lower them to cover every way on small grids;
// the program never sets them.
struct DilationSharing {
    std::size_t large_area, parallel_front, front_share;
};
DilationSharing dilation_sharing();
void dilation_set_sharing(const DilationSharing& sharing);

#endif
