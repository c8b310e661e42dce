// The smoothing of one strip, from the lines around it.
#include "messages.h"
#include "tile_tasks.h"

void smoothing_task(const TileJob&, int) { throw Refusal("tiled run: smoothing not built yet"); }
std::string final_kind(const TileJob& job) { return job.maille > 1 ? "final" : "done"; }
