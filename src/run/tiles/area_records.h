// What the gap-filling stages of a tiled run hand on to one another in the
// scratch folder: the empty areas of each strip, the areas joined across
// the strips and cut into groups, each group's patch, the code counts of
// each finished strip.
#ifndef TALVERON_AREA_RECORDS_H
#define TALVERON_AREA_RECORDS_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "strip_store.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// An empty area (8-connected empty pixels of "filled"): the lines and
// columns it spans, its first pixel in scan order, its pixel count and the
// number of its stretches (runs of its pixels along a line).
struct AreaBox {
    int top, bottom, left, right;
    int seed_line, seed_col;
    std::int64_t pixels;
    std::int64_t stretches;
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

// The same window held as stretches of columns per line, only the areas'
// pixels and their ring (area_fill_task takes it when it is the smaller):
// per held cell the three 32-bit grids and the dilation's bit, the held
// cells being at most 3 x (pixels + 2 x stretches) (a stretch and the
// columns beside it, on its line and the lines above and below); per area
// pixel the lists as above; per stretch its union-find entry, its patch
// stretch and at most three held stretches; per line of the window the
// index of its held stretches; lines of "filled" read a block of at most
// 64 KiB at a time (at least one line); and the same fixed room.  Other
// areas' stretches inside the window's box also take their union-find
// entry, which the estimate leaves out.
inline std::uint64_t span_window_bytes(std::uint64_t lines, std::uint64_t pixels, std::uint64_t stretches, int nb_col) {
    const std::uint64_t line_bytes = 4 * static_cast<std::uint64_t>(nb_col);
    return 13 * 3 * (pixels + 2 * stretches) + 32 * pixels + 76 * stretches + 16 * lines +
           std::max<std::uint64_t>(line_bytes, 64 << 10) + line_bytes + (64 << 10);
}

struct TileJob;
// The memory area_fill_task(job, group) is estimated to take (the smaller
// of window_bytes and span_window_bytes of its window, the form the task
// takes), for an orchestrator that runs a group above the budget alone;
// read back from the folder after area_merge_task.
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
