// Where each altitude came from: a per-pixel source map, so a user sees where
// the surface rests on contours and where it was only filled (written out by
// source_map_file.h).
//
// Codes: 1 contour pixel (input value), 2 interpolated between two contours
// (band zone), 5 interpolated in a mixed zone, 3 stamped by the dilation,
// 4 filled by the averaging, 0 still empty.  A mixed zone is a band zone
// whose 4-neighbour boundary holds contour values other than its band's two
// bounds: it is interpolated from those two only, although other contours
// surround it (a frame of empty pixels around the lines joins every area
// along the edge into one such zone).  The map lives in itab3, which no
// other phase uses, from the input's read to the output, which writes it
// out; the encodings make their images in buffers of their own.  The
// refined steps give codes 6 to 11 (refined.h).
#ifndef TALVERON_SOURCEMAP_H
#define TALVERON_SOURCEMAP_H

#include <cstdint>

#include "phase_grids.h"

enum SourceCode : unsigned short {
    source_empty = 0,
    source_contour = 1,
    source_interpolated = 2,
    source_dilation = 3,
    source_averaging = 4,
    source_mixed_zone = 5,
};
inline constexpr int source_codes = 12;  // 6 .. 11: the refined steps

struct SourceCensus {
    std::int64_t pixels[source_codes] = {};  // by code
    std::int64_t band_zones = 0;                              // labelled zones
    std::int64_t mixed_zones = 0;                             // of which mixed
    std::int64_t mixed_pixels = 0;
    std::int64_t largest_mixed_zone = 0;    // pixels
    std::int64_t largest_mixed_levels = 0;  // distinct contour values on its boundary
    std::int64_t empty_areas = 0;           // 4-connected areas left to the gap filling
    std::int64_t largest_empty_area = 0;    // pixels
};

// Each in two forms: on the run's grids, and on the grids given.

// After the input is read: code 1 for every non-empty pixel, 0 elsewhere.
void mark_input_pixels(Run& run);
void mark_input_pixels(const Run& run, const SourceMarkingGrids& grids);
// After a phase: `code` for every pixel it filled (still 0 in the map, no
// longer empty in the altitudes).
void mark_filled_pixels(Run& run, SourceCode code);
void mark_filled_pixels(const Run& run, const SourceMarkingGrids& grids, SourceCode code);
// After the band interpolation, before its pixels are marked: counts the
// band zones (pixels empty in the input that carry a band number in the
// zone map), finds the mixed ones and gives their pixels code 5 in the map.
void find_band_zones(Run& run, SourceCensus& census);
void find_band_zones(const Run& run, const ZoneCensusGrids& grids, SourceCensus& census);
// After the band interpolation: counts the areas left empty in the
// altitudes.  No grid is written.
void count_areas(const Run& run, SourceCensus& census);
void count_areas(const Run& run, const AreaCensusGrids& grids, SourceCensus& census);

// The pixel count of each code in the map (itab3), into census.pixels.
void count_source_codes(const Run& run, SourceCensus& census);
void count_source_codes(const Run& run, const SourceMapGrids& grids, SourceCensus& census);

#endif
