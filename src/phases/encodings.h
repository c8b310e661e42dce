// The encodings of the final grid: the altitude range of itab1 and its 1-
// and 2-byte images, made a strip of lines at a time as result_files.h
// writes them out (they are never held whole).
#ifndef TALVERON_ENCODINGS_H
#define TALVERON_ENCODINGS_H

struct Run;

// Widens *Minv and *maxv to cover every value of the grid, printing progress
// every 200 lines and the result.  The lines are scanned on several threads
// and the progress printed after them: the same text, and the extremes do
// not depend on the order of the visits.
void Min_max(Run& run, int* Minv, int* maxv, const int* const* tab, int NBcol, int NBlig);

// The 1-byte stretch of z over [min_al, max_al], rounded half up; 0 for a
// flat range.
unsigned char stretch_byte(int z, int min_al, int max_al);
// The 2-byte value: z / 10 truncated toward zero, modulo 65536.
unsigned short tenth_word(int z);

// The range scan with its messages: min_al and max_al from 1000000 and
// -1000000, widened over itab1.
void find_range(Run& run);

// Lines first .. first + count - 1 of itab1 as the 1- and 2-byte rasters
// hold them, over the range found: nb_col bytes a line into one, and
// 2 nb_col bytes a line, little-endian, into two.
void encode_lines(const Run& run, int first, int count, unsigned char* one, unsigned char* two);

#endif
