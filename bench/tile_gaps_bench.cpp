// The gap filling and the smoothing of a tiled run beside the one-piece
// phases: time of each stage (its tasks one after another on this process)
// and the memory each task takes above what the process held before it
// (peak resident set, reset before every task), per strip cell or per
// window cell, against the estimate the grouping uses.  Never part of the
// tests.
//
//   tile_gaps_bench [SIZE [STRIP_LINES [TASK_BYTES [MAILLE [SCRATCH_FOLDER [THREADS [HILLS [LAYOUT [FORM]]]]]]]]]
//
// The raster: SIZE x SIZE, the contours every 50 from 200 of three hills
// (or of HILLS hills at random places), and by LAYOUT:
//   low    an empty frame, and the low ground around the hills left below
//          the lowest contour: one wide empty area whose box is the whole
//          grid, and the hills' tops, each an area of its own (default);
//   frame  the hills on a slope, contours over the whole grid, within an
//          empty frame two pixels wide;
//   l      the same with no frame: line 0 and column 0 (never labelled)
//          left empty, an L.
// FORM: the windows' form, 0 the smaller by the estimates (default), 1 held
// stretches, 2 dense.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "area_records.h"
#include "averaging.h"
#include "dilation.h"
#include "interpolation.h"
#include "messages.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "bench_clock.h"
#include "tile_tasks.h"
#include "zones.h"

namespace {

using bench::now;
using bench::peak_since;
using bench::reset_peak;

// Hills: position (fractions of the grid), width, height.
struct Hill {
    double x, y, width, height;
};

std::vector<Hill> hills(int count) {
    if (count <= 3) return {{0.35, 0.40, 0.18, 900}, {0.70, 0.65, 0.14, 700}, {0.62, 0.25, 0.10, 500}};
    std::vector<Hill> h;
    std::uint64_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    for (int k = 0; k < count; ++k) h.push_back({next(), next(), 0.01 + 0.03 * next(), 300 + 600 * next()});
    return h;
}

double altitude(const std::vector<Hill>& hs, double x, double y, int size, bool slope) {
    const double s = size;
    double z = slope ? 260 + 0.4 * (x + y) : 0;
    for (const Hill& h : hs) {
        const double dx = x / s - h.x, dy = y / s - h.y;
        if (std::abs(dx) > 5 * h.width || std::abs(dy) > 5 * h.width) continue;
        z += h.height * std::exp(-(dx * dx + dy * dy) / (2 * h.width * h.width));
    }
    return z;
}

}  // namespace

void tiled_gaps_force_window_form(int form);

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 1500;
    const int strip_lines = argc > 2 ? std::atoi(argv[2]) : 64;
    const unsigned long long task_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64ULL << 20;
    const int maille = argc > 4 ? std::atoi(argv[4]) : 3;
    const std::string folder = argc > 5 ? argv[5] : "tile_gaps_bench.tmp";
    ::mkdir(folder.c_str(), 0700);
    const std::vector<Hill> hs = hills(argc > 7 ? std::atoi(argv[7]) : 3);
    const std::string layout = argc > 8 ? argv[8] : "low";
    if (layout != "low" && layout != "frame" && layout != "l") {
        std::fprintf(stderr, "tile_gaps_bench: LAYOUT is low, frame or l, not %s\n", layout.c_str());
        return 2;
    }
    const bool slope = layout != "low";
    const int frame_width = layout == "l" ? 0 : 2;
    const int form = argc > 9 ? std::atoi(argv[9]) : 0;
    tiled_gaps_force_window_form(form);
    set_quiet(true);

    std::ostringstream console;
    Run run;
    run.out = &console;
    if (!make_grids(run, size, size)) return 1;
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) {
            const int here = static_cast<int>(altitude(hs, j, i, size, slope) / 50);
            const int right = static_cast<int>(altitude(hs, j + 1, i, size, slope) / 50);
            const int below = static_cast<int>(altitude(hs, j, i + 1, size, slope) / 50);
            const int level = std::max({here, right, below});
            const int w = frame_width;
            const bool frame = i < w || j < w || i >= size - w || j >= size - w;
            run.itab[i][j] = !frame && level >= 4 && (here != right || here != below) ? 50 * level : empty_value;
        }
    set_band_table(run, 200, slope ? 5000 : 1000, 50);
    plages(run, run.nbplage);
    unmark_zones(run);
    mark_input_pixels(run);
    interpolate_bands(run);
    SourceCensus census;
    find_band_zones(run, census);
    count_areas(run, census);
    mark_filled_pixels(run, source_interpolated);

    TileJob job;
    job.store = StripStore(folder, StripPlan{size, size, strip_lines});
    job.task_bytes = task_bytes;
    job.threads = argc > 6 ? std::atoi(argv[6]) : 1;
    job.maille = maille;
    const StripPlan& plan = job.store.plan();
    {
        std::vector<std::int32_t> v(static_cast<std::size_t>(strip_lines) * size);
        std::vector<std::uint8_t> c(v.size());
        for (int s = 0; s < plan.strips(); ++s) {
            for (int i = 0; i < plan.lines(s); ++i)
                for (int j = 0; j < size; ++j) {
                    v[static_cast<std::size_t>(i) * size + j] = run.itab[plan.first(s) + i][j];
                    c[static_cast<std::size_t>(i) * size + j] = static_cast<std::uint8_t>(run.itab3[plan.first(s) + i][j]);
                }
            job.store.write_strip("filled", s, v.data());
            job.store.write_strip("codes", s, c.data());
        }
        RecordWriter w;
        for (const std::int64_t x : {census.band_zones, census.mixed_zones, census.mixed_pixels,
                                     census.largest_mixed_zone, census.largest_mixed_levels})
            w.put(x);
        job.store.write_blob("zone_census", w.bytes());
    }
    // The one-piece phases, timed, on one thread.
    omp_set_num_threads(1);
    double t0 = now();
    dilation_phase(run);
    mark_filled_pixels(run, source_dilation);
    residual_averaging(run);
    mark_filled_pixels(run, source_averaging);
    const double one_gaps = now() - t0;
    std::vector<std::int32_t> want(static_cast<std::size_t>(size) * size);
    for (int i = 0; i < size; ++i) std::copy(run.itab[i], run.itab[i] + size, want.data() + static_cast<std::size_t>(i) * size);
    for (int i = 0; i < size; ++i) std::copy(run.itab[i], run.itab[i] + size, run.itab1[i]);
    t0 = now();
    smoothing_phase(run, maille);
    const double one_smooth = now() - t0;
    std::vector<std::int32_t> want_final(want.size());
    for (int i = 0; i < size; ++i)
        std::copy(run.itab1[i], run.itab1[i] + size, want_final.data() + static_cast<std::size_t>(i) * size);
    release_grids(run);

    struct Stage {
        const char* name;
        double seconds = 0, worst = 0;  // worst: bytes per cell
        double worst_bytes = 0;
    };
    Stage scan{"area_scan_task"}, merge{"area_merge_task"}, fill{"area_fill_task"}, finish{"strip_finish_task"},
        smooth{"smoothing_task"};
    const auto strip_task = [&](Stage& st, auto&& task) {
        for (int s = 0; s < plan.strips(); ++s) {
            const long base = reset_peak();
            const double t = now();
            task(s);
            st.seconds += now() - t;
            const double bytes = peak_since(base);
            st.worst_bytes = std::max(st.worst_bytes, bytes);
            st.worst = std::max(st.worst, bytes / static_cast<double>(plan.cells(s)));
        }
    };
    strip_task(scan, [&](int s) { area_scan_task(job, s); });
    long base = reset_peak();
    t0 = now();
    const int groups = area_merge_task(job);
    merge.seconds = now() - t0;
    merge.worst_bytes = peak_since(base);
    double worst_ratio = 0, largest_window = 0, largest_pixels = 0, largest_peak = 0, largest_ratio = 0;
    int over = 0;
    {
        RecordReader r(job.store.read_blob(area_groups_blob));
        const std::vector<AreaGroup> list = r.get_vector<AreaGroup>();
        for (int g = 0; g < groups; ++g) {
            RecordReader gr(job.store.read_blob(area_group_blob(g)));
            const int top = gr.get<int>(), bottom = gr.get<int>(), left = gr.get<int>(), right = gr.get<int>();
            const double cells = static_cast<double>(bottom - top + 1) * (right - left + 1);
            double pixels = 0;
            for (const AreaBox& a : gr.get_vector<AreaBox>()) pixels += static_cast<double>(a.pixels);
            base = reset_peak();
            const double t = now();
            area_fill_task(job, g);
            fill.seconds += now() - t;
            const double bytes = peak_since(base);
            fill.worst_bytes = std::max(fill.worst_bytes, bytes);
            fill.worst = std::max(fill.worst, bytes / cells);
            worst_ratio = std::max(worst_ratio, bytes / static_cast<double>(list[g].bytes));
            if (cells > largest_window) {
                largest_window = cells;
                largest_pixels = pixels;
                largest_peak = bytes;
                largest_ratio = bytes / static_cast<double>(list[g].bytes);
            }
            over += task_bytes != 0 && list[g].bytes > task_bytes;
        }
    }
    strip_task(finish, [&](int s) { strip_finish_task(job, s); });
    strip_task(smooth, [&](int s) { smoothing_task(job, s); });

    std::vector<std::int32_t> got(want.size());
    job.store.read_lines("done", 0, size, got.data());
    const bool same = got == want;
    job.store.read_lines(final_kind(job), 0, size, got.data());
    const bool same_final = got == want_final;

    std::printf("grid %d x %d (%s), strips of %d lines, task budget %llu bytes, smoothing %d, %d thread(s) a task, "
                "window form %d\n",
                size, size, layout.c_str(), strip_lines, task_bytes, maille, job.threads, form);
    std::printf("empty areas (8-connected) in %d groups, %d above the budget, largest window %.0f cells\n", groups,
                over, largest_window);
    std::printf("one piece: gap filling %.3f s, smoothing %.3f s\n", one_gaps, one_smooth);
    for (const Stage* st : {&scan, &merge, &fill, &finish, &smooth}) {
        std::printf("%-18s %8.3f s   peak above the start: %10.0f bytes", st->name, st->seconds, st->worst_bytes);
        if (st != &merge) std::printf(" (%.1f per %s cell)", st->worst, st == &fill ? "window" : "strip");
        std::printf("\n");
    }
    std::printf("area_fill_task: largest peak / estimate %.2f; the largest window: %.0f cells, %.0f of them its "
                "areas', %.0f bytes, %.2f of its estimate\n",
                worst_ratio, largest_window, largest_pixels, largest_peak, largest_ratio);
    std::printf("equal to the one-piece run: done %s, final %s\n", same ? "yes" : "NO", same_final ? "yes" : "NO");
    return same && same_final ? 0 : 1;
}
