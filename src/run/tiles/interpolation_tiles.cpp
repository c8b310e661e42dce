// The band interpolation of one strip.
#include "messages.h"
#include "tile_tasks.h"

void interpolation_task(const TileJob&, int) { throw Refusal("tiled run: interpolation not built yet"); }
