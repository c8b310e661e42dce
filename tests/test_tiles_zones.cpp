// The zone and interpolation stages of the tiled run against the one-piece
// phases: grids cut into strips of 1 to 7 lines, the stages' tasks run in
// any order, and the strips' "filled" and "codes" and the census of the
// zones equal what plages, interpolate_bands, find_band_zones and
// mark_filled_pixels give on the whole grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "averaging.h"
#include "dilation.h"
#include "e2e_util.h"
#include "interpolation.h"
#include "messages.h"
#include "run.h"
#include "sourcemap.h"
#include "strip_store.h"
#include "tile_job.h"
#include "tile_tasks.h"
#include "zones.h"

namespace {

constexpr int E = empty_value;

struct Table {
    int lower, upper, interval;
};

struct Case {
    std::string name;
    int lines = 0, cols = 0;
    std::vector<int> v;  // line by line
    Table table{100, 150, 10};
    int& at(int i, int j) { return v[static_cast<std::size_t>(i) * cols + j]; }
};

Case blank(std::string name, int lines, int cols, Table t) {
    Case c;
    c.name = std::move(name);
    c.lines = lines;
    c.cols = cols;
    c.v.assign(static_cast<std::size_t>(lines) * cols, E);
    c.table = t;
    return c;
}

// Case from rows of characters: '.' empty, a digit d the contour value
// lower + d * interval, a letter a value off the table (lower + 5 + ...).
Case drawn(std::string name, const std::vector<std::string>& rows, Table t = {100, 150, 10}) {
    Case c = blank(std::move(name), static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), t);
    for (int i = 0; i < c.lines; ++i)
        for (int j = 0; j < c.cols; ++j) {
            const char ch = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
            if (ch >= '0' && ch <= '9') c.at(i, j) = t.lower + (ch - '0') * t.interval;
            if (ch >= 'a' && ch <= 'z') c.at(i, j) = t.lower + 5 + (ch - 'a') * t.interval;
        }
    return c;
}

struct Outcome {
    std::vector<int> filled;
    std::vector<int> codes;
    std::vector<std::int64_t> census;  // band_zones, mixed_zones, mixed_pixels, largest_mixed_zone, levels
    // Through the gap filling: the grid, its codes and the whole census
    // (pixels by code, then the fields in order).
    std::vector<int> done, done_codes;
    std::vector<std::int64_t> whole_census;
};

std::vector<std::int64_t> census_fields(const SourceCensus& c) {
    std::vector<std::int64_t> v(std::begin(c.pixels), std::end(c.pixels));
    for (const std::int64_t x : {c.band_zones, c.mixed_zones, c.mixed_pixels, c.largest_mixed_zone,
                                 c.largest_mixed_levels, c.empty_areas, c.largest_empty_area})
        v.push_back(x);
    return v;
}

// The one-piece phases on the whole grid (with the gap filling after them
// when `gaps`).
Outcome one_piece(const Case& c, bool gaps = false) {
    ::Run run;
    std::ostringstream con;
    run.out = &con;
    if (!make_grids(run, c.lines, c.cols)) throw std::bad_alloc();
    if (!set_band_table(run, c.table.lower, c.table.upper, c.table.interval)) throw std::logic_error("table");
    for (int i = 0; i < c.lines; ++i)
        for (int j = 0; j < c.cols; ++j) run.itab[i][j] = c.v[static_cast<std::size_t>(i) * c.cols + j];
    plages(run, run.nbplage);
    unmark_zones(run);
    mark_input_pixels(run);
    interpolate_bands(run);
    SourceCensus census;
    find_band_zones(run, census);
    mark_filled_pixels(run, source_interpolated);
    Outcome o;
    for (int i = 0; i < c.lines; ++i)
        for (int j = 0; j < c.cols; ++j) {
            o.filled.push_back(run.itab[i][j]);
            o.codes.push_back(run.itab3[i][j]);
        }
    o.census = {census.band_zones, census.mixed_zones, census.mixed_pixels, census.largest_mixed_zone,
                census.largest_mixed_levels};
    if (gaps) {
        count_areas(run, census);
        dilation_phase(run);
        mark_filled_pixels(run, source_dilation);
        residual_averaging(run);
        mark_filled_pixels(run, source_averaging);
        count_source_codes(run, census);
        for (int i = 0; i < c.lines; ++i)
            for (int j = 0; j < c.cols; ++j) {
                o.done.push_back(run.itab[i][j]);
                o.done_codes.push_back(run.itab3[i][j]);
            }
        o.whole_census = census_fields(census);
    }
    return o;
}

enum class Order { forward, reverse, shuffled };

std::vector<int> task_order(int strips, Order order, std::mt19937_64& rng) {
    std::vector<int> v(static_cast<std::size_t>(strips));
    std::iota(v.begin(), v.end(), 0);
    if (order == Order::reverse) std::reverse(v.begin(), v.end());
    if (order == Order::shuffled) std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// The stages in strips of strip_lines, in a folder of their own.
// With `files`, every file the stages left (the job's record aside) is
// kept there by name.
Outcome tiled(const Case& c, int strip_lines, int threads, Order order, std::mt19937_64& rng,
              bool run_twice = false, bool gaps = false, std::map<std::string, std::string>* files = nullptr) {
    e2e::ScratchDir dir;
    ::Run table;
    if (!set_band_table(table, c.table.lower, c.table.upper, c.table.interval)) throw std::logic_error("table");
    TileJob job;
    job.store = StripStore(dir.path().string(), StripPlan{c.lines, c.cols, strip_lines});
    take_band_table(job, table);
    job.threads = threads;
    save_job(job);
    const TileJob loaded = load_job(dir.path().string());
    const StripPlan& plan = loaded.store.plan();
    for (int s = 0; s < plan.strips(); ++s)
        loaded.store.write_strip("input", s, c.v.data() + static_cast<std::size_t>(plan.first(s)) * c.cols);
    for (const int s : task_order(plan.strips(), order, rng)) zone_scan_task(loaded, s);
    if (run_twice) zone_scan_task(loaded, plan.strips() - 1);
    zone_merge_task(loaded);
    for (const int s : task_order(plan.strips(), order, rng)) interpolation_task(loaded, s);
    if (run_twice) interpolation_task(loaded, 0);
    Outcome o;
    for (int s = 0; s < plan.strips(); ++s) {
        for (const int v : loaded.store.read_strip<std::int32_t>("filled", s)) o.filled.push_back(v);
        for (const int v : loaded.store.read_strip<std::uint8_t>("codes", s)) o.codes.push_back(v);
    }
    RecordReader r(loaded.store.read_blob("zone_census"));
    for (int k = 0; k < 5; ++k) o.census.push_back(r.get<std::int64_t>());
    if (gaps) {
        for (const int s : task_order(plan.strips(), order, rng)) area_scan_task(loaded, s);
        const int groups = area_merge_task(loaded);
        for (const int g : task_order(groups, order, rng)) area_fill_task(loaded, g);
        for (const int s : task_order(plan.strips(), order, rng)) strip_finish_task(loaded, s);
        for (int s = 0; s < plan.strips(); ++s) {
            for (const int v : loaded.store.read_strip<std::int32_t>("done", s)) o.done.push_back(v);
            for (const int v : loaded.store.read_strip<std::uint8_t>("done_codes", s)) o.done_codes.push_back(v);
        }
        o.whole_census = census_fields(tile_census(loaded));
    }
    if (files != nullptr) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name != "job.rec") (*files)[name] = e2e::read_file(entry.path());
        }
    }
    return o;
}

std::string describe(const Case& c) {
    std::ostringstream s;
    s << c.name << " " << c.lines << "x" << c.cols << " table " << c.table.lower << ".." << c.table.upper << " step "
      << c.table.interval << "\n";
    for (int i = 0; i < c.lines; ++i) {
        for (int j = 0; j < c.cols; ++j) {
            const int v = c.v[static_cast<std::size_t>(i) * c.cols + j];
            s << (v == E ? std::string(".") : std::to_string(v)) << ' ';
        }
        s << "\n";
    }
    return s.str();
}

// First difference of two outcomes, or "".
std::string difference(const Outcome& got, const Outcome& want, int cols) {
    std::ostringstream m;
    if (got.census != want.census) {
        m << "census differs: got";
        for (auto v : got.census) m << ' ' << v;
        m << ", want";
        for (auto v : want.census) m << ' ' << v;
        return m.str();
    }
    if (got.filled.size() != want.filled.size() || got.codes.size() != want.codes.size()) return "sizes differ";
    for (std::size_t p = 0; p < want.filled.size(); ++p) {
        if (got.filled[p] != want.filled[p] || got.codes[p] != want.codes[p]) {
            m << "pixel (" << p / cols << ", " << p % cols << "): got " << got.filled[p] << " code " << got.codes[p]
              << ", want " << want.filled[p] << " code " << want.codes[p];
            return m.str();
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// Random grids of several band structures.

int pick(std::mt19937_64& rng, int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); }

// A value for a drawn line: mostly a contour value of the table (some
// levels never drawn), sometimes one off the table.
int line_value(std::mt19937_64& rng, const Table& t, int bands, int skipped) {
    if (rng() % 8 == 0) return t.lower + 5 + pick(rng, 0, bands) * t.interval;
    int c = pick(rng, 0, bands);
    if (c == skipped) c = (c + 1) % (bands + 1);
    return t.lower + c * t.interval;
}

Case random_case(std::mt19937_64& rng, int kind) {
    const int bands = pick(rng, 1, 5);
    Table t{100, 100 + bands * 10, 10};
    int lines = rng() % 6 == 0 ? pick(rng, 1, 2) : pick(rng, 3, 22);
    int cols = pick(rng, 1, 18);
    if (kind == 3 || kind == 4) {  // tall: zones and distances across many strips
        lines = pick(rng, 14, 30);
        cols = pick(rng, 3, 12);
    }
    if (kind == 5) {  // the empty marker a contour value: stamped, or the upper bound of the top band
        t = rng() % 2 ? Table{E - 20, E + 10, 10} : Table{E - 20, E, 10};
    }
    if (kind == 6 && rng() % 2) t = Table{150, 100, -10};  // a falling table: stamps, no zone starts
    Case c = blank("kind " + std::to_string(kind), lines, cols, t);
    const int nb = (t.upper - t.lower) / t.interval;
    const int skipped = rng() % 3 == 0 ? pick(rng, 0, nb) : -1;  // a level absent from the grid
    auto value = [&] { return line_value(rng, t, std::max(nb, 1), skipped); };
    auto put = [&](int i, int j, int v) {
        if (i >= 0 && i < c.lines && j >= 0 && j < c.cols) c.at(i, j) = v;
    };
    switch (kind) {
        case 0: {  // nested rings, consecutive levels, some broken
            const int ci = pick(rng, 0, lines - 1), cj = pick(rng, 0, cols - 1);
            int level = pick(rng, 0, nb);
            const int rings = pick(rng, 1, 4);
            for (int r = 1; r <= rings; ++r) {
                const int radius = r * pick(rng, 1, 3);
                const int v = t.lower + std::min(level++, nb) * t.interval;
                for (int d = -radius; d <= radius; ++d) {
                    for (const auto& [i, j] : {std::pair{ci - radius, cj + d}, std::pair{ci + radius, cj + d},
                                               std::pair{ci + d, cj - radius}, std::pair{ci + d, cj + radius}}) {
                        if (rng() % 12 != 0) put(i, j, v);
                    }
                }
            }
            break;
        }
        case 1:
        case 6: {  // broken lines: segments across, down and aslant
            const int segments = pick(rng, 1, 6);
            for (int k = 0; k < segments; ++k) {
                const int v = value();
                int i = pick(rng, 0, lines - 1), j = pick(rng, 0, cols - 1);
                const int di = pick(rng, -1, 1), dj = pick(rng, -1, 1);
                const int len = pick(rng, 1, 2 * std::max(lines, cols));
                for (int s = 0; s < len; ++s) {
                    if (rng() % 10 != 0) put(i, j, v);
                    // 4-connected steps aslant
                    if (di != 0 && dj != 0) put(i + di, j, v);
                    i += di;
                    j += dj;
                }
            }
            break;
        }
        case 2:
        case 5: {  // scattered pixels
            const int density = pick(rng, 5, 40);
            for (int& x : c.v)
                if (pick(rng, 0, 99) < density) x = kind == 5 ? t.lower + pick(rng, 0, 4) * t.interval : value();
            break;
        }
        case 3: {  // a band whose contours lie far above and below the zone
            const int lo = pick(rng, 0, nb - 1 >= 0 ? nb - 1 : 0);
            const int top = pick(rng, 0, 2);
            const int bottom = lines - 1 - pick(rng, 0, 2);
            for (int j = 0; j < cols; ++j) {
                if (rng() % 3 != 0 || j == 0) put(top, j, t.lower + lo * t.interval);
                if (rng() % 3 != 0) put(bottom, j, t.lower + std::min(lo + 1, nb) * t.interval);
            }
            // sometimes a far level only in one column at the very top
            if (rng() % 2) {
                for (int j = 0; j < cols; ++j) put(top, j, E);
                put(0, pick(rng, 0, cols - 1), t.lower + lo * t.interval);
            }
            // walls down the sides so that the stretches are bounded
            for (int i = 0; i < lines; ++i) {
                if (rng() % 4 != 0) put(i, 0, t.lower + lo * t.interval);
                if (rng() % 4 != 0) put(i, cols - 1, t.lower + std::min(lo + 1, nb) * t.interval);
            }
            break;
        }
        case 4: {  // a zone whose first start lies well below its top pixel
            const int lo = pick(rng, 0, std::max(nb - 1, 0));
            const int c1 = pick(rng, 0, std::max(cols - 3, 0));
            const int c2 = std::min(cols - 1, c1 + pick(rng, 2, 4));
            const int r0 = pick(rng, 0, 3);
            const int r1 = pick(rng, r0 + 1, lines - 1);
            for (int i = r0; i < lines; ++i) put(i, c1, t.lower + lo * t.interval);
            for (int i = r1; i < lines; ++i) put(i, c2, t.lower + std::min(lo + 1, nb) * t.interval);
            for (int j = c1; j < cols; ++j) put(r0, j, t.lower + lo * t.interval);
            if (rng() % 2) put(pick(rng, r0, lines - 1), pick(rng, 0, cols - 1), value());
            break;
        }
    }
    return c;
}

constexpr int kinds = 7;

}  // namespace

// The fixtures that show each rule on its own, in every strip height.
TEST(TilesZones, FixturesMatchTheOnePieceRun) {
    const std::vector<Case> cases = {
        drawn("closed ring", {"........", ".000000.", ".0....0.", ".0.11.0.", ".0....0.", ".000000.", "........"}),
        // The zone between columns 2 and 5 touches the last column on its
        // first lines (no start there); its first start is on line 4.
        drawn("start below the top", {"........", "..0000..", "..0.....", "..0.....", "..0..1..", "..0..1..",
                                      "..0..1..", "..0..1.."}),
        drawn("mixed by an off-table value", {"0000000", "0.....0", "0..a..0", "0.....0", "1111111"}),
        drawn("levels absent", {"3......", "3......", "3......", "3......", "3......"}),
        // Band 1 between 1 (top line) and 2 (bottom line), 14 lines apart:
        // beyond any small window.
        drawn("far contours", {"1111111", "1.....2", "1.....2", "1.....2", "1.....2", "1.....2", "1.....2",
                               "1.....2", "1.....2", "1.....2", "1.....2", "1.....2", "1.....2", "1.....2",
                               "2222222"}),
        drawn("far level in one column", {"..1....", ".......", ".......", ".......", ".......", "1.....2",
                                          "1.....2", ".......", ".......", ".......", ".......", "..2...."}),
        // Two mixed zones of four pixels: the first in scan order has three
        // levels on its boundary, the second four.
        drawn("largest mixed zones tied", {"0aa10bc1..", "0..10..1..", "0..10..1..", "0001000111"}),
        drawn("no band in the table", {"0..1..2", "0..1..2", "0000000"}, Table{100, 105, 10}),
        drawn("one line", {"0..1..2...3"}),
        drawn("two lines", {"0..1..2...3", "0..1..2...3"}),
        drawn("edges", {".....", ".1.2.", ".....", ".2.1.", "....."}),
        drawn("empty marker stamped", {"0..1..2", "0..1..2", "0.....2", "0000000"}, Table{E - 10, E + 20, 10}),
        drawn("empty marker the top bound", {"0..1..2", "0..1..2", "0.....2", "0000000"}, Table{E - 20, E, 10}),
    };
    std::mt19937_64 rng(7);
    for (const Case& c : cases) {
        const Outcome want = one_piece(c);
        for (int strip_lines = 1; strip_lines <= 7; ++strip_lines) {
            const Outcome got = tiled(c, strip_lines, 2, Order::forward, rng);
            EXPECT_EQ(difference(got, want, c.cols), "") << "strips of " << strip_lines << "\n" << describe(c);
        }
    }
}

TEST(TilesZonesDifferential, RandomGridsInStripsMatchTheOnePieceRun) {
    std::mt19937_64 rng(20270103);
    int mixed = 0, interpolated = 0, failures = 0;
    for (int n = 0; n < 700 && failures < 5; ++n) {
        const Case c = random_case(rng, n % kinds);
        const int strip_lines = pick(rng, 1, 7);
        const Order order = n % 3 == 0 ? Order::forward : n % 3 == 1 ? Order::reverse : Order::shuffled;
        const Outcome want = one_piece(c);
        const Outcome got = tiled(c, strip_lines, 2, order, rng, n % 11 == 0);
        const std::string d = difference(got, want, c.cols);
        if (!d.empty()) ++failures;
        EXPECT_EQ(d, "") << "case " << n << ", strips of " << strip_lines << "\n" << describe(c);
        mixed += want.census[1] > 0;
        interpolated += std::count(want.codes.begin(), want.codes.end(), 2) > 0;
    }
    // The grids are of use only if they hold both kinds of zones.
    EXPECT_GT(mixed, 50);
    EXPECT_GT(interpolated, 200);
}

// Strips large enough for the tasks' parallel loops, at several thread
// counts.
TEST(TilesZonesDifferential, LargerStripsAnyThreadCount) {
    std::mt19937_64 rng(99);
    for (int n = 0; n < 3; ++n) {
        Case c = blank("large", 260, 150, Table{100, 160, 10});
        for (int k = 0; k < 40; ++k) {
            const int v = 100 + pick(rng, 0, 6) * 10 + (k % 9 == 0 ? 5 : 0);
            const int ci = pick(rng, 0, c.lines - 1), cj = pick(rng, 0, c.cols - 1), r = pick(rng, 2, 40);
            for (int d = -r; d <= r; ++d) {
                for (const auto& [i, j] :
                     {std::pair{ci - r, cj + d}, std::pair{ci + r, cj + d}, std::pair{ci + d, cj - r}, std::pair{ci + d, cj + r}}) {
                    if (i >= 0 && i < c.lines && j >= 0 && j < c.cols && rng() % 30 != 0) c.at(i, j) = v;
                }
            }
        }
        const Outcome want = one_piece(c);
        // Every file the same bytes whatever the threads: a task run again
        // elsewhere leaves what its first run left.
        std::map<std::string, std::string> files[2];
        for (const int threads : {1, 3}) {
            const Outcome got = tiled(c, 110 + n * 20, threads, n % 2 ? Order::reverse : Order::forward, rng, false,
                                      false, &files[threads == 3]);
            EXPECT_EQ(difference(got, want, c.cols), "") << "grid " << n << " at " << threads << " threads";
        }
        EXPECT_GT(files[0].size(), 10u);
        EXPECT_TRUE(files[0] == files[1]) << "grid " << n;
    }
}

// Beyond 65536 columns the pixels' coordinates are kept wide.
TEST(TilesZonesDifferential, WiderThan65536Columns) {
    std::mt19937_64 rng(3);
    Case c = blank("wide", 5, 70001, Table{100, 130, 10});
    // Walls of 100, 110, 120, 130 in turn, some broken, a few odd pixels.
    for (int j = 0; j < c.cols; j += 37)
        for (int i = 0; i < c.lines; ++i)
            if (rng() % 6 != 0) c.at(i, j) = 100 + (j / 37) % 4 * 10;
    for (int& v : c.v) {
        if (rng() % 500 == 0) v = 105;
    }
    const Outcome want = one_piece(c);
    EXPECT_GT(std::count(want.codes.begin(), want.codes.end(), 2), 10000);
    EXPECT_GT(std::count(want.codes.begin(), want.codes.end(), 5), 1000);
    for (const int strip_lines : {1, 2}) {
        const Outcome got = tiled(c, strip_lines, 2, Order::reverse, rng);
        EXPECT_EQ(difference(got, want, c.cols), "") << "strips of " << strip_lines;
    }
}

// The strips this stage leaves are what the gap filling's stages take:
// through them, the grid, its codes and the whole census are the one-piece
// run's.
TEST(TilesZonesDifferential, ThroughTheGapFillingTheOnePieceRun) {
    std::mt19937_64 rng(5);
    set_quiet(true);
    for (int n = 0; n < 120; ++n) {
        const Case c = random_case(rng, n % kinds);
        const int strip_lines = pick(rng, 1, 7);
        const Outcome want = one_piece(c, true);
        const Outcome got = tiled(c, strip_lines, 2, n % 2 ? Order::reverse : Order::shuffled, rng, false, true);
        EXPECT_EQ(difference(got, want, c.cols), "") << "case " << n << "\n" << describe(c);
        EXPECT_EQ(got.done, want.done) << "case " << n << ", strips of " << strip_lines << "\n" << describe(c);
        EXPECT_EQ(got.done_codes, want.done_codes) << "case " << n << "\n" << describe(c);
        EXPECT_EQ(got.whole_census, want.whole_census) << "case " << n << "\n" << describe(c);
    }
    set_quiet(false);
}

TEST(TilesZones, StagesOutOfOrderAreRefused) {
    e2e::ScratchDir dir;
    ::Run table;
    ASSERT_TRUE(set_band_table(table, 100, 130, 10));
    TileJob job;
    job.store = StripStore(dir.path().string(), StripPlan{4, 5, 2});
    take_band_table(job, table);
    const std::vector<int> input(20, E);
    for (int s = 0; s < 2; ++s) job.store.write_strip("input", s, input.data());
    EXPECT_THROW(zone_scan_task(job, 2), Refusal);
    EXPECT_THROW(zone_merge_task(job), Refusal);  // no scan yet
    zone_scan_task(job, 0);
    EXPECT_THROW(zone_merge_task(job), Refusal);  // strip 1 not scanned
    zone_scan_task(job, 1);
    EXPECT_THROW(interpolation_task(job, 0), Refusal);  // not merged
    zone_merge_task(job);
    interpolation_task(job, 0);
    interpolation_task(job, 1);
    EXPECT_EQ(job.store.read_strip<std::int32_t>("filled", 1), std::vector<std::int32_t>(10, E));
}
