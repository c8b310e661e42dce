// The tasks of a tiled run, in the order they run.  Each takes the job and
// the number of its strip (or group); it reads what the earlier stages left
// in the job's folder and writes files of its own there, nothing else, so
// that the tasks of one stage may run at once on any threads, processes or
// machines that share the folder, and a task may be run again.  A merge
// runs once, on one process, between two stages.
//
// Every result equals the one-piece run's (run_phases) pixel for pixel:
// the strips only say where the work is cut.
//
// | stage                 | task per      | reads                        | writes                                  |
// |-----------------------|---------------|------------------------------|-----------------------------------------|
// | (front end)           | strip         | the input raster             | "input" (int32)                         |
// | zone_scan_task        | strip         | "input"                      | its labels and records                  |
// | zone_merge_task       | once          | the zone scans' records      | the band of every zone, census of zones |
// | interpolation_task    | strip         | "input", the zones           | "filled" (int32), "codes" (uint8)       |
// | area_scan_task        | strip         | "filled"                     | its labels and records                  |
// | area_merge_task       | once          | the area scans' records      | the areas, cut into groups              |
// | area_fill_task        | area group    | "filled" around its areas    | the group's patch                       |
// | strip_finish_task     | strip         | "filled", "codes", patches   | "done" (int32), "done_codes" (uint8)    |
// | smoothing_task        | strip         | "done" (with a halo)         | "final" (int32)                         |
// | (front end)           | once, in order| final_kind(job), census      | the output                              |
//
// "filled" is itab after the band interpolation; "codes" the source map
// then (0 empty, 1 contour pixel, 2 interpolated, 5 mixed zone); "done" is
// itab after the dilation and the averaging, "done_codes" the source map
// with 3 and 4 added; "final" is itab1 after the smoothing.
#ifndef TALVERON_TILE_TASKS_H
#define TALVERON_TILE_TASKS_H

#include <string>

#include "sourcemap.h"
#include "tile_job.h"

void zone_scan_task(const TileJob& job, int strip);
void zone_merge_task(const TileJob& job);
void interpolation_task(const TileJob& job, int strip);
void area_scan_task(const TileJob& job, int strip);
// Returns the number of area groups (tasks of area_fill_task).
int area_merge_task(const TileJob& job);
// The number of groups area_merge_task made (read back from the folder).
int area_groups(const TileJob& job);
void area_fill_task(const TileJob& job, int group);
void strip_finish_task(const TileJob& job, int strip);
void smoothing_task(const TileJob& job, int strip);

// The kind whose strips hold the final grid: "final" when the job smooths,
// "done" otherwise (smoothing_task then writes nothing).
std::string final_kind(const TileJob& job);

// The census of the whole run, as run_phases leaves it before the output
// (every field of SourceCensus, pixel counts by code included), from the
// records of the stages.
SourceCensus tile_census(const TileJob& job);

#endif
