// The encodings of the final grid: the altitude range of itab1 and its 1-
// and 2-byte images (in tab and itab3); result_files.h writes them out.
#ifndef TALVERON_ENCODINGS_H
#define TALVERON_ENCODINGS_H

struct Run;

// Widens *Minv and *maxv to cover every value of the grid, printing progress
// every 200 lines and the result.
void Min_max(Run& run, int* Minv, int* maxv, int** tab, int NBcol, int NBlig);

// The 1-byte stretch of z over [min_al, max_al], rounded half up; 0 for a
// flat range.
unsigned char stretch_byte(int z, int min_al, int max_al);
// The 2-byte value: z / 10 truncated toward zero, modulo 65536.
unsigned short tenth_word(int z);

// Range scan (with its messages) and the two encodings into tab and itab3.
void encode_outputs(Run& run);

#endif
