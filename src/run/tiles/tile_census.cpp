// The census of a tiled run, from its stages' records: the band zones'
// from the zone merge, the empty areas' from the area merge, the pixel
// counts by code summed over the finished strips.
#include <cstdint>

#include "area_records.h"
#include "messages.h"
#include "tile_tasks.h"

SourceCensus tile_census(const TileJob& job) {
    SourceCensus census;
    {
        RecordReader r(job.store.read_blob("zone_census"));
        census.band_zones = r.get<std::int64_t>();
        census.mixed_zones = r.get<std::int64_t>();
        census.mixed_pixels = r.get<std::int64_t>();
        census.largest_mixed_zone = r.get<std::int64_t>();
        census.largest_mixed_levels = r.get<std::int64_t>();
    }
    {
        RecordReader r(job.store.read_blob(area_census_blob));
        census.empty_areas = r.get<std::int64_t>();
        census.largest_empty_area = r.get<std::int64_t>();
    }
    for (int s = 0; s < job.store.plan().strips(); ++s) {
        RecordReader r(job.store.read_blob(code_count_blob(s)));
        for (std::int64_t& n : census.pixels) n += r.get<std::int64_t>();
    }
    return census;
}
