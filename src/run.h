// The data of one run of talveron: grids, band table, counters and the
// console stream, in one structure that every phase receives.
//
// A real run builds it in the file-set dialogue; a test builds a small one
// in memory with make_grids() and a string stream as console.
#ifndef TALVERON_RUN_H
#define TALVERON_RUN_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "fileset.h"

// Marker of a pixel without altitude in the 32-bit grids.
inline constexpr int empty_value = 10000000;

// Zone-map cells are 16 bits wide, so the band table may hold this many
// bands (realistic maps have several hundred).
using zone_t = unsigned short;
inline constexpr int max_bands = 65535;

struct Run {
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    // Console: the dialogue and progress messages (stdout in a real run).
    std::ostream* out = nullptr;

    // Grid dimensions and the pixel size carried to the descriptors.
    int nb_lig = 0;
    int nb_col = 0;
    int taille_pix = 0;
    int val = 0;  // bytes-per-pixel field of the descriptors

    // The five grids, nb_lig lines of nb_col cells, [line][column].
    zone_t** tab = nullptr;            // zone map (band numbers), then the 1-byte image
    int** itab = nullptr;              // altitudes
    int** itab1 = nullptr;             // per-band scratch, working grid, final grid
    int** itab2 = nullptr;             // merge buffer, working grid
    unsigned short** itab3 = nullptr;  // 2-byte image

    // Band table: band k (1 .. nbplage) runs from mit[k] to mat[k]; entry 0
    // is unused.  Both vectors hold at least two entries.
    std::vector<int> mit;
    std::vector<int> mat;
    int nbplage = 0;
    int upper_value = 0;
    int interval = 0;

    // Counters shared by phases.
    int nb_pix_mod = 0;
    int modif = 0;
    int min_al = 0;
    int max_al = 0;

    // Input raster and the six outputs (unused by in-memory tests).
    FileSet files;
};

// Allocates the five grids, zero-filled.  False (and nothing allocated)
// when any of them cannot be had.
bool make_grids(Run& run, int nb_lig, int nb_col);
void release_grids(Run& run);

// Builds the band table from the three altitude answers.  nbplage is the
// quotient (upper - lower) / interval truncated toward zero; mat[1] is set
// whatever the count.  Returns false, leaving the table untouched, when the
// interval is 0 or the count exceeds max_bands.
bool set_band_table(Run& run, int lower, int upper, int interval);
// The band count those answers give, in 64 bits (interval must not be 0).
std::int64_t band_count(int lower, int upper, int interval);

// Grids smaller than this run their parallel loops on one thread: starting
// the threads would cost more than the work.
inline constexpr std::int64_t parallel_cells = std::int64_t{1} << 14;
inline bool worth_threads(const Run& run) {
    return static_cast<std::int64_t>(run.nb_lig) * run.nb_col >= parallel_cells;
}

// printf-style write to the run's console.
void say(Run& run, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
