// Zones in strips: each strip labelled on its own, the labels joined across
// the strips' borders.
#include "messages.h"
#include "tile_tasks.h"

void zone_scan_task(const TileJob&, int) { throw Refusal("tiled run: zone scan not built yet"); }
void zone_merge_task(const TileJob&) { throw Refusal("tiled run: zone merge not built yet"); }
