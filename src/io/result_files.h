// The three result rasters and the tails of their descriptors, written from
// the encoded grids: all of NAME_m1.raw from tab, then NAME_m4.raw from
// itab1, then NAME_m2.raw from itab3, line by line, little-endian; then
// lines 4 to 6 of the three descriptors (lowest and highest value, pixel
// size).
#ifndef TALVERON_RESULT_FILES_H
#define TALVERON_RESULT_FILES_H

struct Run;
class OutputSet;

void write_results(const Run& run, OutputSet& outputs);

#endif
