// Band zone labelling and distance-ratio interpolation, step by step the slow
// way: the line scan looks for the bounds of every empty pixel along its
// line and tries every band in turn, the fill keeps its seeds on an explicit
// stack (growing, without the fixed 9999-seed limit), and every zone pixel
// visits every entry of both contour lists with one square root each.
#ifndef TALVERON_LITERAL_BANDS_H
#define TALVERON_LITERAL_BANDS_H

#include <cstdint>
#include <vector>

struct Run;

namespace literal {

void plages(Run& run, int nbplage);
void rempli(Run& run, int ilig, int jcol, int ival2);
// All bands with their messages, the merge and the copy into itab.
void interpolate_bands(Run& run);

// Test support: a small random contour raster and band answers, for the
// differential tests and the benchmark.  Its patterns: smooth terrain cut
// into rasterised contour lines, nested rings, stripes and noise, then
// broken lines, a missing contour value, stray off-grid values and edited
// borders.  Tables include no band, a descending table, values near the
// 32-bit limits and tables holding empty_value.
struct BandRaster {
    int lines = 0;
    int cols = 0;
    int lower = 0;
    int upper = 0;
    int interval = 1;
    std::vector<int> cells;  // line by line
};
// Sides from min_side (at least 1) to max_side.
BandRaster random_band_raster(std::uint64_t seed, int min_side, int max_side);

}  // namespace literal

#endif
