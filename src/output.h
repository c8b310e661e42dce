// Output: the altitude range of itab1, its 1-, 2- and 4-byte encodings, the
// three rasters and the last three lines of their descriptors.
#ifndef TALVERON_OUTPUT_H
#define TALVERON_OUTPUT_H

struct Run;

// Widens *Minv and *maxv to cover every value of the grid, printing progress
// every 200 lines and the result.
void Min_max(Run& run, int* Minv, int* maxv, int** tab, int NBcol, int NBlig);

// The 1-byte stretch of z over [min_al, max_al], rounded half up; 0 for a
// flat range.
unsigned char stretch_byte(int z, int min_al, int max_al);
// The 2-byte value: z / 10 truncated toward zero, modulo 65536.
unsigned short tenth_word(int z);

// Range scan and the two encodings into tab and itab3 (no file written).
void encode_outputs(Run& run);

// The whole output phase: messages, encodings, rasters and descriptor tails.
void output_phase(Run& run);

#endif
