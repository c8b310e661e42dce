// The census of a tiled run, from its stages' records.
#include "messages.h"
#include "tile_tasks.h"

SourceCensus tile_census(const TileJob&) { throw Refusal("tiled run: census not built yet"); }
