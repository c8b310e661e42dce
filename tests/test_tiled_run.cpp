// The tiled run: the program run in strips (forced with TALVERON_TILE_LINES,
// or by --max-memory) must write the same bytes and say the same lines as
// the one-piece run; a tiled run that fails or is killed leaves the earlier
// OUTPUT as it was and no scratch folder; what it does not do is refused on
// one line.
#include <gtest/gtest.h>

#include <gdal.h>
#include <ogr_api.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tools/synth_terrain.h"
#include "e2e_util.h"
#include "dem_formats.h"
#include "levels.h"
#include "map_mask.h"
#include "messages.h"
#include "run.h"
#include "tile_job.h"
#include "tiled_run.h"

// Builds inputs from seeded random numbers, has the built program turn each into a DEM once in one
// piece and once in strips, and compares the files byte for byte. A grid generator feeds a writer,
// the writer's file goes to two runs whose outputs differ only by a tag in their names, and said()
// evens out the two stderr texts. The tests that must know strips were really used set
// TALVERON_TIMINGS=1 and look for the line was_tiled finds. The failure tests fork the program
// themselves, with environ as the base of its environment, so that a signal can reach it midway.
// The last tests call the planning, level and task functions in this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

// The writers leave this value in the raster as it is, and write_geotiff also declares it as the
// band's nodata. Being under 2^24 (16777216) it is exact in a Float32 band too, so an empty cell
// still equals the nodata there.
constexpr std::int32_t E = 10000000;

using e2e::talveron;

// The constructor of the file-scope object below registers GDAL's drivers before main, so the
// writers here can look a driver up by name. It concerns this process alone: the program under
// test is a separate one.
struct GdalInit {
    GdalInit() { GDALAllRegister(); }
};
const GdalInit gdal_init;

// A contour grid: lines x columns, E where empty.
struct Grid {
    int lines = 0, cols = 0;
    // Line after line: cell (i, j) is z[i * cols + j]. The writers take the dimensions from lines
    // and cols, so z must hold exactly lines * cols values.
    std::vector<std::int32_t> z;
};

// The synthetic terrain's contours.
Grid terrain(int lines, int cols, std::uint64_t seed, int bands, bool half_beyond = false) {
    // The arguments are handed on unchanged and the raster is copied out of the constant result.
    // Two grids asked for with the same size, seed and bands are meant to be the same grid, which
    // is why the cases can name a grid by a function.
    synth::Params p;
    p.lines = lines;
    p.cols = cols;
    p.seed = seed;
    p.bands = bands;
    p.half_beyond = half_beyond;
    const synth::Contours c = synth::make_contours(p);
    return {lines, cols, c.raster};
}

// Scribbles: random runs of levels (multiples of 50 from 100 to 600) in
// every direction, with isolated pixels and empty stretches, so that zones,
// mixed zones and empty areas of every shape cross the strips' borders.
Grid scribbles(int lines, int cols, std::uint64_t seed) {
    Grid g{lines, cols, std::vector<std::int32_t>(static_cast<std::size_t>(lines) * cols, E)};
    std::mt19937_64 rng(seed);
    // Takes the remainder of the engine's raw output; the standard fixes the numbers of mt19937_64
    // but not those of its distributions, so the grids do not depend on the library. n must be
    // positive, or the remainder divides by zero.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    // One run for every 60 cells: 37 x 29 = 1073 cells give 17 runs. The floor of 3 serves tiny
    // grids, such as 5 x 5, where 25 / 60 is 0 and the grid would stay empty.
    const int runs = std::max(3, lines * cols / 60);
    for (int r = 0; r < runs; ++r) {
        const int level = 100 + 50 * pick(11);
        int i = pick(lines), j = pick(cols);
        // A step of -1, 0 or 1 each way. One draw in nine gives no step at all, and the break at
        // the loop's end then leaves a single isolated pixel instead of writing the same cell
        // again and again.
        const int di = pick(3) - 1, dj = pick(3) - 1;
        const int length = 1 + pick(std::max(lines, cols));
        // A run that walks off the grid ends there, so its drawn length is an upper bound. Later
        // runs overwrite the cells of earlier ones, which cuts lines into pieces and brings
        // different levels side by side.
        for (int k = 0; k < length && i >= 0 && i < lines && j >= 0 && j < cols; ++k) {
            g.z[static_cast<std::size_t>(i) * cols + j] = level;
            i += di;
            j += dj;
            if (di == 0 && dj == 0) break;
        }
    }
    return g;
}

// The values go to GDAL as doubles and are converted to `type` on writing. An ASSERT that fails in
// here returns from this helper alone; the calling test goes on and fails at its own checks.
void write_geotiff(const fs::path& p, const Grid& g, GDALDataType type = GDT_Int32, double factor = 1) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), g.cols, g.lines, 1, type, nullptr);
    ASSERT_NE(ds, nullptr);
    // Upper-left corner at (500000, 4001800), square cells of 20, lines going south. write_mask
    // and the polygon in same_outputs repeat these numbers; changed here alone, the masks would no
    // longer lie on the grid.
    double gt[6] = {500000, 20, 0, 4001800, 0, -20};
    GDALSetGeoTransform(ds, gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, E);
    std::vector<double> v(g.z.size());
    // Empty cells are kept out of the scaling so that they still equal the nodata value. With
    // factor 0.1 a level of 150 is stored as 15, which --scale 10 brings back to 150.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = g.z[k] == E ? E : g.z[k] * factor;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, g.cols, g.lines, v.data(), g.cols, g.lines, GDT_Float64, 0, 0),
              CE_None);
    // Closing is what flushes the dataset to disk; the program opens the file from another
    // process, so it must be closed before a run starts.
    GDALClose(ds);
}

// The dialogue's NAME_c4.raw with its descriptor.
void write_c4(const fs::path& p, const Grid& g) {
    write_file(p, e2e::raster_bytes(g.z));
    // The descriptor bears the raster's name with .txt for .raw: in_c4.raw goes with in_c4.txt.
    // For the 61 x 47 grid its six lines are 61, 47, 4, 0, 0 and 20.
    fs::path txt = p;
    txt.replace_extension(".txt");
    write_file(txt, std::to_string(g.lines) + "\n" + std::to_string(g.cols) + "\n4\n0\n0\n20\n");
}

// stderr without the lines TALVERON_TIMINGS adds, `output` named OUTPUT.
std::string said(const std::string& err, const fs::path& output) {
    // Two runs write to different paths, so their messages can only be equal once each path is
    // replaced by the same word. The timing, thread and tiling lines are dropped because they
    // differ between runs that agree in everything else.
    std::string out;
    for (std::string l : e2e::lines_of(err)) {
        // Replaces every occurrence in the line, searching again from its start each time.
        // `output` must not be empty: an empty string is found at position 0 for ever and the loop
        // would not end.
        for (std::size_t at; (at = l.find(output.string())) != std::string::npos;) l.replace(at, output.string().size(), "OUTPUT");
        if (l.rfind("talveron: timing ", 0) == 0 || l.rfind("talveron: threads ", 0) == 0 ||
            l.rfind("talveron: tiled run: ", 0) == 0) {
            continue;
        }
        out += l + "\n";
    }
    return out;
}

// The line it looks for is one of those said() removes. The tests that expect it set
// TALVERON_TIMINGS=1 for the tiled run, so a test that drops the variable must drop this check as
// well.
bool was_tiled(const std::string& err) { return err.find("talveron: tiled run: ") != std::string::npos; }

// ---------------------------------------------------------------------------
// The same bytes and lines as the one-piece run

enum class Input { geotiff, geotiff_float_scaled, dialogue_raw };

struct SameCase {
    const char* name;
    // A function and not a grid, so the table below holds pointers alone and a grid is built when
    // its case runs.
    Grid (*grid)();
    Input input;
    int smoothing;
    const char* tile_lines;  // TALVERON_TILE_LINES
    std::vector<std::string> extra;
};
// GoogleTest finds this by the argument's type, so it must stay in the same namespace as SameCase.
// Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

// Empty on purpose: TEST_P needs a fixture class that carries the parameter type, and the suite
// takes its name from it.
class TiledSameAsOnePiece : public ::testing::TestWithParam<SameCase> {};

// Writes the input once and gives the same file to both runs, so whatever differs afterwards comes
// from the strips. Compares the exit status first, then the messages, then the DEM and the source
// map.
TEST_P(TiledSameAsOnePiece, SameBytesAndSameLines) {
    const SameCase& c = GetParam();
    e2e::ScratchDir dir;
    const Grid g = c.grid();
    fs::path input;
    switch (c.input) {
        case Input::geotiff:
            input = dir.path() / "in.tif";
            write_geotiff(input, g);
            break;
        case Input::geotiff_float_scaled:
            input = dir.path() / "in.tif";
            write_geotiff(input, g, GDT_Float32, 0.1);  // decimals, read back with --scale 10
            break;
        case Input::dialogue_raw:
            input = dir.path() / "in_c4.raw";
            write_c4(input, g);
            break;
    }
    // The tag keeps the two runs' files apart in one folder. Everything else in the arguments is
    // equal, since an option given to one run alone would make the comparison say nothing about
    // the tiling.
    auto run = [&](const std::string& tag, bool tiled) {
        std::vector<std::string> args{input.string(), (dir.path() / (tag + ".tif")).string(), "--smoothing",
                                      std::to_string(c.smoothing), "--source-map",
                                      (dir.path() / (tag + "_source.tif")).string()};
        if (c.input == Input::geotiff_float_scaled) args.insert(args.end(), {"--scale", "10"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Set for the one-piece run too: only then does the absence of the tiling line in its
        // stderr show that it was not run in strips.
        std::vector<std::string> env{"TALVERON_TIMINGS=1"};
        if (tiled) env.push_back(std::string("TALVERON_TILE_LINES=") + c.tile_lines);
        return talveron(args, env);
    };
    const e2e::Result one = run("one", false);
    const e2e::Result tiled = run("tiled", true);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(tiled.status, 0) << tiled.err;
    EXPECT_FALSE(was_tiled(one.err));
    EXPECT_TRUE(was_tiled(tiled.err)) << tiled.err;
    EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
    const std::string dem = read_file(dir.path() / "one.tif");
    // Two empty strings would compare equal, so the one-piece DEM must hold something before the
    // comparison below can count as a result.
    ASSERT_FALSE(dem.empty());
    // A plain comparison inside EXPECT_TRUE, and not EXPECT_EQ, which would print both binary
    // files into the log when they differ.
    EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == dem) << "the DEMs differ";
    EXPECT_TRUE(read_file(dir.path() / "tiled_source.tif") == read_file(dir.path() / "one_source.tif"))
        << "the source maps differ";
    // Nothing left behind: the inputs and the two runs' outputs only.
    for (const std::string& name : e2e::listing(dir.path())) {
        EXPECT_EQ(name.find(".tiles-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// 61 is prime, so strips of 3, 4, 5, 6 or 7 lines leave a shorter last strip: with 7 lines there
// are eight full strips and one of 5. A height that divides the grid would not exercise that short
// strip.
Grid terrain_small() { return terrain(61, 47, 3, 9); }
Grid terrain_beyond() { return terrain(90, 70, 11, 14, true); }
Grid terrain_wide() { return terrain(40, 301, 5, 12); }
Grid scribbles_a() { return scribbles(37, 29, 1); }
Grid scribbles_b() { return scribbles(53, 41, 2); }
Grid scribbles_c() { return scribbles(24, 64, 3); }
Grid one_line() { return terrain(1, 80, 7, 5); }
// Over 512 cells each way: a COG gets an overview.
Grid terrain_large() { return terrain(530, 610, 4, 20); }
// Every cell given but a few: a DEM read as contours, which is said.
Grid dem_like() {
    // Starts with no values and appends them line by line, which gives the order Grid needs.
    // Levels are 100 + 10 * (0 to 39), that is 100 to 490 in steps of 10, matching the --interval
    // 10 of its case; about one cell in 23 is empty.
    Grid g{45, 38, {}};
    for (int i = 0; i < g.lines; ++i) {
        for (int j = 0; j < g.cols; ++j) g.z.push_back((i * 7 + j * 3) % 23 == 0 ? E : 100 + 10 * ((i + 2 * j) % 40));
    }
    return g;
}

// The strip heights run from a single line, where each line has its neighbours in other strips, to
// 1000, which is more than the 61 lines of the grid: that run has one strip and must still report
// itself as tiled.
const SameCase same_cases[] = {
    {"terrain_strips_of_1", terrain_small, Input::geotiff, 1, "1", {}},
    {"terrain_strips_of_3_smoothing_3", terrain_small, Input::geotiff, 3, "3", {}},
    {"terrain_strips_of_7_smoothing_5", terrain_small, Input::geotiff, 5, "7", {"-v"}},
    {"terrain_beyond_the_lowest_strips_of_2", terrain_beyond, Input::geotiff, 3, "2", {"-v"}},
    {"terrain_wide_strips_of_4", terrain_wide, Input::geotiff, 1, "4", {}},
    {"scribbles_strips_of_1", scribbles_a, Input::geotiff, 1, "1", {"-v"}},
    {"scribbles_strips_of_5_smoothing_3", scribbles_b, Input::geotiff, 3, "5", {"-v"}},
    {"scribbles_strips_of_6", scribbles_c, Input::geotiff, 1, "6", {"-v", "--interval", "50"}},
    {"one_line", one_line, Input::geotiff, 1, "1", {}},
    {"dem_like_strips_of_2", dem_like, Input::geotiff, 1, "2", {"--interval", "10"}},
    {"strips_higher_than_the_grid", terrain_small, Input::geotiff, 3, "1000", {}},
    {"dialogue_raw_strips_of_3", terrain_small, Input::dialogue_raw, 3, "3", {}},
    {"float32_out", terrain_small, Input::geotiff, 3, "4", {"-ot", "Float32"}},
    {"scaled_decimals_float32_out", terrain_small, Input::geotiff_float_scaled, 3, "5", {}},
    {"int16_through_the_driver", terrain_small, Input::geotiff, 1, "3", {"-ot", "Int16", "-a_nodata", "-9999"}},
    {"hfa_driver", terrain_small, Input::geotiff, 3, "6", {"-of", "HFA"}},
    // Drivers that only copy a raster read one made line by line.
    {"cog_with_an_overview", terrain_large, Input::geotiff, 3, "29", {"-of", "COG"}},
    {"cog_float32_blocks_of_256", terrain_large, Input::geotiff, 1, "64",
     {"-of", "COG", "-ot", "Float32", "-co", "BLOCKSIZE=256"}},
    {"ascii_grid_int16", scribbles_b, Input::geotiff, 3, "5", {"-of", "AAIGrid", "-ot", "Int16", "-a_nodata", "-1"}},
    {"threads_4", scribbles_b, Input::geotiff, 3, "2", {"--threads", "4"}},
    {"levels_given", terrain_small, Input::geotiff, 1, "3", {"--lowest", "0", "--highest", "3000", "--interval", "100"}},
    {"assigned_srs", terrain_small, Input::geotiff, 1, "3", {"-a_srs", "EPSG:32632"}},
    {"dialogue_raw_assigned_srs", terrain_small, Input::dialogue_raw, 1, "4", {"-a_srs", "EPSG:32632"}},
};
// The case's name becomes part of the test's name. GoogleTest requires such names to be unique
// within the suite and made of letters, digits and underscores, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, TiledSameAsOnePiece, ::testing::ValuesIn(same_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many small random grids, each in strips of 1 to 7 lines: zones, distances
// and empty areas across several borders; the DEM, the source map and
// stderr as in one piece.
TEST(TiledRun, ManyRandomGridsInManyStrips) {
    std::mt19937_64 rng(20270103);
    // Counts the grids that really gave two DEMs to compare. Grids refused by both runs are
    // skipped further down, and without the count a program that refused them all would pass.
    int compared = 0;
    for (int k = 0; k < 24; ++k) {
        // Each side is 5 to 54 cells. The sizes come from the engine of the loop, so adding or
        // removing a draw here changes the later grids as well.
        const int lines = 5 + static_cast<int>(rng() % 50), cols = 5 + static_cast<int>(rng() % 50);
        // One grid in three is a terrain and the others are scribbles. The smoothing below hangs
        // on the same remainder, so terrains meet smoothing 5 and scribbles meet 1 or 3.
        const Grid g = k % 3 == 2 ? terrain(lines, cols, 100 + k, 3 + k % 9) : scribbles(lines, cols, 200 + k);
        // The heights go through 1 to 7 and start again: k = 9 gives 1 + 9 % 7 = 3 lines.
        const std::string strip_lines = std::to_string(1 + k % 7);
        const std::string smoothing = k % 3 == 0 ? "1" : k % 3 == 1 ? "3" : "5";
        SCOPED_TRACE("grid " + std::to_string(k) + ": " + std::to_string(lines) + " x " + std::to_string(cols) +
                     ", strips of " + strip_lines + ", smoothing " + smoothing);
        e2e::ScratchDir dir;
        write_geotiff(dir.path() / "in.tif", g);
        auto run = [&](const std::string& tag, const std::vector<std::string>& env) {
            return talveron({(dir.path() / "in.tif").string(), (dir.path() / (tag + ".tif")).string(), "-v",
                             "--smoothing", smoothing, "--interval", "50", "--source-map",
                             (dir.path() / (tag + "_source.tif")).string()},
                            env);
        };
        const e2e::Result one = run("one", {});
        const e2e::Result tiled = run("tiled", {"TALVERON_TILE_LINES=" + strip_lines});
        // The statuses are compared before anything is read, because a refusal by one run alone is
        // a difference in itself. Both texts are printed, since either run may be the one that
        // failed.
        ASSERT_EQ(one.status, tiled.status) << one.err << tiled.err;
        if (one.status != 0) {  // a grid without two levels: refused alike
            EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
            continue;
        }
        EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
        EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == read_file(dir.path() / "one.tif")) << "the DEMs differ";
        EXPECT_TRUE(read_file(dir.path() / "tiled_source.tif") == read_file(dir.path() / "one_source.tif"))
            << "the source maps differ";
        ++compared;
    }
    // Of the 24 grids at most four may be refused; more than that would mean the generators or the
    // program's minimum had changed and the test compared too little.
    EXPECT_GE(compared, 20);
}

// ---------------------------------------------------------------------------
// -of raw, --relief and -mask in strips: every file as in one piece

// A mask on the grid of g: rectangles on the map (1, 2 or 255), the rest 0,
// and a few cells of the band's nodata 7 (off the map); placed as
// write_geotiff places the input, or without a placement.
void write_mask(const fs::path& p, int lines, int cols, std::uint64_t seed, bool placed) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, lines, 1, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    // same_outputs asks for no placement when the input is the dialogue's raster, which is written
    // without a geotransform; for a GeoTIFF input the numbers must be those of write_geotiff.
    if (placed) {
        double gt[6] = {500000, 20, 0, 4001800, 0, -20};
        GDALSetGeoTransform(ds, gt);
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, 7);
    std::mt19937_64 rng(seed);
    // Takes a bound below 1 as 1, so that the remainder is defined for any size passed in.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(std::max(1, n))); };
    std::vector<std::uint8_t> v(static_cast<std::size_t>(lines) * cols, 0);
    const std::uint8_t on[] = {1, 2, 255};
    for (int r = 0; r < 4; ++r) {
        // The far corner is at least one line and one column beyond the near one, so no rectangle
        // is empty. It may lie outside the grid; the loops below cut it at the last line and
        // column.
        const int i0 = pick(lines), j0 = pick(cols), i1 = i0 + 1 + pick(lines), j1 = j0 + 1 + pick(cols);
        for (int i = i0; i < std::min(i1, lines); ++i) {
            // The four rectangles take the values 1, 2, 255 and 1 again, a later one covering an
            // earlier one where they overlap. Three different non-zero values check that the mask
            // does not hang on one particular number.
            for (int j = j0; j < std::min(j1, cols); ++j) v[static_cast<std::size_t>(i) * cols + j] = on[r % 3];
        }
    }
    // Done after the rectangles so that the nodata cells make holes in them. It draws a cell for
    // every 20 of the grid, 143 for 61 x 47, and a cell drawn twice counts once, so at most a
    // twentieth of the grid is changed.
    for (int k = 0; k < lines * cols / 20; ++k) v[static_cast<std::size_t>(pick(lines)) * cols + pick(cols)] = 7;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, lines, v.data(), cols, lines, GDT_Byte, 0, 0), CE_None);
    GDALClose(ds);
}

// The three flags ask for the raw files, the relief and a raster mask. `extra` goes to the command
// line as it stands, except for the word POLYGON_MASK, which same_outputs turns into a -mask on a
// polygon file it writes itself.
struct OutputsCase {
    const char* name;
    Grid (*grid)();
    Input input;
    int smoothing;
    const char* tile_lines;
    bool raw_out, relief, mask;
    std::vector<std::string> extra;
};
void PrintTo(const OutputsCase& c, std::ostream* os) { *os << c.name; }

// The files a run of `tag` wrote in dir, by their names after the tag.
std::vector<std::string> written_by(const fs::path& dir, const std::string& tag) {
    // Cutting the tag off makes the two runs' lists comparable: one_m4.raw and tiled_m4.raw both
    // become _m4.raw. The underscore or dot required after the tag keeps out the input and mask
    // files, which share the folder.
    std::vector<std::string> names;
    for (const std::string& n : e2e::listing(dir)) {
        if (n.rfind(tag + "_", 0) == 0 || n.rfind(tag + ".", 0) == 0) names.push_back(n.substr(tag.size()));
    }
    return names;
}

// Runs INPUT in one piece and in strips with the outputs the case asks for;
// every file, and stderr, the same.  False when both refused the grid.
bool same_outputs(const OutputsCase& c, const Grid& g, std::uint64_t mask_seed) {
    // The checks in here are EXPECTs because GoogleTest's ASSERTs can only be used in a function
    // that returns nothing, and this one returns whether there was something to compare.
    e2e::ScratchDir dir;
    fs::path input;
    if (c.input == Input::dialogue_raw) {
        input = dir.path() / "in_c4.raw";
        write_c4(input, g);
    } else {
        input = dir.path() / "in.tif";
        write_geotiff(input, g);
    }
    if (c.mask) write_mask(dir.path() / "mask.tif", g.lines, g.cols, mask_seed, c.input != Input::dialogue_raw);
    // With -of raw the output is named by its _m4.raw file; the other raw files expected further
    // down share the part before _m4. said() is given this same path to replace.
    auto output = [&](const std::string& tag) { return dir.path() / (tag + (c.raw_out ? "_m4.raw" : ".tif")); };
    auto run = [&](const std::string& tag, bool tiled) {
        std::vector<std::string> args{input.string(), output(tag).string(), "--smoothing", std::to_string(c.smoothing),
                                      "--source-map", (dir.path() / (tag + "_source.tif")).string()};
        if (c.raw_out) args.insert(args.end(), {"-of", "raw"});
        if (c.relief) args.insert(args.end(), {"--relief", (dir.path() / (tag + "_relief.png")).string()});
        if (c.mask) args.insert(args.end(), {"-mask", (dir.path() / "mask.tif").string()});
        for (const std::string& a : c.extra) {
            // The word stands for a mask whose coordinates depend on the grid's size, which a
            // fixed table cannot hold. The cases that use it leave the `mask` flag off, so a run
            // gets one -mask option.
            if (a != "POLYGON_MASK") {
                args.push_back(a);
                continue;
            }
            // A triangle with a hole over the grid as write_geotiff places it.
            auto x = [](double j) { return std::to_string(500000 + 20 * j); };
            auto y = [](double i) { return std::to_string(4001800 - 20 * i); };
            const double h = g.lines, w = g.cols;
            // The WKT holds commas and so stands between quotes in the CSV. The first ring is the
            // triangle, whose lowest vertex is half a cell below the grid, and the second is the
            // hole; both end at the point they start from. Each of the two runs writes the file
            // anew with the same content.
            write_file(dir.path() / "map.csv",
                       "WKT,name\n\"POLYGON ((" + x(0.5) + " " + y(0) + "," + x(w * 0.9) + " " + y(h * 0.2) + "," +
                           x(w * 0.3) + " " + y(h + 0.5) + "," + x(0.5) + " " + y(0) + "),(" + x(w * 0.3) + " " +
                           y(h * 0.4) + "," + x(w * 0.4) + " " + y(h * 0.5) + "," + x(w * 0.3) + " " + y(h * 0.6) +
                           "," + x(w * 0.3) + " " + y(h * 0.4) + "))\",map\n");
            args.insert(args.end(), {"-mask", (dir.path() / "map.csv").string()});
        }
        std::vector<std::string> env{"TALVERON_TIMINGS=1"};
        if (tiled) env.push_back(std::string("TALVERON_TILE_LINES=") + c.tile_lines);
        return talveron(args, env);
    };
    const e2e::Result one = run("one", false);
    const e2e::Result tiled = run("tiled", true);
    EXPECT_EQ(one.status, tiled.status) << one.err << tiled.err;
    EXPECT_EQ(said(tiled.err, output("tiled")), said(one.err, output("one")));
    // A run that failed alone also ends here, but the comparison of the statuses has already
    // recorded the failure. A caller that wants real files must check the returned value.
    if (one.status != 0 || tiled.status != 0) return false;  // a grid without two levels: refused alike
    EXPECT_FALSE(was_tiled(one.err));
    EXPECT_TRUE(was_tiled(tiled.err)) << tiled.err;
    const std::vector<std::string> files = written_by(dir.path(), "one");
    EXPECT_EQ(written_by(dir.path(), "tiled"), files);
    // Comparing the two lists would not notice a file that both runs failed to write, so the names
    // the options call for are listed here as well.
    std::vector<std::string> expected{"_source.tif"};
    if (c.raw_out) {
        expected.insert(expected.end(), {"_m1.hdr", "_m1.raw", "_m1.txt", "_m2.hdr", "_m2.raw", "_m2.txt", "_m4.hdr",
                                         "_m4.raw", "_m4.txt"});
    } else {
        expected.push_back(".tif");
    }
    if (c.relief) expected.push_back("_relief.png");
    for (const std::string& name : expected) {
        EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << "one" << name << " missing";
    }
    for (const std::string& name : files) {
        // An empty file would equal another empty one, so each file must hold something before the
        // two are compared.
        const std::string bytes = read_file(dir.path() / ("one" + name));
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_TRUE(read_file(dir.path() / ("tiled" + name)) == bytes) << "one" << name << " and tiled" << name << " differ";
    }
    for (const std::string& name : e2e::listing(dir.path())) EXPECT_EQ(name.find(".tiles-"), std::string::npos) << name;
    return true;
}

class TiledOutputs : public ::testing::TestWithParam<OutputsCase> {};

// The flags come from the same table row as the grid; 41 is just the mask's seed, used by the
// cases whose mask flag is set.
TEST_P(TiledOutputs, EveryFileAsInOnePiece) { EXPECT_TRUE(same_outputs(GetParam(), GetParam().grid(), 41)); }

const OutputsCase outputs_cases[] = {
    {"raw_strips_of_1", terrain_small, Input::geotiff, 1, "1", true, false, false, {}},
    {"raw_strips_of_4_smoothing_3", terrain_small, Input::geotiff, 3, "4", true, false, false, {"-v"}},
    {"raw_dialogue_input_strips_of_7", terrain_beyond, Input::dialogue_raw, 5, "7", true, false, false, {}},
    {"raw_scaled_decimals", terrain_small, Input::geotiff, 3, "5", true, false, false, {"--scale", "10"}},
    {"relief_strips_of_1", terrain_small, Input::geotiff, 1, "1", false, true, false, {}},
    {"relief_strips_of_2_smoothing_5", terrain_wide, Input::geotiff, 5, "2", false, true, false, {}},
    {"relief_of_one_line", one_line, Input::geotiff, 1, "1", false, true, false, {}},
    {"relief_beside_raw_strips_of_3", terrain_beyond, Input::dialogue_raw, 3, "3", true, true, false, {}},
    {"mask_strips_of_1", scribbles_a, Input::geotiff, 1, "1", false, false, true, {"-v"}},
    {"mask_strips_of_6_smoothing_3", terrain_small, Input::geotiff, 3, "6", false, false, true, {"-v"}},
    {"mask_without_placement", terrain_small, Input::dialogue_raw, 3, "5", false, false, true, {"-v"}},
    {"mask_relief_raw_strips_of_2", terrain_beyond, Input::geotiff, 3, "2", true, true, true, {"-v"}},
    {"mask_float32_strips_of_3", terrain_small, Input::geotiff, 5, "3", false, true, true, {"-ot", "Float32"}},
    {"mask_through_the_driver", scribbles_b, Input::geotiff, 1, "7", false, false, true, {"-of", "HFA", "-v"}},
    {"hull_strips_of_1", scribbles_a, Input::geotiff, 1, "1", false, false, false, {"--hull", "-v"}},
    {"hull_strips_of_4_smoothing_3", terrain_beyond, Input::geotiff, 3, "4", false, true, false, {"--hull", "-v"}},
    {"hull_and_mask_raw", scribbles_b, Input::dialogue_raw, 3, "3", true, false, true, {"--hull", "-v"}},
    {"hull_of_one_line", one_line, Input::geotiff, 1, "1", false, false, false, {"--hull"}},
    {"polygon_mask_strips_of_2", terrain_small, Input::geotiff, 3, "2", false, true, false, {"POLYGON_MASK", "-v"}},
    {"polygon_mask_and_hull_raw", scribbles_b, Input::geotiff, 1, "5", true, false, false,
     {"POLYGON_MASK", "--hull", "-v"}},
};
// Names each test after its case, so the names in the table must differ from one another.
INSTANTIATE_TEST_SUITE_P(Cases, TiledOutputs, ::testing::ValuesIn(outputs_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many small random grids and masks in strips of 1 to 7 lines, with the raw
// files, the relief, the mask and the hull in turn.
TEST(TiledRun, ManyRandomGridsWithRawReliefAndMask) {
    std::mt19937_64 rng(20270104);
    int compared = 0;
    for (int k = 0; k < 21; ++k) {
        const int lines = 3 + static_cast<int>(rng() % 45), cols = 3 + static_cast<int>(rng() % 45);
        const Grid g = k % 2 == 0 ? terrain(lines, cols, 300 + k, 3 + k % 7) : scribbles(lines, cols, 400 + k);
        const std::string strip_lines = std::to_string(1 + k % 7);
        const char* smoothing[] = {"1", "3", "5"};
        // The remainder by 3 switches one output off at a time: 0 gives raw and relief, 1 relief
        // and mask, 2 raw and mask. The strip height is a pointer into strip_lines, which must
        // outlive the case and does, being declared before it in the same loop body.
        OutputsCase c{"random", nullptr, k % 5 == 4 ? Input::dialogue_raw : Input::geotiff, 0, strip_lines.c_str(),
                      k % 3 != 1, k % 3 != 2, k % 3 != 0, {"-v", "--interval", "50"}};
        // Leaves the hull out for k = 3, 7, 11, 15 and 19. As 3 and 4 have no common divisor, this
        // does not fall in step with the choice of outputs.
        if (k % 4 != 3) c.extra.push_back("--hull");
        // Changes after every three grids, while the outputs change with every grid: k = 0 to 8
        // thus takes the three output pairs through smoothing 1, 3 and 5.
        c.smoothing = std::stoi(smoothing[(k / 3) % 3]);
        SCOPED_TRACE("grid " + std::to_string(k) + ": " + std::to_string(lines) + " x " + std::to_string(cols) +
                     ", strips of " + strip_lines);
        // The returned bool counts as 0 or 1, so this adds up the grids where files were compared.
        // At most five of the 21 may have been refused for the check below to hold.
        compared += same_outputs(c, g, 500 + k);
    }
    EXPECT_GE(compared, 16);
}

// ---------------------------------------------------------------------------
// Vector contours burnt by windows: the same raster as the burn of the whole
// grid, at every window height

// Random contour lines on a grid of `lines` x `cols` cells of `cell` from
// (x0, y0) (the upper-left corner): segments anywhere, vertices on pixel
// centres and pixel edges and a floating-point step beside them, pairs of
// lines of two levels less than a pixel apart, lines along the lines of
// the windows' borders, long lines from the top to the bottom.
void write_random_lines(const fs::path& p, int lines, int cols, double x0, double y0, double cell, int window,
                        std::uint64_t seed) {
    // Sizes of 0 with no bands and an unknown type are how GDAL is asked for a vector dataset. The
    // layer's name and the field's name matter: the -sql selection reads FROM contours and the
    // runs pass -a elev.
    GDALDriverH driver = GDALGetDriverByName("GPKG");
    ASSERT_NE(driver, nullptr);
    GDALDatasetH ds = GDALCreate(driver, p.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "contours", nullptr, wkbLineString, nullptr);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
    ASSERT_EQ(OGR_L_CreateField(layer, field, TRUE), OGRERR_NONE);
    OGR_Fld_Destroy(field);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(std::max(1, n))); };
    // A pixel coordinate as the lines' vertices have it.
    auto coordinate = [&](double v, int size) {
        // Two draws in five leave the value alone. Otherwise 7.3 becomes 7.5 (a centre), 7 (an
        // edge) or 7.5 give or take 1e-12, the positions where a small rounding decides which
        // pixel a line touches.
        switch (pick(5)) {
            case 0: return std::floor(v) + 0.5;  // a pixel's centre
            case 1: return std::floor(v);        // a pixel's edge
            case 2: return std::min<double>(size, std::floor(v) + 0.5 + (pick(2) ? 1e-12 : -1e-12));
            default: return v;
        }
    };
    // Takes points in pixels, columns first and then lines downwards, and turns them into map
    // coordinates, where y decreases as the line number grows.
    auto add = [&](double level, const std::vector<std::pair<double, double>>& points) {
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldDouble(f, 0, level);
        OGRGeometryH g = OGR_G_CreateGeometry(wkbLineString);
        for (const auto& [px, py] : points) {
            double x = x0 + px * cell, y = y0 - py * cell;
            // Moves y by exactly one floating-point step, whatever its size. Near 4001800
            // neighbouring doubles are about 4.7e-10 apart, so a fixed shift of 1e-12 of a pixel
            // would be rounded away there.
            if (pick(4) == 0) y = std::nextafter(y, pick(2) ? 1e300 : -1e300);
            OGR_G_AddPoint_2D(g, x, y);
        }
        // The feature takes over the geometry, so destroying the feature further down frees both;
        // destroying the geometry here too would free it twice.
        OGR_F_SetGeometryDirectly(f, g);
        ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
        OGR_F_Destroy(f);
    };
    const int count = 6 + pick(20);
    for (int k = 0; k < count; ++k) {
        // Levels from 100 to 210 in tens, in step with the --interval 10 of the runs that read
        // these files.
        const double level = 100 + 10 * pick(12);
        std::vector<std::pair<double, double>> points;
        switch (k % 4) {
            case 0: {  // a random line
                const int n = 2 + pick(5);
                for (int q = 0; q < n; ++q) points.emplace_back(coordinate(unit(rng) * cols, cols), coordinate(unit(rng) * lines, lines));
                break;
            }
            case 1: {  // from the top to the bottom and back
                const int n = 2 + pick(5);
                // Even vertices lie within the first three lines and odd ones are mirrored to the
                // bottom, so each segment crosses the whole height and with it every window
                // border.
                for (int q = 0; q < n; ++q) {
                    const double y = coordinate(unit(rng) * 3, lines);
                    points.emplace_back(coordinate(unit(rng) * cols, cols), q % 2 ? lines - y : y);
                }
                break;
            }
            case 2: {  // along a window's border, at its edge or a centre beside it
                const double y = window * (1 + pick(std::max(1, lines / window))) + (pick(3) - 1) * 0.5;
                points.emplace_back(coordinate(unit(rng) * cols, cols), y);
                // The far end rises or falls by less than one line, or not at all, so the segment
                // stays near the border and may cross it.
                points.emplace_back(coordinate(unit(rng) * cols, cols), y + (pick(3) - 1) * unit(rng));
                break;
            }
            default: {  // beside the line before, less than a pixel away, another level
                // A GeoPackage numbers its features from 1 in the order they are made, so the
                // count is also the number of the latest one. The feature returned belongs to this
                // code and must be destroyed after its points have been read.
                OGRFeatureH last = OGR_L_GetFeature(layer, OGR_L_GetFeatureCount(layer, TRUE));
                const double dy = (pick(2) ? 1 : -1) * unit(rng) * 0.9;
                if (last != nullptr) {
                    OGRGeometryH g = OGR_F_GetGeometryRef(last);
                    for (int q = 0; q < OGR_G_GetPointCount(g); ++q) {
                        // Turns the stored map coordinates back into pixels, the reverse of what
                        // `add` does, and shifts them all by the same dy of less than 0.9 of a
                        // pixel. The two lines then run side by side and compete for the same
                        // pixels.
                        points.emplace_back((OGR_G_GetX(g, q) - x0) / cell, (y0 - OGR_G_GetY(g, q)) / cell + dy);
                    }
                    OGR_F_Destroy(last);
                } else {
                    points = {{0.5, 0.5}, {cols - 0.5, lines - 0.5}};
                }
            }
        }
        add(level, points);
    }
    // Closing writes the GeoPackage out completely, which must be done before the program opens
    // it.
    GDALClose(ds);
}

struct VectorCase {
    // The height follows from the division by 8 bytes, a double, for each cell: 2000 columns give
    // 100001 / 16000 = 6 lines and 300 columns give 41. At 12600 columns the quotient is 0, which
    // counts as one line.
    int columns;             // with chunks of 100001 bytes: windows of 100001 / (8 x columns) lines
    const char* cache;       // the burns' chunk bytes for both runs, or "" for the program's own
    double cell;
    int lines;               // at least; up to 30 more
};

TEST(TiledRun, VectorContoursBurntByWindowsAsInOnePiece) {
    // Windows of 1 to 7 lines (the chunk bytes over a line of doubles), and
    // the whole grid in one.
    // Tall grids too: a vertex far above a window moves by more than its
    // last bit when shifted to the window, which the window's own pixels
    // must not show.
    const VectorCase cases[] = {{12600, "100001", 0.3, 8},  {6000, "100001", 2.7, 8}, {4000, "100001", 1, 8},
                                {3000, "100001", 7.77, 8},  {2400, "100001", 0.1, 8}, {2000, "100001", 20, 8},
                                {1700, "100001", 0.3, 300}, {150, "", 2.7, 8},         {300, "100001", 0.1, 600},
                                {20, "100001", 0.3, 2000},  {12, "100001", 0.1, 2500}, {8, "100001", 7.77, 3000}};
    std::mt19937_64 rng(20270105);
    int compared = 0, with_faults = 0;
    for (int k = 0; k < 33; ++k) {
        const VectorCase& c = cases[k % 11];
        const int lines = c.lines + static_cast<int>(rng() % 30);
        // The test's own calculation of the window height, used to lay lines along the borders and
        // to describe the case. The runs are not told it, so if the program cut its windows
        // otherwise the lines would miss the borders without a check failing here.
        const int window = *c.cache == '\0' ? lines : std::max(1, 100001 / (8 * c.columns));
        // The origins mix small and large numbers, because the spacing of doubles grows with their
        // size and with it the rounding of the vertices.
        const double x0 = k % 2 ? 500000.3 : 1234.5678, y0 = k % 3 ? 4001800.7 : 987.65;
        SCOPED_TRACE("set " + std::to_string(k) + ": " + std::to_string(lines) + " x " + std::to_string(c.columns) +
                     ", windows of " + std::to_string(window) + ", cell " + std::to_string(c.cell));
        e2e::ScratchDir dir;
        write_random_lines(dir.path() / "lines.gpkg", lines, c.columns, x0, y0, c.cell, window, 900 + k);
        char extent[4][64];
        // Seventeen significant digits bring a double back exactly. With fewer, the program would
        // lay its grid a little beside the one the vertices were made for, and those on centres
        // and edges would lose their purpose.
        std::snprintf(extent[0], 64, "%.17g", x0);
        std::snprintf(extent[1], 64, "%.17g", y0 - lines * c.cell);
        // The four corners go in the order GDAL's -te takes them: lowest x, lowest y, highest x,
        // highest y. That is why the second value subtracts the height from y0 and the third adds
        // the width to x0.
        std::snprintf(extent[2], 64, "%.17g", x0 + c.columns * c.cell);
        std::snprintf(extent[3], 64, "%.17g", y0);
        auto run = [&](const std::string& tag, const std::vector<std::string>& env) {
            std::vector<std::string> args{(dir.path() / "lines.gpkg").string(), (dir.path() / (tag + ".tif")).string(),
                                          "-a", "elev", "-te", extent[0], extent[1], extent[2], extent[3], "-ts",
                                          std::to_string(c.columns), std::to_string(lines), "--interval", "10", "-v",
                                          "--source-map", (dir.path() / (tag + "_source.tif")).string()};
            std::vector<std::string> all = env;
            // Given to both runs: the rasterizer may give other pixels when the grid is cut into
            // other chunks, so only runs with the same chunk size can be compared.
            if (*c.cache != '\0') all.push_back(std::string("TALVERON_BURN_CHUNK_BYTES=") + c.cache);
            return talveron(args, all);
        };
        const e2e::Result one = run("one", {});
        // The strips of 1 to 7 lines are set apart from the burn's chunk bytes, so the borders of
        // the strips and those of the burn windows mostly do not coincide.
        const e2e::Result tiled = run("tiled", {"TALVERON_TIMINGS=1", "TALVERON_TILE_LINES=" + std::to_string(1 + k % 7)});
        ASSERT_EQ(one.status, tiled.status) << one.err << tiled.err;
        EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
        if (one.status != 0) continue;
        EXPECT_TRUE(was_tiled(tiled.err)) << tiled.err;
        EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == read_file(dir.path() / "one.tif")) << "the DEMs differ";
        EXPECT_TRUE(read_file(dir.path() / "tiled_source.tif") == read_file(dir.path() / "one_source.tif"))
            << "the source maps differ";
        ++compared;
        with_faults += one.err.find("closer than a pixel") != std::string::npos;
    }
    // At most five of the 33 sets may be refused alike. The count guards against a test that
    // passes without having compared anything.
    EXPECT_GE(compared, 28);
    EXPECT_GE(with_faults, 12);  // the check of the burnt lines had lost pixels to report
}

// The lines a filter selects, and polygons burnt as their outlines (in the
// order of their altitudes), by windows as in one piece.
TEST(TiledRun, VectorSelectionsBurntByWindowsAsInOnePiece) {
    e2e::ScratchDir dir;
    const int lines = 40, cols = 3000;  // windows of 4 lines with chunks of 100001 bytes
    const double x0 = 500000.3, y0 = 4001800.7, cell = 0.3;
    // The window height of 4 is the one worked out above, 100001 / (8 x 3000); it tells the
    // generator where to lay the lines along the borders.
    write_random_lines(dir.path() / "lines.gpkg", lines, cols, x0, y0, cell, 4, 31);
    {
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), (dir.path() / "areas.gpkg").c_str(), 0, 0, 0,
                                     GDT_Unknown, nullptr);
        ASSERT_NE(ds, nullptr);
        OGRLayerH layer = GDALDatasetCreateLayer(ds, "areas", nullptr, wkbPolygon, nullptr);
        OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
        ASSERT_EQ(OGR_L_CreateField(layer, field, TRUE), OGRERR_NONE);
        OGR_Fld_Destroy(field);
        std::mt19937_64 rng(32);
        for (int k = 0; k < 12; ++k) {
            // Rings crossing one another, of several altitudes, vertices on pixel centres.
            const double ci = 5 + static_cast<double>(rng() % 30), cj = 100 + static_cast<double>(rng() % 40);
            const double r = 2 + k % 4;
            OGRGeometryH ring = OGR_G_CreateGeometry(wkbLinearRing);
            // Seven points for six corners: q = 6 is taken as 0 again, so the last point is
            // computed from the same angle as the first and the ring closes exactly.
            for (int q = 0; q <= 6; ++q) {
                const double a = 6.283185307179586 * (q % 6) / 6;
                // The rounded offsets from a centre keep each vertex on a pixel's centre. The
                // rings reach three times as far across the columns as across the lines, from 6
                // columns and 2 lines up to 15 columns and 5 lines.
                OGR_G_AddPoint_2D(ring, x0 + (cj + 0.5 + std::round(r * 3 * std::cos(a))) * cell,
                                  y0 - (ci + 0.5 + std::round(r * std::sin(a))) * cell);
            }
            OGRGeometryH polygon = OGR_G_CreateGeometry(wkbPolygon);
            // The polygon takes over the ring, and the feature then takes over the polygon, so
            // destroying the feature is enough to free the three.
            OGR_G_AddGeometryDirectly(polygon, ring);
            OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            // The altitudes go 100 to 140 and start over at the sixth polygon, so the order of the
            // file is not that of the altitudes. A burn that kept the file's order would show
            // where rings cross.
            OGR_F_SetFieldDouble(f, 0, 100 + 10 * (k % 5));
            OGR_F_SetGeometryDirectly(f, polygon);
            ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
            OGR_F_Destroy(f);
        }
        GDALClose(ds);
    }
    // Each row names the file to read and the options that choose or convert its features; both
    // files have their altitudes in the field elev, so the rest of the command line is shared.
    struct Selection {
        const char* input;
        std::vector<std::string> options;
    } selections[] = {{"lines.gpkg", {"-where", "elev >= 150"}},
                      {"lines.gpkg", {"-sql", "SELECT * FROM contours WHERE elev < 190"}},
                      {"areas.gpkg", {"--polygon-outlines"}}};
    for (const Selection& sel : selections) {
        SCOPED_TRACE(std::string(sel.input) + " " + sel.options[0]);
        auto run = [&](const std::string& tag, const std::vector<std::string>& env) {
            std::vector<std::string> args{(dir.path() / sel.input).string(), (dir.path() / (tag + ".tif")).string(),
                                          "-a", "elev", "-tr", "0.3", "--interval", "10", "-v"};
            args.insert(args.end(), sel.options.begin(), sel.options.end());
            std::vector<std::string> all = env;
            all.push_back("TALVERON_BURN_CHUNK_BYTES=100001");
            return talveron(args, all);
        };
        const e2e::Result one = run("one", {});
        // Strips of 6 lines against burn windows of 4: the lines a strip needs may come from two
        // windows, so the tiled run must put them together correctly.
        const e2e::Result tiled = run("tiled", {"TALVERON_TIMINGS=1", "TALVERON_TILE_LINES=6"});
        // These inputs are fixed and must succeed; unlike the random sets, a refusal shared by
        // both runs is a failure here.
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(tiled.status, 0) << tiled.err;
        EXPECT_TRUE(was_tiled(tiled.err));
        EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
        EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == read_file(dir.path() / "one.tif")) << "the DEMs differ";
    }
}

// One line whose pixels GDAL's rasterizer gives differently when it cuts
// the grid into chunks (of some bytes over a line of doubles) and when it
// burns the grid in one: a vertex a step above the grid's top, another on
// a pixel's edge 1711 lines below.  The tiled run's windows must be the
// one-piece burn's chunks, whichever they are; and the one-piece burn is
// the same whatever GDAL's cache (it cut its chunks from the cache, so that
// machines of different memory gave different DEMs).
TEST(TiledRun, VectorContoursBurntInTheChunksOfTheOnePieceBurn) {
    e2e::ScratchDir dir;
    {
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), (dir.path() / "lines.gpkg").c_str(), 0, 0, 0,
                                     GDT_Unknown, nullptr);
        ASSERT_NE(ds, nullptr);
        OGRLayerH layer = GDALDatasetCreateLayer(ds, "contours", nullptr, wkbLineString, nullptr);
        OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
        ASSERT_EQ(OGR_L_CreateField(layer, field, TRUE), OGRERR_NONE);
        OGR_Fld_Destroy(field);
        const struct {
            // The first line's start is written in hexadecimal to fix its last bit: its y is 1000
            // plus one floating-point step, just above the grid's top, and a shortened decimal
            // could round to 1000. The second line, straight down at x = 20.5, supplies another
            // level, 200 beside 190.
            double level, x0, y0, x1, y1;
        } lines[] = {{190, 0x1.1089c5b307d07p+4, 0x1.f400000000001p+9, 6.5, -711}, {200, 20.5, 990, 20.5, -700}};
        for (const auto& l : lines) {
            OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            OGR_F_SetFieldDouble(f, 0, l.level);
            OGRGeometryH g = OGR_G_CreateGeometry(wkbLineString);
            OGR_G_AddPoint_2D(g, l.x0, l.y0);
            OGR_G_AddPoint_2D(g, l.x1, l.y1);
            OGR_F_SetGeometryDirectly(f, g);
            ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
            OGR_F_Destroy(f);
        }
        GDALClose(ds);
    }
    auto run = [&](const std::string& tag, const std::vector<std::string>& env,
                   const std::vector<std::string>& more = {}) {
        // The extent is 23 wide and 1000 + 713 = 1713 high for 23 x 1713 cells, so a cell measures
        // 1 x 1 and map coordinates can be read as pixels. The y of -711 is then 1711 lines below
        // the top.
        std::vector<std::string> args{(dir.path() / "lines.gpkg").string(), (dir.path() / (tag + ".tif")).string(),
                                      "-a", "elev", "-te", "0", "-713", "23", "1000", "-ts", "23", "1713",
                                      "--interval", "10"};
        args.insert(args.end(), more.begin(), more.end());
        return talveron(args, env);
    };
    {
        const e2e::Result plain = run("plain", {});
        // The same burn with GDAL's block cache set to a size at which its own chunking would cut
        // this grid. The chunk size the program chooses must override that, or the DEM would
        // depend on the cache.
        const e2e::Result small_cache = run("small_cache", {}, {"--config", "GDAL_CACHEMAX", "100096"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(small_cache.status, 0) << small_cache.err;
        EXPECT_TRUE(read_file(dir.path() / "small_cache.tif") == read_file(dir.path() / "plain.tif"))
            << "GDAL's cache changed the burn";
    }
    // One chunk, and chunks of 544 lines.
    for (const char* bytes : {"", "100096"}) {
        SCOPED_TRACE(std::string("chunks of ") + (*bytes != '\0' ? bytes : "the program's") + " bytes");
        // 100096 bytes over 23 columns of 8 bytes are exactly 544 lines, so the 1713 lines make
        // three full chunks and one of 81. For the empty string no variable is passed and the
        // program's own size holds.
        const std::vector<std::string> chunks =
            *bytes != '\0' ? std::vector<std::string>{std::string("TALVERON_BURN_CHUNK_BYTES=") + bytes}
                           : std::vector<std::string>{};
        // Starts from the same chunk setting as the one-piece run and adds what only the tiled run
        // gets, so the chunks cannot differ by accident.
        std::vector<std::string> tiled_env = chunks;
        tiled_env.insert(tiled_env.end(), {"TALVERON_TIMINGS=1", "TALVERON_TILE_LINES=7"});
        const e2e::Result one = run("one", chunks);
        const e2e::Result tiled = run("tiled", tiled_env);
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(tiled.status, 0) << tiled.err;
        EXPECT_TRUE(was_tiled(tiled.err));
        EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
        EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == read_file(dir.path() / "one.tif")) << "the DEMs differ";
    }
}

// A polygon mask burnt in windows: the flags of read_map_mask, whose burn
// is cut into chunks of the same height, whatever that height.  Random polygons (holes, multipolygons) whose
// vertices lie on pixel centres, on pixel edges and a step beside them.
TEST(TiledRun, PolygonMaskByWindowsAsWhole) {
    std::mt19937_64 rng(20270106);
    std::uniform_real_distribution<double> unit(0, 1);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(std::max(1, n))); };
    // Cell sizes such as 0.3 and 0.1 have no exact binary form, so the way back from map to pixel
    // coordinates rounds; 1 does so exactly. The index k picks the cell by 6 and the origin by 3,
    // which repeats the same six pairs.
    const double cells[] = {1, 20, 0.3, 2.7, 0.1, 7.77};
    const double origins[][2] = {{0, 1000}, {500000.3, 4001800.7}, {1234.5678, 987.65}};
    for (int k = 0; k < 36; ++k) {
        const int lines = 6 + pick(50), cols = 6 + pick(50);
        const double cell = cells[k % 6];
        const double x0 = origins[k % 3][0], y0 = origins[k % 3][1];
        SCOPED_TRACE("set " + std::to_string(k) + ": " + std::to_string(lines) + " x " + std::to_string(cols));
        e2e::ScratchDir dir;
        const fs::path path = dir.path() / "map.gpkg";
        {
            GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
            ASSERT_NE(ds, nullptr);
            OGRLayerH layer = GDALDatasetCreateLayer(ds, "map", nullptr, wkbMultiPolygon, nullptr);
            auto coordinate = [&](double v) {
                switch (pick(4)) {
                    case 0: return std::floor(v) + 0.5;
                    case 1: return std::floor(v);
                    default: return v;
                }
            };
            // Makes a closed ring of 3 to 7 corners around line ci and column cj, each at 0.5 to
            // 1.5 times `size` from the middle before it is snapped. The caller owns the geometry
            // returned and hands it on to a polygon.
            auto ring = [&](double ci, double cj, double size) {
                OGRGeometryH r = OGR_G_CreateGeometry(wkbLinearRing);
                const int n = 3 + pick(5);
                std::vector<std::pair<double, double>> pts;
                for (int q = 0; q < n; ++q) {
                    const double a = 6.283185307179586 * q / n;
                    pts.emplace_back(coordinate(cj + size * std::cos(a) * (0.5 + unit(rng))),
                                     coordinate(ci + size * std::sin(a) * (0.5 + unit(rng))));
                }
                // OGR wants a ring to end where it began, so the first point is added again.
                pts.push_back(pts.front());
                for (const auto& [px, py] : pts) {
                    double x = x0 + px * cell, y = y0 - py * cell;
                    if (pick(4) == 0) y = std::nextafter(y, pick(2) ? 1e300 : -1e300);
                    OGR_G_AddPoint_2D(r, x, y);
                }
                return r;
            };
            const int features = 1 + pick(4);
            for (int f = 0; f < features; ++f) {
                OGRGeometryH multi = OGR_G_CreateGeometry(wkbMultiPolygon);
                for (int p = 0, parts = 1 + pick(2); p < parts; ++p) {
                    const double ci = unit(rng) * lines, cj = unit(rng) * cols;
                    const double size = 1 + unit(rng) * std::max(lines, cols) / 2.0;
                    OGRGeometryH polygon = OGR_G_CreateGeometry(wkbPolygon);
                    OGR_G_AddGeometryDirectly(polygon, ring(ci, cj, size));
                    // The hole shares the centre at a third of the size. Its corners are at most
                    // 1.5 x size / 3 = 0.5 x size away, which is the least distance of the outer
                    // ring's corners, so it lies mostly inside.
                    if (pick(2)) OGR_G_AddGeometryDirectly(polygon, ring(ci, cj, size / 3));  // a hole
                    OGR_G_AddGeometryDirectly(multi, polygon);
                }
                OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
                OGR_F_SetGeometryDirectly(feature, multi);
                ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
                OGR_F_Destroy(feature);
            }
            GDALClose(ds);
        }
        GridPlacement placement;
        // GDAL's order: the corner's x, the cell's width, 0, the corner's y, 0, and the cell's
        // height, negative because lines go down. It must agree with the way the vertices were
        // placed above.
        placement.transform = {x0, cell, 0, y0, 0, -cell};
        placement.has_transform = true;
        // The heights 1 to 7 put borders through the polygons, while 1000 exceeds the 55 lines a
        // grid can have and leaves a single window.
        for (const int chunk : {1, 2, 3, 4, 5, 6, 7, 1000}) {
            // Set in the test's own process because the two mask functions are called directly
            // here. A mask cell takes one byte, so the size is chunk * cols, 60 bytes for 3 lines
            // of 20 columns; the contour burns count eight bytes a cell.
            setenv("TALVERON_BURN_CHUNK_BYTES", std::to_string(static_cast<long long>(chunk) * cols).c_str(), 1);
            const std::vector<unsigned char> whole = read_map_mask(path.string(), placement, lines, cols);
            std::vector<unsigned char> windows;
            int next = 0;
            ASSERT_TRUE(stream_map_mask(path.string(), placement, lines, cols,
                                        [&](int first, int count, const unsigned char* flags) {
                                            EXPECT_EQ(first, next);
                                            next = first + count;
                                            windows.insert(windows.end(), flags, flags + static_cast<std::size_t>(count) * cols);
                                        }));
            // The windows must also reach the last line; a stream that stopped early would have
            // passed the checks on the order so far.
            EXPECT_EQ(next, lines);
            EXPECT_TRUE(windows == whole) << "windows of " << chunk << " lines";
        }
    }
    // The variable lives in the environment of this process, where later tests would still find it
    // and burn in chunks of the last size set.
    unsetenv("TALVERON_BURN_CHUNK_BYTES");
}

// --burn-only in strips: the dialogue's input files (and the folder made
// for them) as in one piece, from vector lines (burnt by windows) or from a
// raster, and the same refusal when no contour pixel is left.
struct BurnOnlyCase {
    const char* name;
    bool vector;
    const char* tile_lines;
    std::vector<std::string> extra;
    // The exit status both runs must end with. When it is not 0, the test expects the output
    // folder not to have been created either.
    int status;
    const char* chunk_bytes = "";  // the burns' chunk bytes for both runs, or "" for the program's own
};
void PrintTo(const BurnOnlyCase& c, std::ostream* os) { *os << c.name; }

class TiledBurnOnly : public ::testing::TestWithParam<BurnOnlyCase> {};

TEST_P(TiledBurnOnly, TheDialoguesInputAsInOnePiece) {
    const BurnOnlyCase& c = GetParam();
    e2e::ScratchDir dir;
    fs::path input;
    if (c.vector) {
        input = dir.path() / "lines.gpkg";
        write_random_lines(input, 60, 45, 500000.3, 4001800.7, 2.7, 7, 77);
    } else {
        // The lowest level and the highest in the first line alone.
        Grid g = scribbles(41, 37, 5);
        g.z[3] = 50;
        g.z[9] = 900;
        input = dir.path() / "in.tif";
        write_geotiff(input, g);
    }
    auto run = [&](const std::string& tag, const std::vector<std::string>& env) {
        // The folder named after the tag does not exist yet; the program has to create it. The
        // file's name is the same in both folders, so the listings can be compared without cutting
        // off a tag.
        std::vector<std::string> args{input.string(), (dir.path() / tag / "x_c4.raw").string(), "--burn-only"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> all = env;
        if (*c.chunk_bytes != '\0') all.push_back(std::string("TALVERON_BURN_CHUNK_BYTES=") + c.chunk_bytes);
        return talveron(args, all);
    };
    const e2e::Result one = run("one", {});
    const e2e::Result tiled = run("tiled", {"TALVERON_TIMINGS=1", std::string("TALVERON_TILE_LINES=") + c.tile_lines});
    EXPECT_EQ(one.status, c.status) << one.err;
    EXPECT_EQ(tiled.status, c.status) << tiled.err;
    // said() is handed the folder here and not the output file, since --burn-only names several
    // files in it. Its word OUTPUT is then changed to FOLDER; 6 is the length of OUTPUT, and the
    // loop ends because the new word does not contain the old one.
    auto shown = [&](const e2e::Result& r, const std::string& tag) {
        std::string t = said(r.err, dir.path() / tag);
        for (std::size_t at; (at = t.find("OUTPUT")) != std::string::npos;) t.replace(at, 6, "FOLDER");
        return t;
    };
    EXPECT_EQ(shown(tiled, "tiled"), shown(one, "one"));
    if (c.status != 0) {
        EXPECT_FALSE(fs::exists(dir.path() / "one"));
        EXPECT_FALSE(fs::exists(dir.path() / "tiled"));
        return;
    }
    EXPECT_TRUE(was_tiled(tiled.err)) << tiled.err;
    // The lists must be equal before the loop below, which goes through the one-piece folder only
    // and would not notice an extra file of the tiled run.
    EXPECT_EQ(e2e::listing(dir.path() / "tiled"), e2e::listing(dir.path() / "one"));
    for (const std::string& name : e2e::listing(dir.path() / "one")) {
        EXPECT_TRUE(read_file(dir.path() / "tiled" / name) == read_file(dir.path() / "one" / name)) << name << " differs";
    }
}

// The case with 4000 columns is the one that sets the chunk bytes: 100001 / 32000 gives burn
// windows of 3 lines against strips of 4. The last case asks for altitudes above 100000 where the
// lines have 210 at most, so nothing is selected.
const BurnOnlyCase burn_only_cases[] = {
    {"vector_strips_of_1", true, "1", {"-a", "elev", "-tr", "2.7"}, 0},
    {"vector_in_windows_of_3_lines", true, "4", {"-a", "elev", "-ts", "4000", "30"}, 0, "100001"},
    {"vector_scaled", true, "7", {"-a", "elev", "-tr", "5", "--scale", "10", "-a_srs", "EPSG:32630"}, 0},
    {"raster_strips_of_2", false, "2", {}, 0},
    {"no_contour_pixel_left", true, "3", {"-a", "elev", "-tr", "2.7", "-where", "elev > 100000"}, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, TiledBurnOnly, ::testing::ValuesIn(burn_only_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A grid above --max-memory is run in strips the budget sizes; one within it
// in one piece.
TEST(TiledRun, MaxMemoryTilesAGridAboveItAndNotOneWithinIt) {
    e2e::ScratchDir dir;
    // 3600 x 3000 is 10.8 million cells, about 29 bytes each in one piece. The budgets below lie
    // on either side of the total, so a change in what a cell costs in memory may call for another
    // grid or other budgets.
    const Grid g = terrain(3600, 3000, 9, 40);  // some 310 MB in one piece
    write_geotiff(dir.path() / "in.tif", g);
    auto run = [&](const std::string& tag, const std::vector<std::string>& more) {
        std::vector<std::string> args{(dir.path() / "in.tif").string(), (dir.path() / (tag + ".tif")).string(),
                                      "--smoothing", "3", "--threads", "2"};
        args.insert(args.end(), more.begin(), more.end());
        // No strip height is forced here, so the decision to tile comes from --max-memory alone.
        // The timings are asked for in the three runs, because two of them must show that they
        // were not tiled.
        return talveron(args, {"TALVERON_TIMINGS=1"});
    };
    const e2e::Result one = run("one", {});
    const e2e::Result tiled = run("tiled", {"--max-memory", "250M"});
    const e2e::Result within = run("within", {"--max-memory", "4G"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(tiled.status, 0) << tiled.err;
    ASSERT_EQ(within.status, 0) << within.err;
    EXPECT_TRUE(was_tiled(tiled.err)) << tiled.err;
    EXPECT_FALSE(was_tiled(within.err)) << within.err;
    EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
    EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == read_file(dir.path() / "one.tif"));
    // The run that had a budget but stayed within it must not differ either: the option may change
    // how the work is cut, not its result.
    EXPECT_TRUE(read_file(dir.path() / "within.tif") == read_file(dir.path() / "one.tif"));
}

// ---------------------------------------------------------------------------
// A failing or killed tiled run: the earlier OUTPUT stays, the scratch goes

struct FailCase {
    const char* name;
    // Names a stage and a task's number, with `:stall` added when the task is to hang instead of
    // failing. The stalled form gives the test time to send its signal while the run is still at
    // work.
    const char* fault;  // TALVERON_TILE_FAULT, or ""
    int signal;         // sent once the run is under way (its task stalls), or 0
    bool scratch_is_a_file;
    const char* says;   // in stderr, for a run not killed
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class TiledFailure : public ::testing::TestWithParam<FailCase> {};

// Starts argv without waiting: its pid, stderr into `err`; the environment
// of the tests less every TALVERON_ variable, plus `env`.
pid_t start_program(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& err) {
    // The inherited TALVERON_ variables are left out so that a setting in the developer's shell
    // cannot change what the child does; those the case wants are added after that.
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("TALVERON_", 0) != 0) envs.emplace_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // execve takes arrays of char pointers ended by a null. They point into the strings of argv
    // and envs, so the arrays are filled after the last string has been added; growing the vectors
    // later could leave the pointers dangling.
    std::vector<char*> a, v;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) v.push_back(s.data());
    v.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Signals at their defaults, as from a shell's foreground.
        for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
        // A blocked signal stays blocked across execve, and so does an ignored one. Without the
        // two resets, a test run started in the background could hand on an ignored SIGINT and the
        // interrupted case would wait for ever.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        FILE* f = std::fopen(err.c_str(), "w");
        // Puts the file in place of descriptor 2, which survives the execve, so all the program
        // writes to stderr ends up in `err`.
        if (f != nullptr) dup2(fileno(f), 2);
        execve(a[0], a.data(), v.data());
        // Reached when execve fails. _exit ends the child without running the test process's exit
        // handlers or flushing its copied output buffers a second time; 127 is what a shell
        // reports for a command it cannot run.
        _exit(127);
    }
    return pid;
}

// Starts the program without waiting.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err) {
    // execve does no search in PATH and takes the first string as the program, so the binary's
    // full path is put in front of the arguments.
    std::vector<std::string> argv{TALVERON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_program(argv, env, err);
}

// Waits (a generous while, on a busy machine) until `done` holds.
template <class Done>
bool eventually(const Done& done) {
    // 1200 waits of 100 ms make two minutes at most, with one last look after them. A condition
    // that already holds returns at once, so the long limit costs time only when a test is about
    // to fail.
    for (int k = 0; k < 1200; ++k) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Tells that a tiled run has got as far as writing its job into a folder of its own below
// `scratch`. With the error code passed, a scratch folder that cannot be opened gives an empty
// loop and `false` instead of an exception.
bool holds_a_job(const fs::path& scratch) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch, ec)) {
        if (fs::exists(e.path() / "job.rec")) return true;
    }
    return false;
}

TEST_P(TiledFailure, TheEarlierOutputStaysAndTheScratchGoes) {
    const FailCase& c = GetParam();
    e2e::ScratchDir dir;
    write_geotiff(dir.path() / "in.tif", terrain(80, 60, 4, 10));
    const fs::path out = dir.path() / "out.tif";
    // Plain text is enough, since the run has to leave the file alone; any write to it or
    // replacement of it shows in the comparison at the end.
    write_file(out, "the earlier DEM");
    const fs::path scratch = dir.path() / "scratch";
    if (c.scratch_is_a_file) write_file(scratch, "a file");
    else fs::create_directory(scratch);
    const std::vector<std::string> args{(dir.path() / "in.tif").string(), out.string(), "--smoothing", "3",
                                        "--scratch", scratch.string()};
    std::vector<std::string> env{"TALVERON_TILE_LINES=6"};
    if (*c.fault != '\0') env.push_back(std::string("TALVERON_TILE_FAULT=") + c.fault);
    std::string err;
    if (c.signal == 0) {
        const e2e::Result r = talveron(args, env);
        // A failing task ends the run with status 1, and the last line of stderr must be the
        // program's own message. Earlier lines are allowed, which is why the last one is looked
        // at.
        EXPECT_EQ(r.status, 1) << r.err;
        err = r.err;
        EXPECT_EQ(e2e::lines_of(r.err).back().find("talveron: "), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    } else {
        const fs::path err_path = dir.path() / "err.txt";
        const pid_t pid = start(args, env, err_path);
        ASSERT_GT(pid, 0);
        // The signal must not be sent before the job exists: the program might then die before it
        // had created anything, and the checks on the cleaning up would pass without testing it.
        ASSERT_TRUE(eventually([&] { return holds_a_job(scratch); })) << "the run did not start its stages";
        ::kill(pid, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The process must be ended by the signal itself, for SIGINT and SIGTERM as well. A
        // program that caught the signal and exited with a status of its own would fail here, as a
        // shell could not tell that it had been interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    EXPECT_EQ(read_file(out), "the earlier DEM");
    if (c.scratch_is_a_file) {
        EXPECT_EQ(read_file(scratch), "a file");
    } else {
        // Polled, because a process killed by SIGKILL cannot remove anything itself; the folder
        // has to be removed from outside it, perhaps a moment after waitpid has returned.
        EXPECT_TRUE(eventually([&] { return fs::is_empty(scratch); })) << "the scratch folder stayed";
    }
    // Beside OUTPUT: no scratch, and (but after SIGKILL, which leaves the
    // output's temporaries to the next run) no temporaries.
    for (const std::string& name : e2e::listing(dir.path())) {
        EXPECT_EQ(name.find(".tiles-"), std::string::npos) << name;
        if (c.signal != SIGKILL) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
    }
}

// The grid has 80 lines and strips of 6, which makes 14 strips, the last one of 2 lines. Counted
// from 0, smoothing:13 therefore hits the last strip. The failing cases look for the fault's own
// text, which shows that the run failed for that reason and no other.
const FailCase fail_cases[] = {
    {"a_zone_scan_task_fails", "zone_scan:0", 0, false, "TALVERON_TILE_FAULT=zone_scan:0"},
    {"an_interpolation_task_fails", "interpolation:3", 0, false, "TALVERON_TILE_FAULT=interpolation:3"},
    {"a_smoothing_task_fails", "smoothing:13", 0, false, "TALVERON_TILE_FAULT=smoothing:13"},
    {"the_scratch_is_a_file", "", 0, true, "cannot create the scratch folder"},
    {"killed", "interpolation:2:stall", SIGKILL, false, ""},
    {"interrupted", "interpolation:2:stall", SIGINT, false, ""},
    {"terminated", "strip_finish:0:stall", SIGTERM, false, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, TiledFailure, ::testing::ValuesIn(fail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --dask on a cluster of this machine (Dask's own `dask scheduler` and
// `dask worker`): the same bytes and lines as in one piece.
TEST(TiledRun, OnADaskClusterTheSameBytesAsInOnePiece) {
#ifndef TALVERON_PYTHON_EXECUTABLE
    GTEST_SKIP() << "the build has no Python module, which --dask runs";
#else
    // The Python package is looked for beside the binary. A build or machine without it, or
    // without the dask command, skips the test, since nothing could be compared.
    const fs::path package = fs::path(TALVERON_BINARY).parent_path() / "python";
    if (!fs::exists(package / "talveron" / "dask_tiles.py")) GTEST_SKIP() << "no talveron.dask_tiles in " << package;
    if (!e2e::on_path("dask")) GTEST_SKIP() << "no dask command (Debian: python3-distributed)";
    e2e::ScratchDir dir;
    write_geotiff(dir.path() / "in.tif", terrain(70, 50, 8, 9));
    const fs::path file = dir.path() / "scheduler.json";
    const std::vector<std::string> env{"PYTHONPATH=" + package.string(), "OMP_NUM_THREADS=1"};
    auto dask = [&](const std::vector<std::string>& args, const std::string& log) {
        // The shell is there to find dask in PATH, which execve does not do. The last word becomes
        // $0 and the real arguments follow as $@. Because of `exec` the shell is replaced, so the
        // pid returned is that of dask and the SIGTERM below reaches it.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec dask \"$@\"", "dask"};
        argv.insert(argv.end(), args.begin(), args.end());
        return start_program(argv, env, dir.path() / log);
    };
    // Port 0 takes any free port, so tests running at the same time do not collide. The scheduler
    // writes its address to the JSON file, from which both the worker and the program learn it.
    const pid_t scheduler = dask({"scheduler", "--scheduler-file", file.string(), "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard"},
                                 "scheduler.log");
    // Without its nanny the worker is one process and not a supervisor with a child, so ending
    // this pid ends the worker.
    const pid_t worker = dask({"worker", "--scheduler-file", file.string(), "--nthreads", "2", "--no-nanny",
                               "--no-dashboard"},
                              "worker.log");
    fs::create_directory(dir.path() / "scratch");
    auto run = [&](const std::string& tag, const std::vector<std::string>& more) {
        std::vector<std::string> args{(dir.path() / "in.tif").string(), (dir.path() / (tag + ".tif")).string(), "-v",
                                      "--smoothing", "3"};
        args.insert(args.end(), more.begin(), more.end());
        return talveron(args, {"TALVERON_TILE_LINES=9"});
    };
    const e2e::Result one = run("one", {"--threads", "1"});
    const e2e::Result tiled = run("tiled", {"--dask", file.string(), "--scratch", (dir.path() / "scratch").string()});
    // Stopped and waited for before the checks, because a failing ASSERT leaves the test at once
    // and would leave both processes running. The worker goes first, while its scheduler is still
    // there.
    for (const pid_t p : {worker, scheduler}) {
        ::kill(p, SIGTERM);
        int status = 0;
        waitpid(p, &status, 0);
    }
    // The tasks run in the worker, so its log is printed along with the program's own stderr when
    // the run fails.
    ASSERT_EQ(tiled.status, 0) << tiled.err << read_file(dir.path() / "worker.log");
    EXPECT_EQ(said(tiled.err, dir.path() / "tiled.tif"), said(one.err, dir.path() / "one.tif"));
    EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == read_file(dir.path() / "one.tif")) << "the DEMs differ";
    EXPECT_TRUE(fs::is_empty(dir.path() / "scratch"));
#endif
}

// The scratch folder by default: beside OUTPUT, and gone after the run.
TEST(TiledRun, TheDefaultScratchIsBesideTheOutputAndGoes) {
    e2e::ScratchDir dir;
    write_geotiff(dir.path() / "in.tif", terrain(30, 30, 2, 6));
    // The output gets a folder to itself, so anything left beside it shows up in the listing; the
    // input stays outside.
    fs::create_directory(dir.path() / "out");
    const e2e::Result r = talveron({(dir.path() / "in.tif").string(), (dir.path() / "out" / "dem.tif").string(), "-q"},
                                   {"TALVERON_TILE_LINES=4", "TALVERON_TILE_FAULT=zone_scan:1"});
    EXPECT_EQ(r.status, 1);
    // After a failed run not even a partial OUTPUT may remain. The same command without the fault
    // then has to work in the same folder and leave just its DEM.
    EXPECT_EQ(e2e::listing(dir.path() / "out"), std::vector<std::string>{});
    const e2e::Result ok = talveron({(dir.path() / "in.tif").string(), (dir.path() / "out" / "dem.tif").string(), "-q"},
                                    {"TALVERON_TILE_LINES=4"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(e2e::listing(dir.path() / "out"), std::vector<std::string>{"dem.tif"});
}

// The options a raster read with its descriptor does not take are refused
// before a tiled run as before a one-piece one, with the same line.
TEST(TiledRun, ADialogueRasterRefusesGdalsReadOptionsAlike) {
    e2e::ScratchDir dir;
    write_c4(dir.path() / "in_c4.raw", terrain(30, 30, 2, 6));
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--scale", "10"}, {"--background", "0"}, {"-b", "2"}, {"--margin", "1"}}) {
        std::vector<std::string> args{(dir.path() / "in_c4.raw").string(), (dir.path() / "dem.tif").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const e2e::Result one = talveron(args);
        const e2e::Result tiled = talveron(args, {"TALVERON_TILE_LINES=4"});
        EXPECT_EQ(one.status, 2) << extra[0] << ": " << one.err;
        EXPECT_EQ(tiled.status, one.status) << extra[0] << ": " << tiled.err;
        // Both runs are given the same arguments, output path included, and no timings, so the
        // texts are compared as they are without said().
        EXPECT_EQ(tiled.err, one.err) << extra[0];
        EXPECT_FALSE(fs::exists(dir.path() / "dem.tif")) << extra[0];
    }
}

// --dask: the stages are the driver's (python3 -m talveron.dask_tiles, here
// a stand-in that fails as the driver fails); its last line is the run's
// one line, and the run fails as a failing task does.
TEST(TiledRun, TheDaskDriversFailureIsTheRunsOneLine) {
    e2e::ScratchDir dir;
    write_geotiff(dir.path() / "in.tif", terrain(30, 30, 2, 6));
    const fs::path out = dir.path() / "out.tif";
    write_file(out, "the earlier DEM");
    const fs::path driver = dir.path() / "python";
    // The script notes its arguments beside itself, writes to both streams and ends with status 3.
    // The checks below can then follow the arguments, the text and the status separately.
    write_file(driver,
               "#!/bin/sh\n"
               "echo \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
               "echo 'a note of the driver' >&2\n"
               "echo 'on stdout' \n"
               "echo 'talveron: cannot reach the Dask scheduler tcp://127.0.0.1:1' >&2\n"
               "exit 3\n");
    fs::permissions(driver, fs::perms::owner_all);
    fs::create_directory(dir.path() / "scratch");
    const e2e::Result r = talveron({(dir.path() / "in.tif").string(), out.string(), "-q", "--dask", "tcp://127.0.0.1:1",
                                    "--scratch", (dir.path() / "scratch").string()},
                                   {"TALVERON_PYTHON=" + driver.string()});
    // The driver's own status 3 is not passed on: the run ends with 1, as when a task fails. What
    // the driver prints on stdout appears on stderr in its place between the other lines, and the
    // run's stdout stays empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "a note of the driver\non stdout\ntalveron: cannot reach the Dask scheduler tcp://127.0.0.1:1\n");
    EXPECT_EQ(read_file(out), "the earlier DEM");
    EXPECT_TRUE(fs::is_empty(dir.path() / "scratch"));
    // It was given the scheduler and the prepared folder.
    const std::string args = read_file(dir.path() / "args.txt");
    // Only the beginning is compared, since the folder's name goes on after `.tiles-` with a part
    // the test does not know. This is also the mark by which the other tests recognise a scratch
    // folder that was left behind.
    EXPECT_EQ(args.rfind("-m talveron.dask_tiles --scheduler tcp://127.0.0.1:1 --scratch " +
                             (dir.path() / "scratch").string() + "/.out.tif.tiles-", 0),
              0u)
        << args;
}

// ---------------------------------------------------------------------------
// What a tiled run does not do, refused on one line, nothing created

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // after INPUT OUTPUT; VECTOR names a vector input instead
    // Empty in the cases where --max-memory or --dask is itself what asks for a tiled run, or
    // where the option's value is refused.
    const char* tile_lines;         // TALVERON_TILE_LINES, or ""
    int status;
    const char* says;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TiledRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TiledRefusal, OneLineAndNothingCreated) {
    const RefusalCase& c = GetParam();
    e2e::ScratchDir dir;
    write_geotiff(dir.path() / "in.tif", terrain(200, 200, 2, 6));
    write_file(dir.path() / "lines.csv", "WKT,elev\n\"LINESTRING (0 0,100 100)\",10\n");
    // The .csvt file gives GDAL the types of the CSV's columns; without it elev would be read as
    // text and not as a number.
    write_file(dir.path() / "lines.csvt", "WKT,Real\n");
    std::vector<std::string> args{(dir.path() / "in.tif").string(), (dir.path() / "out.tif").string()};
    for (const std::string& a : c.args) {
        if (a == "VECTOR") args[0] = (dir.path() / "lines.csv").string();
        else if (a == "VECTOR_MASK") args.push_back((dir.path() / "lines.csv").string());
        else if (a == "SMALL_MASK") {
            // Written while the arguments are put together, before the folder is listed, so that
            // it counts among the files that were there at the start.
            write_geotiff(dir.path() / "small.tif", terrain(20, 20, 2, 6));
            args.push_back((dir.path() / "small.tif").string());
        } else args.push_back(a);
    }
    // Taken after all the inputs are written and before the program starts; the same list
    // afterwards proves that a refusal created nothing and removed nothing.
    const std::vector<std::string> before = e2e::listing(dir.path());
    std::vector<std::string> env;
    if (*c.tile_lines != '\0') env.push_back(std::string("TALVERON_TILE_LINES=") + c.tile_lines);
    const e2e::Result r = talveron(args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The count must be exactly one, so a refusal with a warning or a progress line before it
    // fails too.
    ASSERT_EQ(e2e::lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(e2e::listing(dir.path()), before);
}

// A --max-memory value that cannot be taken as a size ends with status 2; work that a tiled run
// cannot do, or not within the budget, ends with 1. A bad TALVERON_TILE_LINES gives 1 as well. For
// the empty budget the message has two spaces, as the value between them is empty.
const RefusalCase refusal_cases[] = {
    {"refined", {"--refined"}, "3", 1, "--refined is not done by a tiled run"},
    {"mask_of_lines", {"-mask", "VECTOR_MASK"}, "3", 1,
     "lines.csv holds LINESTRING geometries: a mask layer holds the map's polygons"},
    {"mask_on_another_grid", {"-mask", "SMALL_MASK"}, "3", 1,
     "small.tif (a raster on another grid than the input's) is not done by a tiled run (asked by "
     "TALVERON_TILE_LINES)"},
    {"copy_only_driver_below_its_memory", {"-of", "COG", "--max-memory", "300M"}, "3", 1,
     "while GDAL's COG driver copies the DEM"},
    {"dask_and_refined", {"--dask", "127.0.0.1:1", "--refined"}, "", 1, "--refined is not done by a tiled run (asked by --dask)"},
    {"vector_below_its_burn_windows", {"VECTOR", "-a", "elev", "-ts", "20000", "20000", "--max-memory", "200M"}, "",
     1, "columns holds while it burns"},
    {"vector_refined", {"VECTOR", "-a", "elev", "-tr", "10", "--refined"}, "3", 1,
     "--refined is not done by a tiled run (asked by TALVERON_TILE_LINES)"},
    {"budget_below_what_a_run_holds", {"--max-memory", "1M"}, "", 1, "--max-memory 1048576 bytes"},
    {"budget_not_a_size", {"--max-memory", "2X"}, "", 2, "--max-memory 2X is not a size"},
    {"budget_negative", {"--max-memory", "-1G"}, "", 2, "--max-memory"},
    {"budget_zero", {"--max-memory", "0"}, "", 2, "--max-memory 0 is refused"},
    {"budget_empty", {"--max-memory", ""}, "", 2, "--max-memory  is not a size"},
    {"budget_unit_only", {"--max-memory", "G"}, "", 2, "--max-memory G is not a size"},
    {"tile_lines_not_a_number", {}, "x", 1, "TALVERON_TILE_LINES=x"},
};
INSTANTIATE_TEST_SUITE_P(Cases, TiledRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The plan and the levels

struct PlanCase {
    long long lines, cols;
    unsigned long long budget;
    int threads;
};

TEST(TilePlan, WithinTheBudgetAndTheThreads) {
    // 46341 is the smallest side whose square, 2147488281, no longer fits in a 32-bit int, so
    // these cases show an overflow in the cell count. The grid of a single line, with four threads
    // offered, must get one task.
    const PlanCase cases[] = {
        {46341, 46341, 1800ULL << 20, 15}, {46341, 46341, 1800ULL << 20, 1}, {1000, 1000, 64ULL << 20, 8},
        {10, 1000, 1ULL << 30, 8},         {1, 5, 1ULL << 20, 4},           {30000, 30000, 200ULL << 20, 32},
        {7, 3, 4096, 3},
    };
    for (const PlanCase& c : cases) {
        const TilePlan p = plan_tiles(c.lines, c.cols, c.budget, c.threads);
        SCOPED_TRACE(std::to_string(c.lines) + " x " + std::to_string(c.cols) + " in " + std::to_string(c.budget));
        EXPECT_GE(p.strip_lines, 1);
        EXPECT_LE(p.strip_lines, c.lines);
        EXPECT_GE(p.parallel_tasks, 1);
        EXPECT_LE(p.parallel_tasks * p.task_threads, c.threads);
        // The cast makes the product 64 bits wide before it is compared with the budget. Together
        // with the check before it, this says that all the tasks running at once stay within both
        // the threads and the memory granted.
        EXPECT_LE(static_cast<unsigned long long>(p.parallel_tasks) * p.task_bytes, c.budget);
        // The plan's bytes for a task must cover what task_bytes works out for the strip height
        // and threads chosen; a plan that promised less would break the budget without showing it.
        EXPECT_LE(task_bytes(p.strip_lines, c.cols, p.task_threads), p.task_bytes);
        // Every task of a stage has a strip.
        EXPECT_GE((c.lines + p.strip_lines - 1) / p.strip_lines, p.parallel_tasks);
    }
    // Checks the limit to the byte. The least a plan can need is a strip of one line; one byte
    // less is refused, and exactly that much is accepted although four threads are offered, so the
    // plan has to make do with less.
    EXPECT_THROW(plan_tiles(100, 46341, task_bytes(1, 46341) - 1, 4), Refusal);
    EXPECT_NO_THROW(plan_tiles(100, 46341, task_bytes(1, 46341), 4));
}

// The levels of strips added up equal the levels of the whole grid.
TEST(TileLevels, AddedStripsGiveTheWholeGridsLevels) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        // Odd seeds give a terrain of 31 lines, even ones scribbles of 25 to 63 lines, so the
        // strips below meet both ordered and scattered levels.
        const Grid g = seed % 2 == 0 ? scribbles(23 + static_cast<int>(seed), 17, seed) : terrain(31, 19, seed, 7);
        std::vector<const int*> rows(static_cast<std::size_t>(g.lines));
        // The pointers go into the grid's own values, so g must neither be resized nor end while
        // `rows` is in use. A strip is then simply the same array entered further on.
        for (int i = 0; i < g.lines; ++i) rows[i] = g.z.data() + static_cast<std::size_t>(i) * g.cols;
        const ContourLevels whole = contour_levels(rows.data(), g.lines, g.cols);
        const int step = 1 + static_cast<int>(seed % 6);
        // Starts without a level, so adding to an empty result must give just what is added. The
        // first strip goes through add_levels like the others.
        ContourLevels added;
        for (int first = 0; first < g.lines; first += step) {
            // The last strip is cut to the lines left: 31 lines in steps of 4 end with a strip of
            // 3. Without the minimum, the call would read pointers beyond the end of `rows`.
            add_levels(added, contour_levels(rows.data() + first, std::min(step, g.lines - first), g.cols));
        }
        ASSERT_EQ(added.contour_pixels, whole.contour_pixels) << seed;
        // An ASSERT because the loop below indexes both lists by the size of the whole grid's; a
        // shorter sum would be read past its end. The lists must agree in order too.
        ASSERT_EQ(added.levels.size(), whole.levels.size()) << seed;
        for (std::size_t k = 0; k < whole.levels.size(); ++k) {
            EXPECT_EQ(added.levels[k].value, whole.levels[k].value) << seed;
            EXPECT_EQ(added.levels[k].pixels, whole.levels[k].pixels) << seed;
        }
    }
}

// run_tile_tasks on its own: the progress goes up to 1; a progress that
// throws stops the run, its refusal carried out as it is.
TEST(TileTasks, ProgressRisesToOneAndAThrowStopsTheRun) {
    const Grid g = terrain(40, 30, 6, 8);
    std::vector<const int*> rows(static_cast<std::size_t>(g.lines));
    for (int i = 0; i < g.lines; ++i) rows[i] = g.z.data() + static_cast<std::size_t>(i) * g.cols;
    const ContourLevels present = contour_levels(rows.data(), g.lines, g.cols);
    // Prepares a job as far as run_tile_tasks needs it: 40 lines in strips of 4 make ten strips,
    // written to the store under the name "input", and then the table of levels. It is called once
    // for each run, with a folder of its own.
    auto make_job = [&](const fs::path& folder) {
        TileJob job;
        job.store = StripStore(folder.string(), StripPlan{g.lines, g.cols, 4});
        for (int s = 0; s < job.store.plan().strips(); ++s) {
            job.store.write_strip("input", s, g.z.data() + static_cast<std::size_t>(job.store.plan().first(s)) * g.cols);
        }
        ::Run r;
        EXPECT_TRUE(set_band_table(r, present.lowest(), present.highest(), static_cast<int>(present.suggested_interval())));
        take_band_table(job, r);
        job.maille = 3;
        job.threads = 1;
        // Comes last so that the job is saved with the table, the maille and the threads already
        // in it.
        save_job(job);
        return job;
    };
    // A folder for each run, so the second cannot find results of the first and finish with fewer
    // steps for that reason.
    e2e::ScratchDir a, b;
    std::vector<double> seen;
    std::mutex m;
    run_tile_tasks(make_job(a.path()), 3, [&](double f) {
        // The callback takes a lock because the run is given three tasks at a time and may report
        // from more than one thread; the vector must not grow from two of them at once.
        std::lock_guard<std::mutex> hold(m);
        seen.push_back(f);
    });
    ASSERT_FALSE(seen.empty());
    // Equal neighbours pass, so a step may be reported twice; a value lower than the one before
    // does not.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
    int calls = 0;
    try {
        run_tile_tasks(make_job(b.path()), 3, [&](double) {
            std::lock_guard<std::mutex> hold(m);
            // The third call is early enough for work to be left over, and the count goes on if
            // the callback is called again after the throw. The number of calls can then be set
            // against that of the full run.
            if (++calls == 3) throw Refusal("stopped by its progress");
        });
        // Reached only when run_tile_tasks returns normally, which would mean that the exception
        // from the callback had been swallowed.
        ADD_FAILURE() << "the run went on";
    } catch (const Refusal& r) {
        // The text must arrive unaltered, with nothing put before or after it by the layers the
        // exception passes through.
        EXPECT_STREQ(r.what(), "stopped by its progress");
    }
    // The tasks running then end, no other starts: the run stopped early.
    EXPECT_LT(static_cast<std::size_t>(calls), seen.size());
}

}  // namespace
