// The smoothing of one strip, from the lines around it.
//
// A line's smoothed values read the lines of its window only, and the
// window is placed by the line's number in the whole grid (shifted into
// the grid at its first and last lines), so a strip needs the "done" lines
// its windows reach, above and below it, and nothing else: the phase's own
// line loop (smooth_lines) runs over them, cell for cell the same
// arithmetic.
#include <cstdint>
#include <string>
#include <vector>

#include "area_records.h"
#include "messages.h"
#include "smoothing.h"
#include "tile_tasks.h"

void smoothing_task(const TileJob& job, int s) {
    if (job.maille <= 1) return;  // the final grid is "done"
    const StripPlan& plan = job.store.plan();
    if (const char* problem = smoothing_size_problem(job.maille, plan.nb_lig, plan.nb_col))
        throw Refusal(std::string("tiled run: smoothing size ") + std::to_string(job.maille) + ": " + problem);
    const int i0 = plan.first(s), i1 = i0 + plan.lines(s);
    if (i1 <= i0) throw Refusal("tiled run: no strip " + std::to_string(s) + " in " + job.store.folder());
    int first = 0, last = 0;
    smoothing_window_lines(job.maille, plan.nb_lig, i0, i1, first, last);
    const std::size_t cols = static_cast<std::size_t>(plan.nb_col);
    std::vector<std::int32_t> lines(static_cast<std::size_t>(last - first + 1) * cols);
    job.store.read_lines("done", first, last - first + 1, lines.data());
    std::vector<std::int32_t> out(plan.cells(s));
    std::vector<const int*> rows;
    std::vector<int*> targets;
    for (int i = first; i <= last; ++i) rows.push_back(lines.data() + static_cast<std::size_t>(i - first) * cols);
    for (int i = i0; i < i1; ++i) targets.push_back(out.data() + static_cast<std::size_t>(i - i0) * cols);
    smooth_lines(job.maille, plan.nb_lig, plan.nb_col, rows.data(), first, i0, i1, targets.data());
    job.store.write_strip("final", s, out.data());
}

std::string final_kind(const TileJob& job) { return job.maille > 1 ? "final" : "done"; }
