// Where each altitude came from: a per-pixel source map written beside the
// outputs, and a short summary on stderr, so a user sees where the surface
// rests on contours and where it was only filled.
//
// Codes: 1 contour pixel (input value), 2 interpolated between two contours
// (band zone), 3 stamped by the dilation, 4 filled by the averaging, 0 still
// empty.  The map lives in itab3, which is idle until the output phase, and
// is written out before that phase encodes the 2-byte image there.
#ifndef TALVERON_SOURCEMAP_H
#define TALVERON_SOURCEMAP_H

#include <cstdint>
#include <string>

struct Run;

enum SourceCode : unsigned short {
    source_empty = 0,
    source_contour = 1,
    source_interpolated = 2,
    source_dilation = 3,
    source_averaging = 4,
};

struct SourceCensus {
    std::int64_t pixels[5] = {0, 0, 0, 0, 0};  // by code
    std::int64_t band_zones = 0;               // labelled zones
    std::int64_t empty_areas = 0;              // 4-connected areas left to the gap filling
    std::int64_t largest_empty_area = 0;       // pixels
};

// After the input is read: code 1 for every non-empty pixel, 0 elsewhere.
void mark_input_pixels(Run& run);
// After a phase: `code` for every pixel it filled (still 0 in the map, no
// longer empty in itab).
void mark_filled_pixels(Run& run, SourceCode code);
// After the band interpolation: counts the labelled zones and the areas left
// empty, using itab1 and itab2 as scratch (both are idle at that point).
void count_areas(Run& run, SourceCensus& census);
// NAME_source.raw beside the output NAME_m4.raw.
std::string source_map_path(const Run& run);
// Counts the codes and writes NAME_source.raw (and its header) beside the
// outputs, committed with them.
void write_source_map(Run& run, SourceCensus& census);
// The summary block on stderr.
void print_source_summary(const Run& run, const SourceCensus& census);

#endif
