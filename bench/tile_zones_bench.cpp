// The zone labelling, the band interpolation and the census of the zones of
// a tiled run beside the one-piece phases, on the synthetic terrain's
// contour raster: the median over three rounds of each stage's time (its
// tasks one after another on this process) and the largest memory a task
// takes above what the process held before it (peak resident set, reset
// before every task), per strip cell.  The results are checked against the
// one-piece run's.  Never part of the tests.
//
//   tile_zones_bench [SIZE [STRIP_LINES [BANDS [SCRATCH_FOLDER [THREADS]]]]]
#include <malloc.h>
#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interpolation.h"
#include "run.h"
#include "sourcemap.h"
#include "synth_terrain.h"
#include "bench_clock.h"
#include "tile_tasks.h"
#include "zones.h"

namespace {

using bench::now;
using bench::peak_since;
using bench::reset_peak;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Stage {
    double seconds = 0;
    double bytes_per_cell = 0;  // largest over its tasks
};

// Runs task(s) for every strip, one after another; time and the largest
// peak per strip cell.
template <typename Task>
Stage each_strip(const TileJob& job, Task task) {
    Stage st;
    const double t0 = now();
    for (int s = 0; s < job.store.plan().strips(); ++s) {
        const long base = reset_peak();
        task(s);
        st.bytes_per_cell = std::max(st.bytes_per_cell, peak_since(base) / static_cast<double>(job.store.plan().cells(s)));
    }
    st.seconds = now() - t0;
    return st;
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int strip_lines = argc > 2 ? std::atoi(argv[2]) : 200;
    const int bands = argc > 3 ? std::atoi(argv[3]) : 30;
    const std::string folder = argc > 4 ? argv[4] : "tile_zones_bench.d";
    const int threads = argc > 5 ? std::atoi(argv[5]) : 2;
    ::mkdir(folder.c_str(), 0700);

    synth::Params p;
    p.lines = p.cols = size;
    p.bands = bands;
    const synth::Contours c = synth::make_contours(p);
    Run table;
    if (!set_band_table(table, c.lowest, c.highest, c.interval)) return 1;
    TileJob job;
    job.store = StripStore(folder, StripPlan{size, size, strip_lines});
    take_band_table(job, table);
    job.threads = threads;
    save_job(job);
    const StripPlan& plan = job.store.plan();
    for (int s = 0; s < plan.strips(); ++s)
        job.store.write_strip("input", s, c.raster.data() + static_cast<std::size_t>(plan.first(s)) * size);

    std::vector<double> scan, merge, interp, whole_zones, whole_interp, whole_census;
    double scan_bytes = 0, interp_bytes = 0;
    Run run;
    std::ostringstream con;
    run.out = &con;
    SourceCensus census;
    for (int round = 0; round < 3; ++round) {
        const Stage a = each_strip(job, [&](int s) { zone_scan_task(job, s); });
        double t0 = now();
        zone_merge_task(job);
        merge.push_back(now() - t0);
        const Stage b = each_strip(job, [&](int s) { interpolation_task(job, s); });
        scan.push_back(a.seconds);
        interp.push_back(b.seconds);
        scan_bytes = std::max(scan_bytes, a.bytes_per_cell);
        interp_bytes = std::max(interp_bytes, b.bytes_per_cell);

        // The one-piece phases, at the same thread count.
        release_grids(run);
        if (!make_grids(run, size, size) || !set_band_table(run, c.lowest, c.highest, c.interval)) return 1;
        for (int i = 0; i < size; ++i)
            std::memcpy(run.itab[i], c.raster.data() + static_cast<std::size_t>(i) * size, sizeof(int) * size);
        omp_set_num_threads(threads);
        t0 = now();
        plages(run, run.nbplage);
        unmark_zones(run);
        mark_input_pixels(run);
        double t1 = now();
        interpolate_bands(run);
        double t2 = now();
        census = SourceCensus{};
        find_band_zones(run, census);
        mark_filled_pixels(run, source_interpolated);
        whole_zones.push_back(t1 - t0);
        whole_interp.push_back(t2 - t1);
        whole_census.push_back(now() - t2);
    }

    std::size_t differing = 0;
    for (int s = 0; s < plan.strips(); ++s) {
        const auto filled = job.store.read_strip<std::int32_t>("filled", s);
        const auto codes = job.store.read_strip<std::uint8_t>("codes", s);
        for (int i = 0; i < plan.lines(s); ++i)
            for (int j = 0; j < size; ++j) {
                const std::size_t k = static_cast<std::size_t>(i) * size + j;
                differing += filled[k] != run.itab[plan.first(s) + i][j] || codes[k] != run.itab3[plan.first(s) + i][j];
            }
    }
    RecordReader r(job.store.read_blob("zone_census"));
    const std::int64_t want[5] = {census.band_zones, census.mixed_zones, census.mixed_pixels, census.largest_mixed_zone,
                                  census.largest_mixed_levels};
    bool census_equal = true;
    for (const std::int64_t v : want) census_equal &= r.get<std::int64_t>() == v;

    std::printf("%d x %d, %d bands, strips of %d lines (%d), %d threads\n", size, size, table.nbplage, strip_lines,
                plan.strips(), threads);
    std::printf("  tiled:     zone scans %.3f s (at most %.1f bytes a strip cell), merge %.3f s, interpolation %.3f s "
                "(at most %.1f bytes a strip cell)\n",
                median(scan), scan_bytes, median(merge), median(interp), interp_bytes);
    std::printf("  one piece: labelling %.3f s, interpolation %.3f s, census of the zones %.3f s\n", median(whole_zones),
                median(whole_interp), median(whole_census));
    std::printf("  %zu pixels differ, census %s\n", differing, census_equal ? "equal" : "DIFFERS");
    return differing == 0 && census_equal ? 0 : 1;
}
