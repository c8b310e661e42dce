// Gap filling the slow way, pass by pass over the whole grid, exactly as the
// procedure reads: every growth pass, the midpoint stage and the stamp stage
// of an iteration scan all pixels, and every averaging pass scans the whole
// grid in place.  Sums and midpoints are formed in 64 bits and rounded in
// extended precision (value + 0.5, truncated toward zero).
#ifndef TALVERON_LITERAL_GAPFILL_H
#define TALVERON_LITERAL_GAPFILL_H

struct Run;

namespace literal {

// One dilation iteration over itab, itab1 and itab2; sets nb_pix_mod and
// modif.
void gonflette(Run& run);
// Phase header, then iterations with their messages until one stamps nothing.
void dilation_phase(Run& run);
// Averaging passes over itab until one fills nothing.  A mean equal to the
// empty marker is neither written nor counted: writing it would change
// nothing, and counting it would make the passes go on for ever; whenever
// the passes end with it counted, they give this same grid.
void residual_averaging(Run& run);

}  // namespace literal

#endif
