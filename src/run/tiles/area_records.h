// What the gap-filling stages of a tiled run hand on to one another in the
// scratch folder: the empty areas of each strip, the areas joined across
// the strips and cut into groups, each group's patch, the code counts of
// each finished strip.
#ifndef TALVERON_AREA_RECORDS_H
#define TALVERON_AREA_RECORDS_H

#include <cstdint>
#include <string>

#include "strip_store.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// An empty area (8-connected empty pixels of "filled"): the lines and
// columns it spans, its first pixel in scan order and its pixel count.
struct AreaBox {
    int top, bottom, left, right;
    int seed_line, seed_col;
    std::int64_t pixels;
};

// A group of areas filled by one task: the lines its areas span (first ..
// last) and the memory its window takes, estimated.
struct AreaGroup {
    int first_line, last_line;
    std::uint64_t bytes;
};

// A stretch of a patch: columns first .. last of a line of the grid.
struct PatchStretch {
    int line, first, last;
};

inline std::string area_scan_blob(int strip) { return "area_scan." + std::to_string(strip); }
inline const char* area_groups_blob = "area_groups";
inline std::string area_group_blob(int group) { return "area_group." + std::to_string(group); }
inline std::string area_patch_blob(int group, int strip) {
    return "area_patch." + std::to_string(group) + "." + std::to_string(strip);
}
inline const char* area_census_blob = "area_census";
inline std::string code_count_blob(int strip) { return "code_count." + std::to_string(strip); }

// Memory the window of a group takes while it is filled: lines x cols
// window cells, `pixels` of them in the group's areas, lines of nb_col
// cells read one at a time.  Per window cell its three 32-bit grids, the
// dilation's bit and the union-find of the window's stretches (at most one
// per two cells); per area pixel the dilation's and the averaging's lists,
// the patch and its record; and some fixed room (the bench's
// tile_gaps_bench measures the peaks against it).
inline std::uint64_t window_bytes(std::uint64_t lines, std::uint64_t cols, std::uint64_t pixels, int nb_col) {
    return 15 * lines * cols + 32 * pixels + 4 * static_cast<std::uint64_t>(nb_col) + 32 * lines + (64 << 10);
}

struct TileJob;
// The memory area_fill_task(job, group) is estimated to take (window_bytes
// of its window), for an orchestrator that runs a group above the budget
// alone; read back from the folder after area_merge_task.
std::uint64_t area_group_bytes(const TileJob& job, int group);

// The OpenMP thread count of one task (job.threads; 0 or less: as it is),
// the count before given back after it.
class TaskThreads {
public:
    explicit TaskThreads(int threads) {
#ifdef _OPENMP
        before_ = omp_get_max_threads();
        if (threads > 0) omp_set_num_threads(threads);
#else
        (void)threads;
#endif
    }
    ~TaskThreads() {
#ifdef _OPENMP
        omp_set_num_threads(before_);
#endif
    }
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

private:
    int before_ = 1;
};

#endif
