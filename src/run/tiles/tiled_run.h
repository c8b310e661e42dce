// The tiled run on this machine: the strips' size from a memory budget, and
// every stage of tile_tasks.h in its order, the tasks of a stage on a pool
// of threads.
#ifndef TALVERON_TILED_RUN_H
#define TALVERON_TILED_RUN_H

#include <functional>

#include "tile_job.h"

// What one strip task of `threads` OpenMP threads holds per cell of its
// strip, halos and the strips it reads included (the largest of the
// stages' own estimates, zone_records.h): the budget is cut into strips
// from it.
unsigned long long strip_cell_bytes(int threads);
// Strips are made at least this high when the budget lets them be, so
// that a task's halos stay a small part of its work.
constexpr int preferred_strip_lines = 128;

// How a grid is cut for a budget: the strips' height, the tasks of a stage
// run at once, the OpenMP threads of each, and the memory each may take.
struct TilePlan {
    int strip_lines = 1;
    int parallel_tasks = 1;
    int task_threads = 1;
    unsigned long long task_bytes = 0;
};

// The plan for nb_lig x nb_col within `budget` bytes (what the tasks may
// take together) on `threads` threads: as many tasks at once as the threads
// while each gets strips of preferred_strip_lines, else fewer tasks of
// more threads each.  A Refusal when the budget cannot hold one line of a
// task.
TilePlan plan_tiles(long long nb_lig, long long nb_col, unsigned long long budget, int threads);

// The same with the strips' height given (strip_lines >= 1): the tasks and
// their threads for it, task_bytes 0 (no bound).
TilePlan plan_tiles_of_height(long long nb_lig, int strip_lines, int threads);

// The bytes a task of `threads` threads on strips of `strip_lines` lines of
// nb_col columns holds.
unsigned long long task_bytes(long long strip_lines, long long nb_col, int threads = 1);

// Every stage from zone_scan_task to smoothing_task, in order, over the
// job's folder (its "input" strips written): the tasks of a stage on
// `parallel_tasks` threads at once, each task at job.threads OpenMP
// threads; a merge once, on this thread, between two stages.  `progress`
// (may be empty) receives the fraction of the tiles done, from the
// threads in turn; it may throw to stop the run.  The first failure stops
// the stage (tasks not begun are not begun) and is thrown once every
// running task has ended: a Refusal as it is, any other failure as a
// Refusal naming the stage and the strip.  Once the strips are finished,
// their "input", "filled" and "codes" files, which no later stage reads,
// are removed.
void run_tile_tasks(const TileJob& job, int parallel_tasks, const std::function<void(double)>& progress);

#endif
