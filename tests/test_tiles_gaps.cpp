// The gap filling and the smoothing of a tiled run against the one-piece
// phases: "filled" and "codes" made by the one-piece band interpolation and
// cut into strips of 1 to 7 lines; the areas found, joined, grouped and
// filled by the tasks, in shuffled orders; "done", its codes, "final" and
// the census compared with dilation_phase, residual_averaging, the source
// map's marks, its count and smoothing_phase on the whole grid.
#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numeric>
#include <random>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "area_records.h"
#include "averaging.h"
#include "board.h"
#include "dilation.h"
#include "e2e_util.h"
#include "interpolation.h"
#include "messages.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "switches.h"
#include "tile_tasks.h"
#include "zones.h"

// Every allocation of this test program through operator new, counted
// while a test asks (the bytes live now and their peak).
namespace {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0}, peak_bytes{0};

void* counted_new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed)) {
        const std::int64_t now =
            live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
            static_cast<std::int64_t>(malloc_usable_size(p));
        std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
        while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    if (counting.load(std::memory_order_relaxed))
        live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
// The nothrow forms too (the standard library's temporary buffers use
// them), so that every block is taken and given back by the same pair.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

constexpr int E = empty_value;

// The one-piece run from the input to the smoothing, with the grids taken
// where the tiled stages take over and where they end.
struct OnePiece {
    int lines = 0, cols = 0;
    std::vector<std::int32_t> filled, done;
    std::vector<std::uint8_t> codes, done_codes;
    SourceCensus census;  // after the count of the source map
    std::vector<std::int32_t> final_grid(const std::vector<std::int32_t>& from, int maille) const;
};

std::vector<std::int32_t> flat(const Run& run, int* const* m) {
    std::vector<std::int32_t> v;
    for (int i = 0; i < run.nb_lig; ++i) v.insert(v.end(), m[i], m[i] + run.nb_col);
    return v;
}

std::vector<std::uint8_t> flat_codes(const Run& run) {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < run.nb_lig; ++i)
        for (int j = 0; j < run.nb_col; ++j) v.push_back(static_cast<std::uint8_t>(run.itab3[i][j]));
    return v;
}

// A band table: lower and upper altitudes and the interval.
struct Bands {
    int lower = 100, upper = 140, interval = 10;
};

OnePiece one_piece(const Grid& input, Bands bands = {}) {
    Board b(input);
    Run& run = b.run;
    EXPECT_TRUE(set_band_table(run, bands.lower, bands.upper, bands.interval));
    OnePiece o;
    o.lines = run.nb_lig;
    o.cols = run.nb_col;
    plages(run, run.nbplage);
    unmark_zones(run);
    mark_input_pixels(run);
    interpolate_bands(run);
    find_band_zones(run, o.census);
    count_areas(run, o.census);
    mark_filled_pixels(run, source_interpolated);
    o.filled = flat(run, run.itab);
    o.codes = flat_codes(run);
    dilation_phase(run);
    mark_filled_pixels(run, source_dilation);
    residual_averaging(run);
    mark_filled_pixels(run, source_averaging);
    count_source_codes(run, o.census);
    o.done = flat(run, run.itab);
    o.done_codes = flat_codes(run);
    return o;
}

// The hand-over copy and the smoothing of the whole grid.
std::vector<std::int32_t> OnePiece::final_grid(const std::vector<std::int32_t>& from, int maille) const {
    Grid g(lines, std::vector<int>(cols));
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j) g[i][j] = from[static_cast<std::size_t>(i) * cols + j];
    Board b(g);  // itab and itab1 both the filled grid
    smoothing_phase(b.run, maille);
    return flat(b.run, b.run.itab1);
}

// Random contour rasters: lines and columns of five levels, nearly whole,
// and scattered pixels, at a density drawn per grid; some grids hold a
// ring of one level (an area the averaging fills) or leave a frame empty.
Grid random_grid(std::mt19937& rng, int lig, int col) {
    Grid g(lig, std::vector<int>(col, E));
    std::uniform_int_distribution<int> level(0, 4), coin(0, 99);
    const int scatter = std::uniform_int_distribution<int>(0, 12)(rng);
    const int cuts = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int k = 0; k < cuts; ++k) {
        const int at = std::uniform_int_distribution<int>(0, col - 1)(rng), v = 100 + 10 * level(rng);
        for (int i = 0; i < lig; ++i)
            if (coin(rng) < 90) g[i][at] = v;
    }
    for (int k = 0; k < cuts; ++k) {
        const int at = std::uniform_int_distribution<int>(0, lig - 1)(rng), v = 100 + 10 * level(rng);
        for (int j = 0; j < col; ++j)
            if (coin(rng) < 90) g[at][j] = v;
    }
    for (auto& row : g)
        for (int& v : row)
            if (coin(rng) < scatter) v = 100 + 10 * level(rng);
    if (coin(rng) < 25 && lig >= 5 && col >= 5) {
        // A ring of one level around an empty inside.
        const int t = std::uniform_int_distribution<int>(0, lig - 5)(rng);
        const int l = std::uniform_int_distribution<int>(0, col - 5)(rng);
        const int b = std::uniform_int_distribution<int>(t + 4, lig - 1)(rng);
        const int r = std::uniform_int_distribution<int>(l + 4, col - 1)(rng);
        const int v = 100 + 10 * level(rng);
        for (int i = t; i <= b; ++i)
            for (int j = l; j <= r; ++j) g[i][j] = i == t || i == b || j == l || j == r ? v : E;
    }
    if (coin(rng) < 20) {
        // An empty frame along the edges: one area whose box is the grid.
        const int w = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < lig; ++i)
            for (int j = 0; j < col; ++j)
                if (i < w || j < w || i >= lig - w || j >= col - w) g[i][j] = E;
    }
    return g;
}

// Fixtures of the edge cases by hand.
struct Fixture {
    const char* name;
    Grid grid;
    Bands bands = {};
};

Grid frame_grid() {
    // Contours inside, an empty frame two pixels wide around them.
    Grid g(12, std::vector<int>(11, E));
    for (int i = 2; i < 10; ++i)
        for (int j = 2; j < 9; ++j) g[i][j] = 100 + 10 * ((i + j) % 3);
    return g;
}

Grid ring_grid() {
    // An inside enclosed by one single altitude: nothing for the dilation
    // to stamp, all for the averaging.
    Grid g(9, std::vector<int>(10, 120));
    for (int i = 2; i < 7; ++i)
        for (int j = 2; j < 8; ++j) g[i][j] = E;
    return g;
}

Grid corner_contact_grid() {
    // Two blocks of 2 x 2 empty pixels that touch at one corner, (2, 2) and
    // (3, 3), across a strip border: one area, whose corner pixels take
    // their stamps from the far block's grown values.
    Grid g(7, std::vector<int>(7, 140));
    for (const int k : {1, 3})
        for (int i = k; i < k + 2; ++i)
            for (int j = k; j < k + 2; ++j) g[i][j] = E;
    g[2][3] = g[3][2] = 100;
    return g;
}

Grid empty_mixed_grid() {
    // A mixed zone (the level above and below it is neither of its band's
    // bounds) whose middle column is interpolated to the empty marker: the
    // gap filling fills it, and its code stays the zone's.
    Grid g(5, std::vector<int>(5, 10000030));
    for (int i = 1; i < 4; ++i) {
        g[i][0] = 9999990;
        g[i][1] = g[i][2] = g[i][3] = E;
        g[i][4] = 10000010;
    }
    return g;
}

Grid corners_grid() {
    // Empty pixels that touch only at their corners: one 8-connected area,
    // many 4-connected ones, crossing every strip border.
    Grid g(9, std::vector<int>(9, 110));
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            if ((i + j) % 2 == 0) g[i][j] = E;
    g[4][4] = 140;
    return g;
}

std::vector<Fixture> fixtures() {
    std::vector<Fixture> f;
    f.push_back({"frame", frame_grid()});
    f.push_back({"ring of one altitude", ring_grid()});
    f.push_back({"corners", corners_grid()});
    f.push_back({"blocks touching at a corner", corner_contact_grid()});
    f.push_back({"mixed zone interpolated to the empty marker", empty_mixed_grid(), {9999990, 10000030, 20}});
    f.push_back({"no altitude at all", Grid(6, std::vector<int>(7, E))});
    f.push_back({"one line", Grid{{E, 100, E, E, 110, E, E, 120, E}}});
    f.push_back({"one column", Grid{{E}, {100}, {E}, {E}, {110}, {E}}});
    f.push_back({"one pixel", Grid{{E}}});
    f.push_back({"full", Grid(4, std::vector<int>(5, 100))});
    return f;
}

template <typename T>
std::vector<T> read_grid(const StripStore& store, const std::string& kind) {
    std::vector<T> v(static_cast<std::size_t>(store.plan().nb_lig) * store.plan().nb_col);
    store.read_lines(kind, 0, store.plan().nb_lig, v.data());
    return v;
}

// The tasks of each stage over a shuffled list of their numbers, some run
// twice (a retried task).
template <typename F>
void each_task(std::mt19937& rng, int count, F&& task) {
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    if (count > 0 && rng() % 4 == 0) order.push_back(order.front());
    for (const int k : order) task(k);
}

// A tiled job over the one-piece run's "filled" and "codes", in a folder of
// its own.
struct Tiled {
    TileJob job;
    Tiled(const std::filesystem::path& folder, const OnePiece& o, int strip_lines, unsigned long long task_bytes,
          int threads) {
        std::filesystem::create_directories(folder);
        StripPlan plan{o.lines, o.cols, strip_lines};
        job.store = StripStore(folder.string(), plan);
        job.task_bytes = task_bytes;
        job.threads = threads;
        for (int s = 0; s < plan.strips(); ++s) {
            const std::size_t at = static_cast<std::size_t>(plan.first(s)) * o.cols;
            job.store.write_strip("filled", s, o.filled.data() + at);
            job.store.write_strip("codes", s, o.codes.data() + at);
        }
        RecordWriter w;
        for (const std::int64_t v : {o.census.band_zones, o.census.mixed_zones, o.census.mixed_pixels,
                                     o.census.largest_mixed_zone, o.census.largest_mixed_levels})
            w.put(v);
        job.store.write_blob("zone_census", w.bytes());
    }
    int gaps(std::mt19937& rng) {
        const int strips = job.store.plan().strips();
        each_task(rng, strips, [&](int s) { area_scan_task(job, s); });
        const int groups = area_merge_task(job);
        EXPECT_EQ(area_groups(job), groups);
        each_task(rng, groups, [&](int g) { area_fill_task(job, g); });
        each_task(rng, strips, [&](int s) { strip_finish_task(job, s); });
        return groups;
    }
    void smooth(std::mt19937& rng, int maille) {
        job.maille = maille;
        each_task(rng, job.store.plan().strips(), [&](int s) { smoothing_task(job, s); });
    }
};

void expect_census(const SourceCensus& got, const SourceCensus& want) {
    for (int c = 0; c < source_codes; ++c) EXPECT_EQ(got.pixels[c], want.pixels[c]) << "code " << c;
    EXPECT_EQ(got.band_zones, want.band_zones);
    EXPECT_EQ(got.mixed_zones, want.mixed_zones);
    EXPECT_EQ(got.mixed_pixels, want.mixed_pixels);
    EXPECT_EQ(got.largest_mixed_zone, want.largest_mixed_zone);
    EXPECT_EQ(got.largest_mixed_levels, want.largest_mixed_levels);
    EXPECT_EQ(got.empty_areas, want.empty_areas);
    EXPECT_EQ(got.largest_empty_area, want.largest_empty_area);
}

// The index of the first cell where two grids differ, or -1.
template <typename T>
long first_difference(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size()) return 0;
    for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k]) return static_cast<long>(k);
    return -1;
}

// One grid through every stage, at every smoothing size the grid takes.
void compare(const Grid& input, int strip_lines, unsigned long long task_bytes, int threads, std::mt19937& rng,
             const std::filesystem::path& folder, int* groups_out = nullptr, Bands bands = {}) {
    const OnePiece o = one_piece(input, bands);
    Tiled t(folder, o, strip_lines, task_bytes, threads);
    const int groups = t.gaps(rng);
    if (groups_out != nullptr) *groups_out = groups;
    const std::vector<std::int32_t> done = read_grid<std::int32_t>(t.job.store, "done");
    const std::vector<std::uint8_t> done_codes = read_grid<std::uint8_t>(t.job.store, "done_codes");
    EXPECT_EQ(first_difference(done, o.done), -1) << "of " << o.lines << " x " << o.cols;
    EXPECT_EQ(first_difference(done_codes, o.done_codes), -1) << "of " << o.lines << " x " << o.cols;
    expect_census(tile_census(t.job), o.census);
    for (const int maille : {1, 2, 3, 5}) {
        SCOPED_TRACE("size " + std::to_string(maille));
        t.job.maille = maille;
        if (smoothing_size_problem(maille, o.lines, o.cols) != nullptr) {
            EXPECT_THROW(smoothing_task(t.job, 0), Refusal);
            continue;
        }
        t.smooth(rng, maille);
        EXPECT_EQ(final_kind(t.job), maille > 1 ? "final" : "done");
        if (maille == 1) {
            EXPECT_FALSE(t.job.store.has_strip("final", 0));
        }
        const std::vector<std::int32_t> got = read_grid<std::int32_t>(t.job.store, final_kind(t.job));
        EXPECT_EQ(first_difference(got, o.final_grid(o.done, maille)), -1) << "of " << o.lines << " x " << o.cols;
    }
}

// Warnings (one per area over the budget) kept off the test's output.
struct Quiet {
    Quiet() { set_quiet(true); }
    ~Quiet() { set_quiet(false); }
};

TEST(TileGaps, RandomGridsEqualTheOnePieceRun) {
    std::mt19937 rng(20270103);
    e2e::ScratchDir root;
    const Quiet quiet;
    std::int64_t areas = 0, crossing = 0, averaged = 0, grouped = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int lig = std::uniform_int_distribution<int>(1, 18)(rng);
        const int col = std::uniform_int_distribution<int>(1, 18)(rng);
        const Grid input = random_grid(rng, lig, col);
        const int strip_lines = std::uniform_int_distribution<int>(1, 7)(rng);
        // No budget, a budget every window is above (each area alone), or
        // one that batches a few.
        const unsigned long long budgets[3] = {0, 1, (64 << 10) + 2000 + rng() % 20000};
        const unsigned long long task_bytes = budgets[trial % 3];
        const int threads = 1 + trial % 2;
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(lig) + " x " + std::to_string(col) +
                     ", strips of " + std::to_string(strip_lines) + ", budget " + std::to_string(task_bytes));
        int groups = 0;
        compare(input, strip_lines, task_bytes, threads, rng, root.path() / std::to_string(trial), &groups);
        const OnePiece o = one_piece(input);
        areas += o.census.empty_areas;
        averaged += o.census.pixels[source_averaging];
        crossing += o.census.largest_empty_area > strip_lines;
        grouped += task_bytes > 1 && groups > 0 && groups < o.census.empty_areas;
        if (HasFailure()) break;
    }
    // The grids hold areas that cross strips, pixels the averaging fills,
    // and groups of several areas.
    EXPECT_GT(areas, 300);
    EXPECT_GT(crossing, 50);
    EXPECT_GT(averaged, 50);
    EXPECT_GT(grouped, 10);
}

TEST(TileGaps, FixturesEqualTheOnePieceRun) {
    std::mt19937 rng(7);
    e2e::ScratchDir root;
    const Quiet quiet;
    int n = 0;
    for (const Fixture& f : fixtures()) {
        for (int strip_lines = 1; strip_lines <= 7; ++strip_lines) {
            for (const unsigned long long task_bytes : {0ULL, 1ULL, (64ULL << 10) + 3000}) {
                SCOPED_TRACE(std::string(f.name) + ", strips of " + std::to_string(strip_lines) + ", budget " +
                             std::to_string(task_bytes));
                compare(f.grid, strip_lines, task_bytes, 2, rng, root.path() / std::to_string(n++), nullptr, f.bands);
            }
        }
    }
}

// The fixtures are what they claim to be, in the one-piece run.
TEST(TileGaps, FixturesHoldTheirCases) {
    const OnePiece frame = one_piece(frame_grid());
    EXPECT_GE(frame.census.largest_empty_area, 2 * 12 + 2 * 11 - 4);  // the frame is one area
    const OnePiece ring = one_piece(ring_grid());
    EXPECT_GT(ring.census.pixels[source_averaging], 20);
    const OnePiece corners = one_piece(corners_grid());
    EXPECT_GT(corners.census.empty_areas, 30);  // 4-connected: every pixel alone
    const OnePiece none = one_piece(Grid(6, std::vector<int>(7, E)));
    EXPECT_EQ(none.census.pixels[source_empty], 42);
    const OnePiece contact = one_piece(corner_contact_grid());
    EXPECT_EQ(contact.census.empty_areas, 2);  // 4-connected
    EXPECT_EQ(contact.done[2 * 7 + 2], 120);   // the stamp from the far side
    EXPECT_EQ(contact.done_codes[2 * 7 + 2], source_dilation);
    const OnePiece mixed = one_piece(empty_mixed_grid(), {9999990, 10000030, 20});
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(mixed.filled[i * 5 + 2], E);
        EXPECT_EQ(mixed.codes[i * 5 + 2], source_mixed_zone);
        EXPECT_NE(mixed.done[i * 5 + 2], E);
        EXPECT_EQ(mixed.done_codes[i * 5 + 2], source_mixed_zone);
    }
}

// The form of the tiled windows forced for a scope.
struct WindowForm {
    explicit WindowForm(int form) { tiled_gaps_force_window_form(form); }
    ~WindowForm() { tiled_gaps_force_window_form(0); }
};

TEST(TileGaps, EveryWindowFormEqualsTheOnePieceRun) {
    std::mt19937 rng(20270104);
    e2e::ScratchDir root;
    const Quiet quiet;
    int n = 0;
    for (const int form : {1, 2}) {
        const WindowForm forced(form);
        for (int trial = 0; trial < 120; ++trial) {
            const int lig = std::uniform_int_distribution<int>(1, 18)(rng);
            const int col = std::uniform_int_distribution<int>(1, 18)(rng);
            const Grid input = random_grid(rng, lig, col);
            const int strip_lines = std::uniform_int_distribution<int>(1, 7)(rng);
            const unsigned long long budgets[3] = {0, 1, (64 << 10) + 2000 + rng() % 20000};
            const unsigned long long task_bytes = budgets[trial % 3];
            SCOPED_TRACE("form " + std::to_string(form) + ", trial " + std::to_string(trial) + ": " +
                         std::to_string(lig) + " x " + std::to_string(col) + ", strips of " +
                         std::to_string(strip_lines) + ", budget " + std::to_string(task_bytes));
            compare(input, strip_lines, task_bytes, 1 + trial % 2, rng, root.path() / std::to_string(n++));
            if (HasFailure()) return;
        }
        for (const Fixture& f : fixtures()) {
            for (int strip_lines = 1; strip_lines <= 7; strip_lines += 3) {
                SCOPED_TRACE("form " + std::to_string(form) + ", " + f.name + ", strips of " +
                             std::to_string(strip_lines));
                compare(f.grid, strip_lines, 1, 2, rng, root.path() / std::to_string(n++), nullptr, f.bands);
            }
        }
    }
}

// Empty areas of given shapes cut into "filled" grids of random
// altitudes, for the gap filling alone.
using Shape = void (*)(Grid&, std::mt19937&);

int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, std::max(lo, hi))(rng); }

void frame_shape(Grid& g, std::mt19937& rng) {
    const int w = pick(rng, 1, 2), lig = static_cast<int>(g.size()), col = static_cast<int>(g[0].size());
    for (int i = 0; i < lig; ++i)
        for (int j = 0; j < col; ++j)
            if (i < w || j < w || i >= lig - w || j >= col - w) g[i][j] = E;
}

void l_shape(Grid& g, std::mt19937& rng) {
    // Line 0 and column 0 (never labelled) and maybe the next ones.
    const int w = pick(rng, 1, 2);
    for (std::size_t i = 0; i < g.size(); ++i)
        for (std::size_t j = 0; j < g[0].size(); ++j)
            if (static_cast<int>(i) < w || static_cast<int>(j) < w) g[i][j] = E;
}

void spiral_shape(Grid& g, std::mt19937& rng) {
    // A square spiral whose turns lie two apart, a wall of filled pixels
    // between them: one area whose box is far larger than it.
    const int lig = static_cast<int>(g.size()), col = static_cast<int>(g[0].size());
    int i = pick(rng, 0, lig - 1), j = pick(rng, 0, col - 1);
    static constexpr int di[4] = {0, 1, 0, -1}, dj[4] = {1, 0, -1, 0};
    const int start = pick(rng, 0, 3);
    for (int arm = 0, len = 2; arm < 40; ++arm, len += arm % 2 == 0 ? 2 : 0) {
        const int d = (start + arm) % 4;
        for (int k = 0; k < len; ++k) {
            if (i >= 0 && i < lig && j >= 0 && j < col) g[i][j] = E;
            i += di[d];
            j += dj[d];
        }
    }
}

void checker_shape(Grid& g, std::mt19937& rng) {
    // Pixels that touch only at their corners.
    const int lig = static_cast<int>(g.size()), col = static_cast<int>(g[0].size());
    const int t = pick(rng, 0, lig - 1), l = pick(rng, 0, col - 1);
    const int b = pick(rng, t, lig - 1), r = pick(rng, l, col - 1);
    for (int i = t; i <= b; ++i)
        for (int j = l; j <= r; ++j)
            if ((i + j) % 2 == 0) g[i][j] = E;
}

void corner_blocks_shape(Grid& g, std::mt19937& rng) {
    // Two blocks that touch at one corner.
    const int lig = static_cast<int>(g.size()), col = static_cast<int>(g[0].size());
    const int i = pick(rng, 1, lig - 1), j = pick(rng, 1, col - 1);
    const int h1 = pick(rng, 1, 3), w1 = pick(rng, 1, 3), h2 = pick(rng, 1, 3), w2 = pick(rng, 1, 3);
    const bool down = rng() % 2 == 0;  // the second block below-right, or below-left
    for (int a = 0; a < h1; ++a)
        for (int b = 0; b < w1; ++b) {
            const int y = i - 1 - a, x = down ? j - 1 - b : j + b;
            if (y >= 0 && x >= 0 && x < col) g[y][x] = E;
        }
    for (int a = 0; a < h2; ++a)
        for (int b = 0; b < w2; ++b) {
            const int y = i + a, x = down ? j + b : j - 1 - b;
            if (y < lig && x >= 0 && x < col) g[y][x] = E;
        }
}

void enclosed_shape(Grid& g, std::mt19937& rng) {
    // An inside enclosed by one altitude, maybe with a pixel of another.
    const int lig = static_cast<int>(g.size()), col = static_cast<int>(g[0].size());
    if (lig < 3 || col < 3) return;
    const int t = pick(rng, 0, lig - 3), l = pick(rng, 0, col - 3);
    const int b = pick(rng, t + 2, lig - 1), r = pick(rng, l + 2, col - 1);
    const int v = 100 + 10 * pick(rng, 0, 4);
    for (int i = t; i <= b; ++i)
        for (int j = l; j <= r; ++j) g[i][j] = i == t || i == b || j == l || j == r ? v : E;
    if (rng() % 2 == 0) g[pick(rng, t + 1, b - 1)][pick(rng, l + 1, r - 1)] = v + 10;
}

void scatter_shape(Grid& g, std::mt19937& rng) {
    const int density = pick(rng, 5, 60);
    for (auto& row : g)
        for (int& v : row)
            if (pick(rng, 0, 99) < density) v = E;
}

void wide_area_shape(Grid& g, std::mt19937& rng) {
    // A wide area with a few altitudes inside: long growths, many
    // iterations.
    const int lig = static_cast<int>(g.size()), col = static_cast<int>(g[0].size());
    const int t = pick(rng, 0, lig / 2), l = pick(rng, 0, col / 2);
    const int b = pick(rng, t, lig - 1), r = pick(rng, l, col - 1);
    for (int i = t; i <= b; ++i)
        for (int j = l; j <= r; ++j) g[i][j] = pick(rng, 0, 99) < 3 ? 100 + 10 * pick(rng, 0, 4) : E;
}

struct ShapeCase {
    const char* name;
    Shape shape;
};

const ShapeCase shape_cases[] = {
    {"frame", frame_shape},           {"L along line 0 and column 0", l_shape},
    {"spiral", spiral_shape},         {"pixels touching at corners", checker_shape},
    {"blocks touching at a corner", corner_blocks_shape}, {"inside of one altitude", enclosed_shape},
    {"scattered pixels", scatter_shape},  {"wide area with a few altitudes", wide_area_shape},
};

// A "filled" grid: random altitudes (now and then at the empty marker's
// side, whose means are the marker), then one to three shapes.
Grid shaped_grid(std::mt19937& rng, int lig, int col, std::string& names) {
    Grid g(lig, std::vector<int>(col));
    const bool extreme = rng() % 8 == 0;
    for (auto& row : g)
        for (int& v : row) v = extreme && rng() % 3 == 0 ? 9999998 + 3 * pick(rng, 0, 1) : 100 + 10 * pick(rng, 0, 4);
    const int shapes = pick(rng, 1, 3);
    for (int k = 0; k < shapes; ++k) {
        const ShapeCase& c = shape_cases[rng() % std::size(shape_cases)];
        c.shape(g, rng);
        names += std::string(k > 0 ? ", " : "") + c.name;
    }
    return g;
}

// The one-piece phases on a "filled" grid: what they leave, and the codes
// (1 for a pixel filled before them, 0 empty).
OnePiece one_piece_filled(const Grid& filled) {
    Board b(filled);
    Run& run = b.run;
    OnePiece o;
    o.lines = run.nb_lig;
    o.cols = run.nb_col;
    o.filled = flat(run, run.itab);
    for (const std::int32_t v : o.filled) o.codes.push_back(v != E ? 1 : source_empty);
    dilation_phase(run);
    const std::vector<std::int32_t> dilated = flat(run, run.itab);
    residual_averaging(run);
    o.done = flat(run, run.itab);
    o.done_codes = o.codes;
    for (std::size_t k = 0; k < o.done.size(); ++k) {
        if (o.codes[k] != source_empty) continue;
        o.done_codes[k] = dilated[k] != E ? source_dilation : o.done[k] != E ? source_averaging : source_empty;
    }
    return o;
}

TEST(TileGaps, ShapedAreasEqualTheOnePiecePhasesInEveryWindowForm) {
    std::mt19937 rng(20270105);
    e2e::ScratchDir root;
    const Quiet quiet;
    std::int64_t by_form[3] = {};
    for (int trial = 0; trial < 600; ++trial) {
        const int form = trial % 3;
        const WindowForm forced(form);
        // Every tenth grid larger, for longer growths and more iterations.
        const int side = trial % 10 == 9 ? 60 : 22;
        const int lig = pick(rng, 1, side), col = pick(rng, 1, side);
        std::string names;
        const Grid filled = shaped_grid(rng, lig, col, names);
        const int strip_lines = pick(rng, 1, 7);
        const unsigned long long budgets[3] = {0, 1, (64 << 10) + 2000 + rng() % 20000};
        const unsigned long long task_bytes = budgets[(trial / 3) % 3];
        SCOPED_TRACE("trial " + std::to_string(trial) + ", form " + std::to_string(form) + ": " + std::to_string(lig) +
                     " x " + std::to_string(col) + " (" + names + "), strips of " + std::to_string(strip_lines) +
                     ", budget " + std::to_string(task_bytes));
        // Half the two-thread trials share their areas' growth and fronts
        // among the threads from a few pixels on.
        const DilationSharing sharing = dilation_sharing();
        if (trial % 4 == 3) dilation_set_sharing({8, 8, 4});
        // Every fifth trial with the wide pixel numbers of the largest grids.
        gapfill_force_wide_indices(trial % 5 == 4);
        const OnePiece o = one_piece_filled(filled);
        Tiled t(root.path() / std::to_string(trial), o, strip_lines, task_bytes, 1 + trial % 2);
        t.gaps(rng);
        EXPECT_EQ(first_difference(read_grid<std::int32_t>(t.job.store, "done"), o.done), -1);
        EXPECT_EQ(first_difference(read_grid<std::uint8_t>(t.job.store, "done_codes"), o.done_codes), -1);
        dilation_set_sharing(sharing);
        gapfill_force_wide_indices(false);
        by_form[form] += std::count(o.done_codes.begin(), o.done_codes.end(), source_dilation) > 0;
        if (HasFailure()) break;
    }
    for (const std::int64_t n : by_form) EXPECT_GT(n, 150);
}

// The peak of the bytes allocated while f runs, above those before.
template <typename F>
std::int64_t peak_allocated(F&& f) {
    live_bytes = 0;
    peak_bytes = 0;
    counting = true;
    f();
    counting = false;
    return peak_bytes.load();
}

// An L along line 0 and column 0 of a large grid (the lines and columns
// that are never labelled), with contours and small empty areas inside:
// its window held as stretches takes memory in proportion to its pixels,
// not to the grid, and gives the one-piece result.
TEST(TileGaps, AnLShapedAreaTakesMemoryInProportionToItsPixels) {
    const Quiet quiet;
    std::int64_t per_pixel[2] = {};
    int n = 0;
    for (const int size : {1500, 3000}) {
        SCOPED_TRACE(std::to_string(size) + " x " + std::to_string(size));
        e2e::ScratchDir root;
        Grid filled(size, std::vector<int>(size));
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j)
                filled[i][j] = i == 0 || j == 0 ? E : 100 + 10 * ((i / 37 + j / 53) % 5);
        for (int k = 1; k < 40; ++k) filled[k * size / 41][k * size / 43] = E;  // hilltops, areas of their own
        const OnePiece o = one_piece_filled(filled);
        Tiled t(root.path() / "t", o, 64, 32 << 20, 2);
        for (int s = 0; s < t.job.store.plan().strips(); ++s) area_scan_task(t.job, s);
        const int groups = area_merge_task(t.job);
        // The L (from line 0, column 0) is the first group's.
        const std::int64_t pixels = 2 * size - 1;
        const std::int64_t peak = peak_allocated([&] { area_fill_task(t.job, 0); });
        const std::uint64_t dense = window_bytes(size, size, pixels, size);
        EXPECT_LE(static_cast<std::uint64_t>(peak), area_group_bytes(t.job, 0)) << "the group's estimate";
        EXPECT_LT(static_cast<std::uint64_t>(peak), dense / 100) << "a hundredth of the dense window";
        per_pixel[n++] = peak / pixels;
        for (int g = 1; g < groups; ++g) area_fill_task(t.job, g);
        for (int s = 0; s < t.job.store.plan().strips(); ++s) strip_finish_task(t.job, s);
        EXPECT_EQ(first_difference(read_grid<std::int32_t>(t.job.store, "done"), o.done), -1);
        EXPECT_EQ(first_difference(read_grid<std::uint8_t>(t.job.store, "done_codes"), o.done_codes), -1);
    }
    // Twice the pixels, about twice the bytes (the lines of "filled" read
    // at a time take a part that grows with the width alone).
    EXPECT_LE(per_pixel[1], per_pixel[0] + per_pixel[0] / 4);
    EXPECT_LE(per_pixel[1], 160);
    std::printf("bytes per pixel of the L: %lld at 1500, %lld at 3000\n", static_cast<long long>(per_pixel[0]),
                static_cast<long long>(per_pixel[1]));
}

// An area whose window is above the budget is filled alone, with one
// warning naming its size; areas within the budget share groups.
TEST(TileGaps, AnAreaAboveTheBudgetIsFilledAloneWithAWarning) {
    std::mt19937 rng(11);
    e2e::ScratchDir root;
    const OnePiece o = one_piece(frame_grid());
    // The frame's window is the whole grid: 12 x 11 cells.
    Tiled t(root.path() / "t", o, 3, 2000, 1);
    testing::internal::CaptureStderr();
    const int groups = t.gaps(rng);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(groups, o.census.empty_areas) << "every area alone";
    EXPECT_EQ(area_group_bytes(t.job, 0), window_bytes(12, 11, 12 * 11 - 8 * 7, 11));
    EXPECT_NE(err.find("talveron: warning: tiled run: the empty area from line 0, column 0"), std::string::npos) << err;
    EXPECT_NE(err.find("above the 2000 bytes of a task"), std::string::npos) << err;
    EXPECT_EQ(read_grid<std::int32_t>(t.job.store, "done"), o.done);
    // Under a budget it fits, no warning.
    Tiled roomy(root.path() / "r", o, 3, 1 << 20, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(roomy.gaps(rng), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_grid<std::int32_t>(roomy.job.store, "done"), o.done);
}

// A patch left out (its group's task not run) is an error of the strip,
// not a strip left as "filled".
TEST(TileGaps, AStripWithoutItsPatchIsRefused) {
    e2e::ScratchDir root;
    const OnePiece o = one_piece(ring_grid());
    Tiled t(root.path() / "t", o, 2, 0, 1);
    for (int s = 0; s < t.job.store.plan().strips(); ++s) area_scan_task(t.job, s);
    ASSERT_GT(area_merge_task(t.job), 0);
    EXPECT_THROW(strip_finish_task(t.job, 2), Refusal);
}

}  // namespace
