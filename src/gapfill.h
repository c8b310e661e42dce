// Gap filling: the pixels that the band interpolation left empty receive an
// altitude, first by iterated dilation, then by averaging of filled side
// neighbours.
#ifndef TALVERON_GAPFILL_H
#define TALVERON_GAPFILL_H

struct Run;

// One dilation iteration over itab, itab1 and itab2; sets nb_pix_mod and
// modif.
void gonflette(Run& run);

// The dilation phase with its messages: iterations until one stamps nothing.
void dilation_phase(Run& run);

// Averaging passes over itab until one fills nothing.
void residual_averaging(Run& run);

#endif
