// Where each altitude came from: a per-pixel source map, so a user sees where
// the surface rests on contours and where it was only filled (written out by
// source_map_file.h).
//
// Codes: 1 contour pixel (input value), 2 interpolated between two contours
// (band zone), 3 stamped by the dilation, 4 filled by the averaging, 0 still
// empty.  The map lives in itab3, which is idle until the encodings, and is
// written out before they encode the 2-byte image there.
#ifndef TALVERON_SOURCEMAP_H
#define TALVERON_SOURCEMAP_H

#include <cstdint>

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
// After the band interpolation: counts the labelled zones (from tab and the
// map) and the areas left empty in itab.  No grid is written.
void count_areas(const Run& run, SourceCensus& census);

#endif
