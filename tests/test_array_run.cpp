// The run on a grid in memory (run_on_array) against the program's command
// line on the same contours written as the dialogue's raw input: the same
// DEM and source map, value for value; the same refusals; a run stopped by
// its progress callback.
#include <gtest/gtest.h>

#include <gdal.h>
#include <omp.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "../tools/synth_terrain.h"
#include "array_run.h"
#include "e2e_util.h"
#include "messages.h"

namespace {

namespace fs = std::filesystem;

// Reads the bytes in the machine's own order; a remainder of fewer than four bytes is dropped.
std::vector<std::int32_t> raw_int32(const std::string& bytes) {
    std::vector<std::int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// One set of contours and one setting said twice, as options for the array run and as arguments
// for the command line; the two must agree or the comparison means nothing.
struct ArrayCase {
    const char* name;
    int lines, cols, bands;
    std::uint64_t seed;
    ArrayRunOptions options;
    std::vector<std::string> arguments;  // the same for the command line
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

// Reads the first band. A file that does not open, has another pixel count or fails to read gives
// an empty vector, which then fails the caller's comparison instead of passing unnoticed.
std::vector<std::uint8_t> byte_geotiff(const fs::path& p, std::size_t n) {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
    std::vector<std::uint8_t> v(n);
    if (ds == nullptr) return {};
    const int cols = GDALGetRasterXSize(ds), lines = GDALGetRasterYSize(ds);
    // The size is compared before the read because v has room for exactly n bytes.
    if (static_cast<std::size_t>(cols) * lines != n ||
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, cols, lines, v.data(), cols, lines, GDT_Byte, 0, 0) !=
            CE_None) {
        v.clear();
    }
    GDALClose(ds);
    return v;
}

// Without an interval the option stays unset, which the test takes as a case that passes no
// --interval either.
ArrayRunOptions with(int smoothing, bool refined, std::optional<int> interval = std::nullopt) {
    ArrayRunOptions o;
    o.smoothing = smoothing;
    o.refined = refined;
    o.interval = interval;
    return o;
}

const ArrayCase array_cases[] = {
    {"levels_derived", 60, 80, 8, 1, with(1, false), {}},
    {"smoothing_3", 70, 50, 12, 2, with(3, false), {"--smoothing", "3"}},
    {"interval_given_coarser", 50, 60, 10, 3, with(1, false, 0), {}},  // interval set below
    {"refined_smoothing_5", 64, 64, 9, 4, with(5, true), {"--refined", "--smoothing", "5"}},
    {"one_line", 1, 120, 6, 5, with(1, false), {}},
};

class ArrayRun : public ::testing::TestWithParam<ArrayCase> {};

// Runs the program on files and run_on_array on the same raster in memory, then compares the DEM,
// the altitude range and the source map.
TEST_P(ArrayRun, DemAndSourceMapEqualTheCommandLines) {
    // A copy, because the interval and its argument may be rewritten below.
    ArrayCase c = GetParam();
    synth::Params p;
    p.lines = c.lines;
    p.cols = c.cols;
    p.seed = c.seed;
    p.bands = c.bands;
    const synth::Contours contours = synth::make_contours(p);
    // The interval is known only once the contours are made, so the table's value serves just to
    // mark the case. Contours 10 apart would give 20 to both sides.
    if (c.options.interval) {
        c.options.interval = 2 * contours.interval;
        c.arguments = {"--interval", std::to_string(2 * contours.interval)};
    }
    e2e::ScratchDir dir;
    e2e::write_file(dir.path() / "in_c4.raw", e2e::raster_bytes(contours.raster));
    // The line count comes before the column count, and both must match the raster written beside
    // it.
    e2e::write_file(dir.path() / "in_c4.txt",
                    std::to_string(c.lines) + "\n" + std::to_string(c.cols) + "\n4\n0\n0\n1\n");
    std::vector<std::string> argv{TALVERON_BINARY, "-q", "-of", "raw"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const fs::path in = dir.path() / "in_c4.raw", out = dir.path() / "out";
    // Input and output go last, after the case's own arguments; the source map option below is
    // inserted relying on this.
    for (const std::string& last : {in.string(), out.string()}) argv.push_back(last);
    const auto r = e2e::run_command(argv, "");
    ASSERT_EQ(r.status, 0) << r.err;

    const auto n = static_cast<std::size_t>(c.lines) * c.cols;
    // Neither buffer starts at zero, so a cell the run leaves unwritten does not pass for a zero
    // result.
    std::vector<std::int32_t> dem(n, -1);
    std::vector<std::uint8_t> source(n, 255);
    ArrayRunOutputs outputs;
    outputs.dem = dem.data();
    outputs.source_map = source.data();
    const ArrayRunReport report = run_on_array(contours.raster.data(), c.lines, c.cols, c.options, outputs);
    EXPECT_EQ(dem, raw_int32(e2e::read_file(dir.path() / "out_m4.raw")));
    // The bounds start crossed over, so the first contour pixel sets both; empty pixels, 10000000,
    // are skipped or they would become the highest.
    std::int32_t lowest = 10000000, highest = -10000000;
    for (std::int32_t v : contours.raster) {
        if (v == 10000000) continue;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_EQ(report.levels.lowest, lowest);
    EXPECT_EQ(report.levels.highest, highest);

    // The command line's source map, a Byte GeoTIFF.
    const fs::path map = dir.path() / "map.tif";
    std::vector<std::string> with_map = argv;
    // Inserted ahead of the last two arguments, so input and output stay at the end. This run
    // writes to the same output name, after the first run's DEM has been compared.
    with_map.insert(with_map.end() - 2, {"--source-map", map.string()});
    ASSERT_EQ(e2e::run_command(with_map, "").status, 0);
    EXPECT_EQ(source, byte_geotiff(map, n));
    // The census must account for each pixel exactly once, so its classes add up to the grid's
    // size.
    std::int64_t counted = 0;
    for (std::int64_t k : report.census.pixels) counted += k;
    EXPECT_EQ(counted, static_cast<std::int64_t>(n));
}

INSTANTIATE_TEST_SUITE_P(Cases, ArrayRun, ::testing::ValuesIn(array_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty grid but for two full rows, 100 at a quarter of the height and 200 at three quarters,
// rounded down: rows 10 and 30 of 40.
std::vector<std::int32_t> two_levels(int lines, int cols) {
    std::vector<std::int32_t> g(static_cast<std::size_t>(lines) * cols, 10000000);
    for (int j = 0; j < cols; ++j) {
        g[static_cast<std::size_t>(lines / 4) * cols + j] = 100;
        g[static_cast<std::size_t>(3 * lines / 4) * cols + j] = 200;
    }
    return g;
}

TEST(ArrayRun, RefusalsNameTheInputAndTheAnswer) {
    const std::vector<std::int32_t> g = two_levels(20, 20);
    struct Refused {
        const char* name;
        ArrayRunOptions options;
        int lines, cols;
        std::vector<std::int32_t> grid;
        const char* message;
    };
    ArrayRunOptions zero = with(1, false, 0);
    // A window of 25 cannot fit in 20 lines and 20 columns.
    ArrayRunOptions wide = with(25, false);
    ArrayRunOptions named = with(1, false);
    // The last three cases expect their message to open with this name.
    named.source = "tile 3";
    std::vector<std::int32_t> beyond = g;
    beyond[7] = 10000001;
    const Refused cases[] = {
        {"interval_0", zero, 20, 20, g, "--interval 0 is refused: the contour interval must not be 0"},
        {"window_wider_than_the_grid", wide, 20, 20, g, "--smoothing 25 is refused: "},
        {"no_line", named, 0, 20, {}, "tile 3 gives a grid of 0 lines x 20 columns: both must be at least 1"},
        {"altitude_beyond", named, 20, 20, beyond, "tile 3: the altitude 10000001 at line 0, column 7 is outside"},
        {"no_contour", named, 3, 3, std::vector<std::int32_t>(9, 10000000), "tile 3 holds no contour pixel"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        // For the grid of 0 lines this is empty too, so that refusal has to come before any cell
        // is touched.
        std::vector<std::int32_t> dem(c.grid.size());
        ArrayRunOutputs out;
        out.dem = dem.data();
        try {
            run_on_array(c.grid.data(), c.lines, c.cols, c.options, out);
            ADD_FAILURE() << "not refused";
        } catch (const Refusal& e) {
            // rfind from position 0 returns 0 only when the text starts with the expected message,
            // so the table may hold just its beginning.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// Cancels at several points, then lets a run finish to see the whole sequence of fractions.
TEST(ArrayRun, AFalseProgressStopsTheRunAndRaisesRunCancelled) {
    const std::vector<std::int32_t> g = two_levels(40, 30);
    std::vector<std::int32_t> dem(g.size());
    ArrayRunOutputs out;
    out.dem = dem.data();
    for (int stop_at : {1, 3, 6}) {
        SCOPED_TRACE(stop_at);
        ArrayRunOptions o;
        std::vector<double> seen;
        o.progress = [&](double f) {
            seen.push_back(f);
            // True until call number stop_at, which returns false: for 3 the answers are true,
            // true, false.
            return static_cast<int>(seen.size()) < stop_at;
        };
        EXPECT_THROW(run_on_array(g.data(), 40, 30, o, out), RunCancelled);
        // Equality also shows that the callback is not called again once it has returned false.
        EXPECT_EQ(static_cast<int>(seen.size()), stop_at);
    }
    ArrayRunOptions o;
    std::vector<double> seen;
    o.progress = [&](double f) {
        seen.push_back(f);
        return true;
    };
    run_on_array(g.data(), 40, 30, o, out);
    ASSERT_GT(seen.size(), 4u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 1);
    // Repeated fractions are allowed, but none may fall below the one before it.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Row 20, column 0, ten rows from the 100 of row 10 and ten from the 200 of row 30.
    EXPECT_EQ(dem[static_cast<std::size_t>(20) * 30], 150);  // halfway between the lines
}

TEST(ArrayRun, ItsThreadCountIsForTheRunOnly) {
    const std::vector<std::int32_t> g = two_levels(40, 30);
    std::vector<std::int32_t> one(g.size()), three(g.size());
    // The caller's OpenMP setting, which each run must leave as it found it although it uses its
    // own thread count.
    const int before = omp_get_max_threads();
    for (auto [threads, dem] : {std::pair{1, &one}, std::pair{3, &three}}) {
        ArrayRunOptions o;
        o.threads = threads;
        o.smoothing = 3;
        ArrayRunOutputs out;
        out.dem = dem->data();
        run_on_array(g.data(), 40, 30, o, out);
        EXPECT_EQ(omp_get_max_threads(), before) << "after a run on " << threads;
    }
    // The thread count must not change a single altitude, with smoothing included.
    EXPECT_EQ(one, three);
}

}  // namespace
