// The three result rasters and the tails of their descriptors: NAME_m1.raw
// (1 byte a pixel), NAME_m2.raw (2 bytes, little-endian) and NAME_m4.raw
// (itab1, 4 bytes, little-endian), line by line from line 0; then lines 4
// to 6 of the three descriptors (lowest and highest value, pixel size).
#ifndef TALVERON_RESULT_FILES_H
#define TALVERON_RESULT_FILES_H

#include <functional>

struct Run;
class OutputSet;
struct OutputFile;

// The six outputs of a run's output set, by what they are: the 1-, 2- and
// 4-byte rasters NAME_m1.raw, NAME_m2.raw, NAME_m4.raw and their
// descriptors NAME_m1.txt, NAME_m2.txt, NAME_m4.txt.
struct ResultFiles {
    OutputFile& m1_raster;
    OutputFile& m2_raster;
    OutputFile& m4_raster;
    OutputFile& m1_descriptor;
    OutputFile& m2_descriptor;
    OutputFile& m4_descriptor;
};
ResultFiles result_files(OutputSet& outputs);

// Puts lines first .. first + count - 1 of the 1- and 2-byte rasters, as
// their files hold them, at one (nb_col bytes a line) and two (2 nb_col
// bytes a line).  Called from several threads at once.
using LineEncoder = std::function<void(int first, int count, unsigned char* one, unsigned char* two)>;

// The rasters are made a strip of lines at a time: strips are encoded on
// several threads and written in order while the next ones are encoded,
// the 4-byte raster (the grid itself) on a thread of its own, which goes on
// while `meanwhile` (if any) runs after the other two.  Each file's
// writeback starts as soon as it is complete.  The descriptor tails are
// written last.
void write_results(const Run& run, OutputSet& outputs, const LineEncoder& encode,
                   const std::function<void()>& meanwhile = {});

// The same six files from the final grid's lines, for a grid not held
// whole: line(i) gives line i (nb_col values, valid until the next call),
// asked in order from line 0 twice, once for the range (run.min_al and
// run.max_al as find_range sets them) and once for the encodings.
void write_results_by_lines(Run& run, OutputSet& outputs, const std::function<const int*(int)>& line);

#endif
