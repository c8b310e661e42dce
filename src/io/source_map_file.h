// The source map on disk, NAME_source.raw beside the outputs (1 byte per
// pixel, the codes of sourcemap.h), and the summary of it on stderr.
#ifndef TALVERON_SOURCE_MAP_FILE_H
#define TALVERON_SOURCE_MAP_FILE_H

#include <string>

#include "sourcemap.h"

struct Run;
class OutputSet;

// NAME_source.raw beside the output NAME_m4.raw.
std::string source_map_path(const OutputSet& outputs);
// Counts the codes of itab3 into the census and writes them as
// NAME_source.raw, an optional file of the output set.
void write_source_map(const Run& run, OutputSet& outputs, SourceCensus& census);
// The summary block on stderr.
void print_source_summary(const Run& run, const SourceCensus& census);
// The same in one line (the shares of contours, band interpolation, mixed
// zones, gap filling and empty cells), and the warning on mixed zones.
void print_short_source_summary(const Run& run, const SourceCensus& census);

#endif
