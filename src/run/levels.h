// The contour values present in a raster, and the levels they suggest: the
// lowest and highest value, and as interval the greatest common divisor of
// the differences between consecutive values.  Used to check the answers
// against the raster and to derive the levels a command line leaves out.
#ifndef TALVERON_LEVELS_H
#define TALVERON_LEVELS_H

#include <cstdint>
#include <vector>

struct Run;

struct ContourLevel {
    int value = 0;
    std::int64_t pixels = 0;
};

struct ContourLevels {
    std::vector<ContourLevel> levels;  // increasing values, each present at least once
    std::int64_t contour_pixels = 0;   // pixels that are not empty

    bool empty() const { return levels.empty(); }
    int lowest() const { return levels.front().value; }
    int highest() const { return levels.back().value; }
    // The greatest common divisor of the differences between consecutive
    // values; 0 with fewer than two values.  Never overflows: differences of
    // 32-bit values are formed in 64 bits, and so is the divisor.
    std::int64_t suggested_interval() const;
};

// The distinct non-empty values of a grid of nb_lig x nb_col (itab of a run
// just after its input was read), with their pixel counts.
ContourLevels contour_levels(const int* const* grid, int nb_lig, int nb_col);
ContourLevels contour_levels(const Run& run);

#endif
