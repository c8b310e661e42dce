// The contour values present in a raster, and the levels they suggest: the
// lowest and highest value, and as interval the greatest common divisor of
// the differences between consecutive values.  Used to check the answers
// against the raster and to derive the levels a command line leaves out.
#ifndef TALVERON_LEVELS_H
#define TALVERON_LEVELS_H

#include <cstdint>
#include <optional>
#include <string>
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
// Adds the levels of another part of a grid to `into`: the levels of two
// parts added give the levels of the whole, as contour_levels finds them.
void add_levels(ContourLevels& into, const ContourLevels& part);

// The answers held against the levels present, for stderr: one line on the
// levels and the answers that would fit them (empty when the raster holds
// no contour), and a warning for each way the answers leave the raster's
// contours without a band.  Messages are returned without the "talveron: "
// and "warning: " prefixes; the run goes on whatever they say.
struct AnswerCheck {
    std::string levels_line;
    std::vector<std::string> warnings;
};
// The band table is the run's: mit[1] the lowest answer, upper_value the
// highest, interval, nbplage.
// `scale`: the run's altitudes are the user's times it (the command line's
// --scale); the messages give them in the user's units.
AnswerCheck check_answers(const ContourLevels& levels, const Run& run, double scale = 1);

// The three levels of a run: those given, and the others derived from the
// contour values present (the lowest, the highest, the suggested interval).
struct RunLevels {
    int lowest = 0;
    int highest = 0;
    int interval = 0;
    bool derived_lowest = false, derived_highest = false, derived_interval = false;
};
// Fills in what is not given.  A Refusal, naming `source`, when a level
// must be derived from a raster that holds no contour pixel, or an interval
// from one that holds a single value.
RunLevels derive_levels(const ContourLevels& present, std::optional<int> lowest, std::optional<int> highest,
                        std::optional<int> interval, const std::string& source, double scale = 1);

#endif
