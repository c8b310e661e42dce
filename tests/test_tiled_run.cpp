// The tiled run: the program run in strips (forced with TALVERON_TILE_LINES,
// or by --max-memory) must write the same bytes and say the same lines as
// the one-piece run; a tiled run that fails or is killed leaves the earlier
// OUTPUT as it was and no scratch folder; what it does not do is refused on
// one line.
#include <gtest/gtest.h>

#include <gdal.h>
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
#include "levels.h"
#include "messages.h"
#include "run.h"
#include "tile_job.h"
#include "tiled_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

constexpr std::int32_t E = 10000000;

e2e::Result talveron(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{TALVERON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_command(argv, "", env);
}

struct GdalInit {
    GdalInit() { GDALAllRegister(); }
};
const GdalInit gdal_init;

// A contour grid: lines x columns, E where empty.
struct Grid {
    int lines = 0, cols = 0;
    std::vector<std::int32_t> z;
};

// The synthetic terrain's contours.
Grid terrain(int lines, int cols, std::uint64_t seed, int bands, bool half_beyond = false) {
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
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const int runs = std::max(3, lines * cols / 60);
    for (int r = 0; r < runs; ++r) {
        const int level = 100 + 50 * pick(11);
        int i = pick(lines), j = pick(cols);
        const int di = pick(3) - 1, dj = pick(3) - 1;
        const int length = 1 + pick(std::max(lines, cols));
        for (int k = 0; k < length && i >= 0 && i < lines && j >= 0 && j < cols; ++k) {
            g.z[static_cast<std::size_t>(i) * cols + j] = level;
            i += di;
            j += dj;
            if (di == 0 && dj == 0) break;
        }
    }
    return g;
}

void write_geotiff(const fs::path& p, const Grid& g, GDALDataType type = GDT_Int32, double factor = 1) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), g.cols, g.lines, 1, type, nullptr);
    ASSERT_NE(ds, nullptr);
    double gt[6] = {500000, 20, 0, 4001800, 0, -20};
    GDALSetGeoTransform(ds, gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, E);
    std::vector<double> v(g.z.size());
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = g.z[k] == E ? E : g.z[k] * factor;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, g.cols, g.lines, v.data(), g.cols, g.lines, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
}

// The dialogue's NAME_c4.raw with its descriptor.
void write_c4(const fs::path& p, const Grid& g) {
    write_file(p, e2e::raster_bytes(g.z));
    fs::path txt = p;
    txt.replace_extension(".txt");
    write_file(txt, std::to_string(g.lines) + "\n" + std::to_string(g.cols) + "\n4\n0\n0\n20\n");
}

// stderr without the lines TALVERON_TIMINGS adds, `output` named OUTPUT.
std::string said(const std::string& err, const fs::path& output) {
    std::string out;
    for (std::string l : e2e::lines_of(err)) {
        for (std::size_t at; (at = l.find(output.string())) != std::string::npos;) l.replace(at, output.string().size(), "OUTPUT");
        if (l.rfind("talveron: timing ", 0) == 0 || l.rfind("talveron: threads ", 0) == 0 ||
            l.rfind("talveron: tiled run: ", 0) == 0) {
            continue;
        }
        out += l + "\n";
    }
    return out;
}

bool was_tiled(const std::string& err) { return err.find("talveron: tiled run: ") != std::string::npos; }

// ---------------------------------------------------------------------------
// The same bytes and lines as the one-piece run

enum class Input { geotiff, geotiff_float_scaled, dialogue_raw };

struct SameCase {
    const char* name;
    Grid (*grid)();
    Input input;
    int smoothing;
    const char* tile_lines;  // TALVERON_TILE_LINES
    std::vector<std::string> extra;
};
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class TiledSameAsOnePiece : public ::testing::TestWithParam<SameCase> {};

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
    auto run = [&](const std::string& tag, bool tiled) {
        std::vector<std::string> args{input.string(), (dir.path() / (tag + ".tif")).string(), "--smoothing",
                                      std::to_string(c.smoothing), "--source-map",
                                      (dir.path() / (tag + "_source.tif")).string()};
        if (c.input == Input::geotiff_float_scaled) args.insert(args.end(), {"--scale", "10"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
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
    ASSERT_FALSE(dem.empty());
    EXPECT_TRUE(read_file(dir.path() / "tiled.tif") == dem) << "the DEMs differ";
    EXPECT_TRUE(read_file(dir.path() / "tiled_source.tif") == read_file(dir.path() / "one_source.tif"))
        << "the source maps differ";
    // Nothing left behind: the inputs and the two runs' outputs only.
    for (const std::string& name : e2e::listing(dir.path())) {
        EXPECT_EQ(name.find(".tiles-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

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
    Grid g{45, 38, {}};
    for (int i = 0; i < g.lines; ++i) {
        for (int j = 0; j < g.cols; ++j) g.z.push_back((i * 7 + j * 3) % 23 == 0 ? E : 100 + 10 * ((i + 2 * j) % 40));
    }
    return g;
}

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
};
INSTANTIATE_TEST_SUITE_P(Cases, TiledSameAsOnePiece, ::testing::ValuesIn(same_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many small random grids, each in strips of 1 to 7 lines: zones, distances
// and empty areas across several borders; the DEM, the source map and
// stderr as in one piece.
TEST(TiledRun, ManyRandomGridsInManyStrips) {
    std::mt19937_64 rng(20270103);
    int compared = 0;
    for (int k = 0; k < 24; ++k) {
        const int lines = 5 + static_cast<int>(rng() % 50), cols = 5 + static_cast<int>(rng() % 50);
        const Grid g = k % 3 == 2 ? terrain(lines, cols, 100 + k, 3 + k % 9) : scribbles(lines, cols, 200 + k);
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
    EXPECT_GE(compared, 20);
}

// A grid above --max-memory is run in strips the budget sizes; one within it
// in one piece.
TEST(TiledRun, MaxMemoryTilesAGridAboveItAndNotOneWithinIt) {
    e2e::ScratchDir dir;
    const Grid g = terrain(3600, 3000, 9, 40);  // some 310 MB in one piece
    write_geotiff(dir.path() / "in.tif", g);
    auto run = [&](const std::string& tag, const std::vector<std::string>& more) {
        std::vector<std::string> args{(dir.path() / "in.tif").string(), (dir.path() / (tag + ".tif")).string(),
                                      "--smoothing", "3", "--threads", "2"};
        args.insert(args.end(), more.begin(), more.end());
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
    EXPECT_TRUE(read_file(dir.path() / "within.tif") == read_file(dir.path() / "one.tif"));
}

// ---------------------------------------------------------------------------
// A failing or killed tiled run: the earlier OUTPUT stays, the scratch goes

struct FailCase {
    const char* name;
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
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("TALVERON_", 0) != 0) envs.emplace_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> a, v;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) v.push_back(s.data());
    v.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Signals at their defaults, as from a shell's foreground.
        for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        FILE* f = std::fopen(err.c_str(), "w");
        if (f != nullptr) dup2(fileno(f), 2);
        execve(a[0], a.data(), v.data());
        _exit(127);
    }
    return pid;
}

// Starts the program without waiting.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err) {
    std::vector<std::string> argv{TALVERON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_program(argv, env, err);
}

// Waits (a generous while, on a busy machine) until `done` holds.
template <class Done>
bool eventually(const Done& done) {
    for (int k = 0; k < 1200; ++k) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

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
        EXPECT_EQ(r.status, 1) << r.err;
        err = r.err;
        EXPECT_EQ(e2e::lines_of(r.err).back().find("talveron: "), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    } else {
        const fs::path err_path = dir.path() / "err.txt";
        const pid_t pid = start(args, env, err_path);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return holds_a_job(scratch); })) << "the run did not start its stages";
        ::kill(pid, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    EXPECT_EQ(read_file(out), "the earlier DEM");
    if (c.scratch_is_a_file) {
        EXPECT_EQ(read_file(scratch), "a file");
    } else {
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
    const fs::path package = fs::path(TALVERON_BINARY).parent_path() / "python";
    if (!fs::exists(package / "talveron" / "dask_tiles.py")) GTEST_SKIP() << "no talveron.dask_tiles in " << package;
    if (!e2e::on_path("dask")) GTEST_SKIP() << "no dask command (Debian: python3-distributed)";
    e2e::ScratchDir dir;
    write_geotiff(dir.path() / "in.tif", terrain(70, 50, 8, 9));
    const fs::path file = dir.path() / "scheduler.json";
    const std::vector<std::string> env{"PYTHONPATH=" + package.string(), "OMP_NUM_THREADS=1"};
    auto dask = [&](const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec dask \"$@\"", "dask"};
        argv.insert(argv.end(), args.begin(), args.end());
        return start_program(argv, env, dir.path() / log);
    };
    const pid_t scheduler = dask({"scheduler", "--scheduler-file", file.string(), "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard"},
                                 "scheduler.log");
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
    for (const pid_t p : {worker, scheduler}) {
        ::kill(p, SIGTERM);
        int status = 0;
        waitpid(p, &status, 0);
    }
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
    fs::create_directory(dir.path() / "out");
    const e2e::Result r = talveron({(dir.path() / "in.tif").string(), (dir.path() / "out" / "dem.tif").string(), "-q"},
                                   {"TALVERON_TILE_LINES=4", "TALVERON_TILE_FAULT=zone_scan:1"});
    EXPECT_EQ(r.status, 1);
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
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "a note of the driver\non stdout\ntalveron: cannot reach the Dask scheduler tcp://127.0.0.1:1\n");
    EXPECT_EQ(read_file(out), "the earlier DEM");
    EXPECT_TRUE(fs::is_empty(dir.path() / "scratch"));
    // It was given the scheduler and the prepared folder.
    const std::string args = read_file(dir.path() / "args.txt");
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
    std::vector<std::string> args{(dir.path() / "in.tif").string(), (dir.path() / "out.tif").string()};
    for (const std::string& a : c.args) {
        if (a == "VECTOR") args[0] = (dir.path() / "lines.csv").string();
        else if (a == "MASK") args.push_back((dir.path() / "in.tif").string());
        else args.push_back(a);
    }
    std::vector<std::string> env;
    if (*c.tile_lines != '\0') env.push_back(std::string("TALVERON_TILE_LINES=") + c.tile_lines);
    const e2e::Result r = talveron(args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_EQ(e2e::lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(e2e::listing(dir.path()), (std::vector<std::string>{"in.tif", "lines.csv"}));
}

const RefusalCase refusal_cases[] = {
    {"refined", {"--refined"}, "3", 1, "--refined is not done by a tiled run"},
    {"hull", {"--hull"}, "3", 1, "--hull is not done by a tiled run"},
    {"mask", {"-mask", "MASK"}, "3", 1, "-mask is not done by a tiled run"},
    {"relief", {"--relief", "relief.png"}, "3", 1, "--relief is not done by a tiled run"},
    {"raw_out", {"-of", "raw"}, "3", 1, "-of raw is not done by a tiled run"},
    {"copy_only_driver_below_its_memory", {"-of", "COG", "--max-memory", "300M"}, "3", 1,
     "while GDAL's COG driver copies the DEM"},
    {"dask_and_refined", {"--dask", "127.0.0.1:1", "--refined"}, "", 1, "--refined is not done by a tiled run (asked by --dask)"},
    {"vector_input", {"VECTOR", "-a", "elev", "-tr", "10", "--max-memory", "2G"}, "", 1,
     "a tiled run reads raster contours"},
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
        EXPECT_LE(static_cast<unsigned long long>(p.parallel_tasks) * p.task_bytes, c.budget);
        EXPECT_LE(task_bytes(p.strip_lines, c.cols, p.task_threads), p.task_bytes);
        // Every task of a stage has a strip.
        EXPECT_GE((c.lines + p.strip_lines - 1) / p.strip_lines, p.parallel_tasks);
    }
    EXPECT_THROW(plan_tiles(100, 46341, task_bytes(1, 46341) - 1, 4), Refusal);
    EXPECT_NO_THROW(plan_tiles(100, 46341, task_bytes(1, 46341), 4));
}

// The levels of strips added up equal the levels of the whole grid.
TEST(TileLevels, AddedStripsGiveTheWholeGridsLevels) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        const Grid g = seed % 2 == 0 ? scribbles(23 + static_cast<int>(seed), 17, seed) : terrain(31, 19, seed, 7);
        std::vector<const int*> rows(static_cast<std::size_t>(g.lines));
        for (int i = 0; i < g.lines; ++i) rows[i] = g.z.data() + static_cast<std::size_t>(i) * g.cols;
        const ContourLevels whole = contour_levels(rows.data(), g.lines, g.cols);
        const int step = 1 + static_cast<int>(seed % 6);
        ContourLevels added;
        for (int first = 0; first < g.lines; first += step) {
            add_levels(added, contour_levels(rows.data() + first, std::min(step, g.lines - first), g.cols));
        }
        ASSERT_EQ(added.contour_pixels, whole.contour_pixels) << seed;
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
    auto make_job = [&](const fs::path& folder) {
        TileJob job;
        job.store = StripStore(folder.string(), StripPlan{g.lines, g.cols, 4});
        for (int s = 0; s < job.store.plan().strips(); ++s) {
            job.store.write_strip("input", s, g.z.data() + static_cast<std::size_t>(job.store.plan().first(s)) * g.cols);
        }
        ::Run r;
        EXPECT_TRUE(set_band_table(r, present.lowest(), present.highest(), static_cast<int>(present.suggested_interval())));
        job.mit = r.mit;
        job.mat = r.mat;
        job.nbplage = r.nbplage;
        job.upper_value = r.upper_value;
        job.interval = r.interval;
        job.maille = 3;
        job.threads = 1;
        save_job(job);
        return job;
    };
    e2e::ScratchDir a, b;
    std::vector<double> seen;
    std::mutex m;
    run_tile_tasks(make_job(a.path()), 3, [&](double f) {
        std::lock_guard<std::mutex> hold(m);
        seen.push_back(f);
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
    int calls = 0;
    try {
        run_tile_tasks(make_job(b.path()), 3, [&](double) {
            std::lock_guard<std::mutex> hold(m);
            if (++calls == 3) throw Refusal("stopped by its progress");
        });
        ADD_FAILURE() << "the run went on";
    } catch (const Refusal& r) {
        EXPECT_STREQ(r.what(), "stopped by its progress");
    }
    // The tasks running then end, no other starts: the run stopped early.
    EXPECT_LT(static_cast<std::size_t>(calls), seen.size());
}

}  // namespace
