// The gap filling in tiles: the empty areas found across strips, each
// filled as a task of its own.
#include "messages.h"
#include "tile_tasks.h"

void area_scan_task(const TileJob&, int) { throw Refusal("tiled run: area scan not built yet"); }
int area_merge_task(const TileJob&) { throw Refusal("tiled run: area merge not built yet"); }
int area_groups(const TileJob&) { throw Refusal("tiled run: area merge not built yet"); }
void area_fill_task(const TileJob&, int) { throw Refusal("tiled run: area fill not built yet"); }
void strip_finish_task(const TileJob&, int) { throw Refusal("tiled run: strip finish not built yet"); }
