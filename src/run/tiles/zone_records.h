// What the zone stages leave in a tiled run's folder for one another, and
// the facts of the band table they share.
//
//  - "zone_labels" (int32 strip, zone_scan_task): every pixel's component
//    within its strip, numbered 0, 1, ... in the order of their first pixel,
//    or -1 for a pixel of no component.
//  - "zone_scan.<s>" (zone_scan_task): per component of strip s its pixel
//    count, first pixel, first starting stretch and the levels on its
//    boundary in short; the runs of the strip's first and last lines.
//  - "zone_levels.<s>" (zone_scan_task): per component the distinct contour
//    values on its boundary, in full.
//  - "strip_contours.<s>" (zone_scan_task): the contour indexes (1 ..
//    nbplage + 1) that pixels of strip s hold.
//  - "strip_columns.<s>" (zone_scan_task): per contour index held, the
//    columns holding it, each with its first and last line in the strip.
//  - "zone_bands.<s>" (zone_merge_task): per component of strip s the band
//    its pixels are interpolated in (0: none) and whether it lies in a mixed
//    zone.
#ifndef TALVERON_ZONE_RECORDS_H
#define TALVERON_ZONE_RECORDS_H

#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "band_values.h"
#include "messages.h"
#include "run.h"
#include "tile_job.h"

namespace zone_records {

inline const std::string labels_kind = "zone_labels";
inline std::string scan_blob(int s) { return "zone_scan." + std::to_string(s); }
inline std::string levels_blob(int s) { return "zone_levels." + std::to_string(s); }
inline std::string contours_blob(int s) { return "strip_contours." + std::to_string(s); }
inline std::string columns_blob(int s) { return "strip_columns." + std::to_string(s); }
inline std::string bands_blob(int s) { return "zone_bands." + std::to_string(s); }

// The contour values of the job's table, as the interpolation indexes them.
inline band_values::ContourValues contour_values(const TileJob& job) {
    return {job.mit.at(1), job.interval, static_cast<std::int64_t>(job.nbplage) + 1};
}

// The contour index of the empty marker (0 when it is no contour value).
inline int empty_contour(const TileJob& job) {
    return job.nbplage > 0 ? contour_values(job).index(empty_value) : 0;
}

// Whether the empty marker is the lower contour of a band: the band stamps
// then cover every empty pixel, no pixel is interpolated, and the zones of
// the census are the 4-connected areas of empty pixels of the whole grid.
inline bool empty_stamped(const TileJob& job) {
    const int c = empty_contour(job);
    return c >= 1 && c <= job.nbplage;
}

// A column of a strip holding pixels of contour index c, from line top to
// line bottom.
struct ColumnHold {
    std::int32_t c, col, top, bottom;
};

// The band and the mixed flag of each component of a strip.
struct ZoneBands {
    std::vector<std::uint16_t> band;
    std::vector<std::uint8_t> mixed;
};

inline void write_zone_bands(const TileJob& job, int s, const ZoneBands& z) {
    RecordWriter w;
    w.put_vector(z.band);
    w.put_vector(z.mixed);
    job.store.write_blob(bands_blob(s), w.bytes());
}

inline ZoneBands read_zone_bands(const TileJob& job, int s) {
    RecordReader r(job.store.read_blob(bands_blob(s)));
    ZoneBands z;
    z.band = r.get_vector<std::uint16_t>();
    z.mixed = r.get_vector<std::uint8_t>();
    if (z.band.size() != z.mixed.size()) throw Refusal("a zone record of " + job.store.folder() + " is damaged");
    return z;
}

// What one task of these stages takes per strip cell, halos included, for
// the choice of the strips' height, on contour rasters (contour pixels a few
// in a hundred).  The interpolation: the input of its window of three strips
// 12 bytes, the labels then the results 4, the zone map 2, the codes 1, the
// trees of the window's contour pixels about 2, their column index 2 and a
// byte per thread, the far values' lines up to 8.  The scan: the input and
// the labels 8, its runs and components about 2.  tile_zones_bench measured
// peaks of 19.7 to 22.4 and of 8.6 to 9.5 bytes.
inline constexpr unsigned interpolation_cell_bytes(int threads) { return 31u + static_cast<unsigned>(threads > 0 ? threads : 1); }
inline constexpr unsigned zone_scan_cell_bytes = 12;

// The job's thread count for the parallel regions of one task, given back
// when the task ends.
class TaskThreads {
public:
    explicit TaskThreads(int threads) : before_(omp_get_max_threads()) {
        if (threads > 0) omp_set_num_threads(threads);
    }
    ~TaskThreads() { omp_set_num_threads(before_); }
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

private:
    int before_;
};

inline void check_strip(const TileJob& job, int s) {
    if (s < 0 || s >= job.store.plan().strips())
        throw Refusal("no strip " + std::to_string(s) + " in " + job.store.folder());
}

}  // namespace zone_records

#endif
