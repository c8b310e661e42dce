// The command line started the way an unlucky user or an attacker would
// start it: a file-size limit, a compression GDAL cannot do, outputs naming
// devices, FIFOs or one file twice, FIFOs among its inputs, runs killed or
// failing in the middle of their commit, two runs on one output.  Every wait
// is bounded: a run that hangs fails its test instead of blocking the suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "contour_field.h"
#include "e2e_util.h"
#include "hostile_util.h"
#include "memory_budget.h"
#include "output_set.h"
#include "../tools/synth_terrain.h"

#include <gdal.h>

#include <algorithm>
#include <limits>

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;
using hostile::Proc;

constexpr std::int32_t E = 10000000;

// A lines x cols contour raster v_c4.raw with its descriptor in `dir`: a 100
// contour on the first line, 110 in the middle, 120 on the last.
void raw_input(const fs::path& dir, int lines, int cols, const std::string& name = "v") {
    std::vector<std::int32_t> z(static_cast<std::size_t>(lines) * cols, E);
    for (int j = 0; j < cols; ++j) {
        z[j] = 100;
        z[static_cast<std::size_t>(lines / 2) * cols + j] = 110;
        z[static_cast<std::size_t>(lines - 1) * cols + j] = 120;
    }
    write_file(dir / (name + "_c4.raw"), e2e::raster_bytes(z));
    write_file(dir / (name + "_c4.txt"), std::to_string(lines) + "\n" + std::to_string(cols) + "\n4\n0\n0\n10\n");
}

const char* kContours = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[0,0],[50,20]]}},
{"type":"Feature","properties":{"alt":200},"geometry":{"type":"LineString","coordinates":[[0,30],[50,40]]}}
]})";

std::vector<std::string> lines_of(const std::string& t) { return e2e::lines_of(t); }

bool talveron_lines_only(const std::string& err) {
    for (const auto& l : lines_of(err)) {
        if (l.rfind("talveron: ", 0) != 0) return false;
    }
    return true;
}

std::string with_dir(std::string s, const std::string& dir) {
    for (std::size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, dir);
    return s;
}

using e2e::talveron;

// Everything under a folder (hidden files too) with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) m[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) m[rel] = read_file(e.path());
        else if (e.is_directory()) m[rel] = "<dir>";
        else m[rel] = "<special>";
    }
    return m;
}

// ---------------------------------------------------------------------------
// A file-size limit that falls inside the last buffer of the 4-byte raster:
// the write that fails is a flush with no caller to report to.  63 x 63
// pixels: NAME_m4.raw is 15876 bytes, written as 12288 bytes straight away
// and 3588 left in the stream's buffer; the limit, 13312 bytes, lets every
// other file through.

struct SizeLimitCase {
    const char* name;
    bool dialogue;
};

class LastBufferCut : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(LastBufferCut, RefusedAndTheEarlierRasterKept) {
    const SizeLimitCase& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    raw_input(dir, 63, 63);
    const std::vector<std::string> args =
        c.dialogue ? std::vector<std::string>{}
                   : std::vector<std::string>{"-of", "raw", (dir / "v_c4.raw").string(), (dir / "v").string()};
    {
        hostile::Options o;
        o.args = args;
        Proc first(root.path(), o);
        if (c.dialogue) first.send("demo v 0 100 120 10 1\n");
        first.close_in();
        ASSERT_EQ(first.wait(60), 0) << first.err();
    }
    const std::string earlier = read_file(dir / "v_m4.raw");
    ASSERT_EQ(earlier.size(), 15876u);
    std::vector<std::int32_t> other(63 * 63, E);  // another result: the contours the other way round
    for (int j = 0; j < 63; ++j) other[j] = 120, other[62 * 63 + j] = 100;
    write_file(dir / "v_c4.raw", e2e::raster_bytes(other));

    hostile::Options o;
    o.args = args;
    o.limits = {{RLIMIT_FSIZE, 13312}};
    Proc p(root.path(), o);
    if (c.dialogue) p.send("demo v 0 100 120 10 1\n");
    p.close_in();
    const int status = p.wait(60);
    EXPECT_EQ(status, 1) << p.err();
    EXPECT_EQ(read_file(dir / "v_m4.raw"), earlier);
    const auto err = lines_of(p.err());
    ASSERT_FALSE(err.empty());
    EXPECT_NE(err.back().find("v_m4.raw: File too large"), std::string::npos) << p.err();
    EXPECT_TRUE(hostile::temporaries(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, LastBufferCut,
                         ::testing::Values(SizeLimitCase{"dialogue", true}, SizeLimitCase{"raw_files", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// GDAL's errors on its compression threads: JPEG cannot hold Int32 tiles,
// and each of the 64 tiles fails on one of four threads.

TEST(CommandLineHostile, FailingCompressionThreadsLeaveTheEarlierDemAndSayWhyOnOneLine) {
    e2e::ScratchDir root;
    raw_input(root.path(), 1000, 1000);
    const fs::path dem = root.path() / "dem.tif";
    write_file(dem, "earlier DEM\n");
    const auto r = talveron({"--threads", "4", "-q", "-co", "COMPRESS=JPEG", (root.path() / "v_c4.raw").string(),
                             dem.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dem), "earlier DEM\n");
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("talveron: cannot write the output " + dem.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(".tmp-"), std::string::npos) << "the hidden temporary named: " << r.err;
    EXPECT_TRUE(hostile::temporaries(root.path()).empty());
}

// ---------------------------------------------------------------------------
// Paths refused before any work: outputs that are not files, outputs named
// twice, an output that is an input.  Nothing is created, nothing changes.

struct PathCase {
    const char* name;
    std::vector<std::string> args;  // DIR: the scratch folder
    int status;
    std::string message;  // the whole stderr line
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const char* kUsageTail = "; usage: talveron [options] INPUT OUTPUT (talveron --help lists the options)";
const char* kMoved =
    ": an output is written beside its name and moved onto it, which would replace it; give the path of a file";

const PathCase kPathCases[] = {
    // DIR/null is a symbolic link to /dev/null (a run that moved a file
    // onto it replaces the link, never the device).
    {"output_a_device", {"DIR/v_c4.raw", "DIR/null"}, 1,
     std::string("talveron: OUTPUT DIR/null is not a regular file but a device") + kMoved},
    {"output_a_fifo", {"DIR/v_c4.raw", "DIR/fifo"}, 1,
     std::string("talveron: OUTPUT DIR/fifo is not a regular file but a FIFO") + kMoved},
    {"source_map_a_fifo", {"--source-map", "DIR/fifo", "DIR/v_c4.raw", "DIR/dem.tif"}, 1,
     std::string("talveron: --source-map DIR/fifo is not a regular file but a FIFO") + kMoved},
    {"relief_a_device", {"--relief", "DIR/null", "DIR/v_c4.raw", "DIR/dem.tif"}, 1,
     std::string("talveron: --relief DIR/null is not a regular file but a device") + kMoved},
    {"raw_output_a_fifo", {"-of", "raw", "DIR/v_c4.raw", "DIR/w"}, 1,
     std::string("talveron: OUTPUT (-of raw) DIR/w_m1.txt is not a regular file but a FIFO") + kMoved},
    {"source_map_is_output", {"--source-map", "DIR/dem.tif", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: --source-map DIR/dem.tif is the file of OUTPUT DIR/dem.tif: every output needs a name "
                 "of its own") +
         kUsageTail},
    {"relief_is_source_map", {"--source-map", "DIR/s.tif", "--relief", "DIR/./s.tif", "DIR/v_c4.raw", "DIR/dem.tif"},
     2,
     std::string("talveron: --relief DIR/./s.tif is the file of --source-map DIR/s.tif: every output needs a name of "
                 "its own") +
         kUsageTail},
    {"relief_is_a_raw_output", {"-of", "raw", "--relief", "DIR/v_m4.raw", "DIR/v_c4.raw", "DIR/v"}, 2,
     std::string("talveron: --relief DIR/v_m4.raw is the file of OUTPUT (-of raw) DIR/v_m4.raw: every output needs a "
                 "name of its own") +
         kUsageTail},
    {"output_is_the_input", {"-a", "alt", "-tr", "10", "DIR/c.geojson", "DIR/c.geojson"}, 2,
     std::string("talveron: OUTPUT DIR/c.geojson is the input DIR/c.geojson: an input is never overwritten; give the "
                 "output another name") +
         kUsageTail},
    {"output_a_hard_link_to_the_input", {"-a", "alt", "-tr", "10", "DIR/c.geojson", "DIR/hard.tif"}, 2,
     std::string("talveron: OUTPUT DIR/hard.tif is the input DIR/c.geojson: an input is never overwritten; give the "
                 "output another name") +
         kUsageTail},
    {"source_map_a_link_to_the_input", {"--source-map", "DIR/link.tif", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: --source-map DIR/link.tif is the input DIR/v_c4.raw: an input is never overwritten; give "
                 "the output another name") +
         kUsageTail},
    {"relief_the_inputs_descriptor", {"--relief", "DIR/v_c4.txt", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: --relief DIR/v_c4.txt is the input's descriptor DIR/v_c4.txt: an input is never "
                 "overwritten; give the output another name") +
         kUsageTail},
    {"empty_output", {"DIR/v_c4.raw", ""}, 2, std::string("talveron: OUTPUT is empty: give the path of the DEM") + kUsageTail},
};

class PathRefusal : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathRefusal, BeforeAnyWorkOnOneLineAndNothingChanged) {
    const PathCase& c = GetParam();
    e2e::ScratchDir root;
    const std::string dir = root.path().string();
    raw_input(root.path(), 8, 8);
    write_file(root.path() / "c.geojson", kContours);
    fs::create_hard_link(root.path() / "c.geojson", root.path() / "hard.tif");
    fs::create_symlink(root.path() / "v_c4.raw", root.path() / "link.tif");
    fs::create_symlink("/dev/null", root.path() / "null");
    ASSERT_EQ(mkfifo((root.path() / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root.path() / "w_m1.txt").c_str(), 0644), 0);
    write_file(root.path() / "dem.tif", "earlier DEM\n");
    const auto before = contents(root.path());

    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_dir(a, dir));
    const auto r = talveron(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{with_dir(c.message, dir)});
    EXPECT_EQ(contents(root.path()), before);
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, PathRefusal, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// FIFOs among the inputs and the files GDAL opens beside them: refused, or
// skipped with a warning where the dialogue skips them, at once.

struct FifoCase {
    const char* name;
    const char* fifo;               // the path made a FIFO, in DIR
    std::vector<std::string> args;  // DIR as above
    int status;
    const char* stderr_has;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

const FifoCase kFifoCases[] = {
    {"raster_input", "c.tif", {"DIR/c.tif", "DIR/dem.tif"}, 1, "the input DIR/c.tif is not a regular file but a FIFO"},
    {"vector_input", "c.geojson", {"-a", "alt", "-tr", "10", "DIR/c.geojson", "DIR/dem.tif"}, 1,
     "the input DIR/c.geojson is not a regular file but a FIFO"},
    {"aux_xml_beside_a_geotiff", "g.tif.aux.xml", {"DIR/g.tif", "DIR/dem.tif"}, 1,
     "DIR/g.tif.aux.xml, beside the input DIR/g.tif, is not a regular file but a FIFO"},
    {"dialogue_raw_descriptor", "v_c4.txt", {"DIR/v_c4.raw", "DIR/dem.tif"}, 1,
     "the input's descriptor DIR/v_c4.txt is not a regular file but a FIFO"},
    {"dialogue_raw_header", "v_c4.hdr", {"DIR/v_c4.raw", "DIR/dem.tif"}, 0,
     "warning: DIR/v_c4.hdr is not a regular file but a FIFO: skipped"},
    {"dialogue_raw_projection", "v_c4.prj", {"DIR/v_c4.raw", "DIR/dem.tif"}, 0,
     "warning: DIR/v_c4.prj is not a regular file but a FIFO: skipped"},
};

class FifoInput : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FifoInput, RefusedOrSkippedWithoutWaiting) {
    const FifoCase& c = GetParam();
    e2e::ScratchDir root;
    const std::string dir = root.path().string();
    raw_input(root.path(), 8, 8);
    // g.tif: a GeoTIFF of the same contours, made by the program itself.
    ASSERT_EQ(talveron({"-q", (root.path() / "v_c4.raw").string(), (root.path() / "g.tif").string()}).status, 0);
    fs::remove(root.path() / c.fifo);
    ASSERT_EQ(mkfifo((root.path() / c.fifo).c_str(), 0644), 0);

    hostile::Options o;
    for (const auto& a : c.args) o.args.push_back(with_dir(a, dir));
    Proc p(root.path(), o);
    p.close_in();
    const int status = p.wait(30);
    ASSERT_NE(status, -2) << "the run waited on " << c.fifo;
    EXPECT_EQ(status, c.status) << p.err();
    EXPECT_NE(p.err().find(with_dir(c.stderr_has, dir)), std::string::npos) << p.err();
    EXPECT_TRUE(talveron_lines_only(p.err())) << p.err();
    if (c.status != 0) {
        EXPECT_EQ(lines_of(p.err()).size(), 1u) << p.err();
        EXPECT_FALSE(fs::exists(root.path() / "dem.tif"));
    }
    EXPECT_TRUE(hostile::temporaries(root.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, FifoInput, ::testing::ValuesIn(kFifoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The command line's outputs are one set, as the dialogue's: one run at a
// time, a journal across folders, stale files and temporaries removed.

TEST(CommandLineHostile, ARunWaitsWhileAnotherHoldsItsOutputsThenWritesThem) {
    e2e::ScratchDir root;
    raw_input(root.path(), 8, 8);
    const int lock = open((root.path() / ".dem.tif.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    hostile::Options o;
    o.args = {(root.path() / "v_c4.raw").string(), (root.path() / "dem.tif").string()};
    Proc p(root.path(), o);
    p.close_in();
    // It says so and waits (bounded: a second at most is waited for here).
    const auto start = std::chrono::steady_clock::now();
    while (p.err().find("waiting") == std::string::npos && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(p.err().find("talveron: warning: the outputs " + (root.path() / "dem.tif").string() +
                           " are being written by another run: waiting for it to finish"),
              std::string::npos)
        << p.err();
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(fs::exists(root.path() / "dem.tif"));
    fs::remove(root.path() / ".dem.tif.lock");  // as a run that lets go does
    close(lock);
    EXPECT_EQ(p.wait(60), 0) << p.err();
    EXPECT_TRUE(fs::exists(root.path() / "dem.tif"));
    EXPECT_FALSE(fs::exists(root.path() / ".dem.tif.lock"));
}

TEST(CommandLineHostile, TemporariesOfKilledRunsAndAStaleSideFileGoWithTheNextCommit) {
    e2e::ScratchDir root;
    raw_input(root.path(), 8, 8);
    const fs::path maps = root.path() / "maps";
    fs::create_directory(maps);
    const std::vector<std::string> left = {".dem.tif.tmp-abcdef", ".dem.tif.tmp-ghijkl.aux.xml",
                                           ".dem.tif.old-mnopqr"};
    for (const auto& n : left) write_file(root.path() / n, "left by a killed run");
    write_file(maps / ".s.tif.tmp-stuvwx", "left by a killed run");
    write_file(root.path() / "dem.tif.aux.xml", "<PAMDataset>of an earlier DEM</PAMDataset>");
    write_file(root.path() / "keep.tif.tmp-abcdef", "not a temporary of ours");
    const auto r = talveron({"-q", "--source-map", (maps / "s.tif").string(), (root.path() / "v_c4.raw").string(),
                             (root.path() / "dem.tif").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::listing(root.path()), (std::vector<std::string>{"dem.tif", "keep.tif.tmp-abcdef", "maps",
                                                                    "v_c4.raw", "v_c4.txt"}));
    EXPECT_EQ(e2e::listing(maps), std::vector<std::string>{"s.tif"});
}

TEST(CommandLineHostile, RawFilesOfAnEarlierInputWithAProjectionAreNotLeftBesideTheNewOnes) {
    e2e::ScratchDir root;
    raw_input(root.path(), 8, 8);
    write_file(root.path() / "v_c4.prj", "PROJCS[\"earlier\"]");
    const std::vector<std::string> args = {"-q", "-of", "raw", (root.path() / "v_c4.raw").string(),
                                           (root.path() / "out").string()};
    ASSERT_EQ(talveron(args).status, 0);
    ASSERT_TRUE(fs::exists(root.path() / "out_m4.prj"));
    fs::remove(root.path() / "v_c4.prj");
    const auto r = talveron(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* s : {"_m1.prj", "_m2.prj", "_m4.prj"}) {
        EXPECT_FALSE(fs::exists(root.path() / (std::string("out") + s))) << s;
    }
    EXPECT_TRUE(fs::exists(root.path() / "out_m4.hdr"));
}

TEST(CommandLineHostile, TheCoordinateSystemGdalKeepsBesideABaselineGeoTiffComesWithIt) {
    e2e::ScratchDir root;
    raw_input(root.path(), 8, 8);
    write_file(root.path() / "v_c4.prj",
               "PROJCS[\"WGS 84 / UTM zone 31N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
               "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_"
               "Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",3],PARAMETER[\"scale_"
               "factor\",0.9996],PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]");
    const fs::path dem = root.path() / "dem.tif";
    const auto r = talveron({"-q", "-co", "PROFILE=BASELINE", (root.path() / "v_c4.raw").string(), dem.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hostile::temporaries(root.path()).empty()) << e2e::listing(root.path()).size();
    for (const auto& n : e2e::listing(root.path())) EXPECT_NE(n[0], '.') << n;
    ASSERT_TRUE(fs::exists(root.path() / "dem.tif.aux.xml"));
    EXPECT_NE(read_file(root.path() / "dem.tif.aux.xml").find("UTM zone 31N"), std::string::npos);
}

// A commit of the command line's outputs (DEM and its .aux.xml beside it,
// the source map in another folder) killed after each of its steps: the next
// claim of the same outputs finishes it, in both folders.
int g_kill_after = -1;
void kill_at_step(int done) {
    if (done == g_kill_after) raise(SIGKILL);
}

class KilledCommandLineCommit : public ::testing::TestWithParam<int> {};

TEST_P(KilledCommandLineCommit, TheNextRunFinishesItInEveryFolder) {
    e2e::ScratchDir root;
    const fs::path maps = root.path() / "other folder";
    fs::create_directory(maps);
    const std::string dem = (root.path() / "dem.tif").string(), map = (maps / "s%1.tif").string();
    for (const auto& p : {dem, dem + ".aux.xml", map}) write_file(p, "earlier");
    const std::vector<std::string> suffixes = {"", ".aux.xml"};
    const pid_t pid = fork();
    if (pid == 0) {
        g_kill_after = GetParam();
        output_set_commit_hook(kill_at_step);
        OutputSet set;
        if (!set.claim(dem, suffixes, {map})) _exit(3);
        for (const auto& p : {dem, dem + ".aux.xml", map}) {
            OutputFile* f = set.add_required(p);
            if (f == nullptr) _exit(4);
            f->write("new", 3);
        }
        try {
            set.commit();
        } catch (...) {
            _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    OutputSet next;
    ASSERT_TRUE(next.claim(dem, suffixes, {map}));
    next.discard();
    for (const auto& p : {dem, dem + ".aux.xml", map}) EXPECT_EQ(read_file(p), "new") << p;
    EXPECT_EQ(e2e::listing(root.path()), (std::vector<std::string>{"dem.tif", "dem.tif.aux.xml", "other folder"}));
    EXPECT_EQ(e2e::listing(maps), std::vector<std::string>{"s%1.tif"});
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, KilledCommandLineCommit, ::testing::Range(0, 4));

// A move that fails in the middle of the commit (a folder appears under the
// relief's name): every output the run had moved is put back.
std::string g_blocked;
void block_relief(int done) {
    if (done == 2) fs::create_directory(g_blocked);
}

TEST(CommandLineHostile, AMoveFailingMidwayPutsTheEarlierOutputsBack) {
    e2e::ScratchDir root;
    raw_input(root.path(), 8, 8);
    const fs::path maps = root.path() / "maps";
    fs::create_directory(maps);
    const std::string dem = (root.path() / "dem.tif").string(), map = (maps / "s.tif").string();
    write_file(dem, "earlier DEM");
    write_file(map, "earlier map");
    g_blocked = (root.path() / "r.png").string();
    output_set_commit_hook(block_relief);
    const std::string input = (root.path() / "v_c4.raw").string();
    const char* argv[] = {"talveron", "-q", "--source-map", map.c_str(), "--relief", g_blocked.c_str(),
                          input.c_str(), dem.c_str()};
    testing::internal::CaptureStderr();
    const int status = command_line_main(8, argv);
    const std::string err = testing::internal::GetCapturedStderr();
    output_set_commit_hook(nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines_of(err), std::vector<std::string>{"talveron: cannot move the finished output " + g_blocked +
                                                      " into place: Is a directory; the earlier outputs were put back"});
    EXPECT_EQ(read_file(dem), "earlier DEM");
    EXPECT_EQ(read_file(map), "earlier map");
    EXPECT_EQ(e2e::listing(root.path()), (std::vector<std::string>{"dem.tif", "maps", "r.png", "v_c4.raw", "v_c4.txt"}));
    EXPECT_EQ(e2e::listing(maps), std::vector<std::string>{"s.tif"});
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Threads: more than the machine has, fewer than asked for allowed.

TEST(CommandLineHostile, TenThousandsOfThreadsAreCappedAtTheProcessorsWithTheSameDem) {
    e2e::ScratchDir root;
    raw_input(root.path(), 200, 150);
    const std::string in = (root.path() / "v_c4.raw").string();
    ASSERT_EQ(talveron({"-q", "--threads", "1", in, (root.path() / "one.tif").string()}).status, 0);
    for (const char* n : {"50000", "100000"}) {
        const fs::path dem = root.path() / (std::string(n) + ".tif");
        const auto r = talveron({"--threads", n, "--lowest", "100", "--highest", "120", "--interval", "10", in,
                                 dem.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.err).at(0).rfind(std::string("talveron: warning: --threads ") + n +
                                                  " is more than the ",
                                              0),
                  0u)
            << r.err;
        EXPECT_EQ(read_file(dem), read_file(root.path() / "one.tif"));
    }
}

// A limit on processes that lets only a few threads start: the run reads
// and writes its GeoTIFFs on fewer threads instead of waiting for ever in
// GDAL's pool, or being ended by the OpenMP runtime.  As root, whom the
// limit does not bind, the run is made another user's.
struct ThreadLimitCase {
    const char* name;
    rlim_t processes;
};

class ThreadLimit : public ::testing::TestWithParam<ThreadLimitCase> {};

TEST_P(ThreadLimit, RunCompletesWithTheSameDem) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers start threads of their own";
    e2e::ScratchDir root;
    fs::permissions(root.path(), fs::perms::all);
    raw_input(root.path(), 300, 300);
    const std::string in = (root.path() / "v_c4.raw").string();
    const std::string tif = (root.path() / "in.tif").string();
    ASSERT_EQ(talveron({"-q", "--threads", "1", in, tif}).status, 0);
    ASSERT_EQ(talveron({"-q", "--threads", "1", tif, (root.path() / "one.tif").string()}).status, 0);
    hostile::Options o;
    o.args = {"-q", "--threads", "4", tif, (root.path() / "dem.tif").string()};
    o.limits = {{RLIMIT_NPROC, GetParam().processes}};
    // The limit counts every process and thread of the user, so each case
    // has a user of its own: cases run side by side do not count against
    // one another.
    if (geteuid() == 0) {
        o.uid = 65500 + static_cast<int>(GetParam().processes);
        // That user may not reach the build's folder (a private checkout):
        // the program and its GDAL module are started from the scratch
        // folder, which everyone may enter.
        const fs::path build = fs::path(TALVERON_BINARY).parent_path();
        const fs::path bin = root.path() / "bin";
        fs::create_directory(bin);
        for (const char* f : {"talveron", "talveron_gdal.so"}) fs::copy_file(build / f, bin / f);
        fs::permissions(bin, fs::perms::all);
        o.program = (bin / "talveron").string();
    }
    Proc p(root.path(), o);
    p.close_in();
    const int status = p.wait(60);
    ASSERT_NE(status, -2) << "the run waited for threads that could not start";
    EXPECT_EQ(status, 0) << p.err();
    EXPECT_EQ(read_file(root.path() / "dem.tif"), read_file(root.path() / "one.tif"));
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, ThreadLimit,
                         ::testing::Values(ThreadLimitCase{"one_process", 1}, ThreadLimitCase{"three", 3},
                                           ThreadLimitCase{"five", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHostile, VersionWithoutALoadableGdalModuleIsOneLineAndStatus1) {
    e2e::ScratchDir root;
    const fs::path program = root.path() / "talveron";
    fs::copy_file(TALVERON_BINARY, program);
    fs::permissions(program, fs::perms::owner_all);
    write_file(root.path() / "talveron_gdal.so", "not a shared object\n");
    const auto r = e2e::run_command({program.string(), "--version"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("talveron: cannot load " + (root.path() / "talveron_gdal.so").string() + ", the part of "
                          "talveron that reads and writes GDAL's formats: ", 0),
              0u)
        << r.err;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Memory: a size declared by a small file is never filled before the file
// delivers it, and a grid the run cannot hold is refused before it is made.

// A 155-byte TIFF declaring 20000 x 20000 Int32 pixels in one strip that
// lies beyond its end.
std::string tiff_declaring_more_than_it_holds() {
    std::string b = "II*";
    b.push_back('\0');
    auto u16 = [&b](unsigned v) { b.push_back(static_cast<char>(v & 255)), b.push_back(static_cast<char>(v >> 8)); };
    auto u32 = [&](unsigned long v) { u16(v & 0xFFFF), u16(v >> 16); };
    u32(8);
    const int n = 11;
    const unsigned long nodata_at = 8 + 2 + n * 12 + 4;
    u16(n);
    auto entry = [&](unsigned tag, unsigned type, unsigned long count, unsigned long value) {
        u16(tag), u16(type), u32(count);
        if (type == 3) u16(value), u16(0);
        else u32(value);
    };
    entry(256, 4, 1, 20000), entry(257, 4, 1, 20000), entry(258, 3, 1, 32), entry(259, 3, 1, 1);
    entry(262, 3, 1, 1), entry(273, 4, 1, 4096), entry(277, 3, 1, 1), entry(278, 4, 1, 20000);
    entry(279, 4, 1, 1600000000UL), entry(339, 3, 1, 2), entry(42113, 2, 9, nodata_at);
    u32(0);
    b += std::string("10000000\0", 9);
    return b;
}

TEST(CommandLineHostile, ASmallFileDeclaringAHugeGridFailsAtItsFirstLineWithoutFillingIt) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers' memory is not the program's";
    e2e::ScratchDir root;
    write_file(root.path() / "declared.tif", tiff_declaring_more_than_it_holds());
    hostile::Options o;
    o.args = {(root.path() / "declared.tif").string(), (root.path() / "dem.tif").string()};
    Proc p(root.path(), o);
    p.close_in();
    ASSERT_EQ(p.wait(60), 1) << p.err();
    ASSERT_EQ(lines_of(p.err()).size(), 1u) << p.err();
    EXPECT_EQ(p.err().rfind("talveron: cannot read " + (root.path() / "declared.tif").string() + " at line 0: ", 0), 0u)
        << p.err();
    // 1.6 GB were filled before the first line was tried.
    EXPECT_LT(p.max_rss_kib(), 400 * 1024);
    EXPECT_FALSE(fs::exists(root.path() / "dem.tif"));
}

// One vertex far out: 40 lines x 9999999 columns at -tr 1, some 8 GB, under
// a 2 GB address-space limit.
TEST(CommandLineHostile, AGridBeyondTheMemoryIsRefusedBeforeTheBurnWithTheCellSizeThatFits) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    e2e::ScratchDir root;
    write_file(root.path() / "far.geojson", R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[0,0],[50,20]]}},
{"type":"Feature","properties":{"alt":200},"geometry":{"type":"LineString","coordinates":[[0,30],[50,40],[9999999,40]]}}
]})");
    hostile::Options o;
    o.args = {"-q", "-a", "alt", "-tr", "1", (root.path() / "far.geojson").string(), (root.path() / "dem.tif").string()};
    o.limits = {{RLIMIT_AS, rlim_t{2} << 30}};
    Proc p(root.path(), o);
    p.close_in();
    ASSERT_EQ(p.wait(60), 1) << p.err();
    const auto err = lines_of(p.err());
    ASSERT_EQ(err.size(), 1u) << p.err();
    EXPECT_EQ(err[0].rfind("talveron: the grid of 40 lines x 9999999 columns of " +
                               (root.path() / "far.geojson").string() + " needs ",
                           0),
              0u)
        << err[0];
    EXPECT_NE(err[0].find(" this run may use; -tr "), std::string::npos) << err[0];
    EXPECT_NE(err[0].find(" would fit"), std::string::npos) << err[0];
    EXPECT_LT(p.max_rss_kib(), 400 * 1024);
    EXPECT_EQ(e2e::listing(root.path()), std::vector<std::string>{"far.geojson"});
}

// The limit of the process's control group, in either hierarchy, at any
// level above it.
struct CgroupCase {
    const char* name;
    std::string proc_self_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the root
    unsigned long long limit;
};

void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }

const CgroupCase kCgroupCases[] = {
    {"v2_own_group", "0::/a/b\n", {{"a/b/memory.max", "1073741824\n"}}, 1073741824ULL},
    {"v2_parent_smaller", "0::/a/b\n", {{"a/b/memory.max", "max\n"}, {"a/memory.max", "536870912\n"}}, 536870912ULL},
    {"v2_unlimited", "0::/a\n", {{"a/memory.max", "max\n"}}, 0},
    {"v1_memory_controller", "4:memory:/x\n3:cpu:/x\n", {{"memory/x/memory.limit_in_bytes", "2147483648\n"}},
     2147483648ULL},
    {"v1_no_limit_is_huge", "4:memory:/\n", {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 0},
    {"none", "1:cpu:/\n", {}, 0},
};

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, IsTheLeastOnTheWayUp) {
    const CgroupCase& c = GetParam();
    e2e::ScratchDir root;
    for (const auto& [file, text] : c.files) write_file(root.path() / file, text);
    EXPECT_EQ(cgroup_memory_limit(c.proc_self_cgroup, root.path().string()), c.limit);
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, CgroupLimit, ::testing::ValuesIn(kCgroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Burning vector lines on a tall grid: a million lines of 30 columns.  The
// burnt cells were read back a row per call, in time quadratic in the rows
// (10^4 rows 0.3 s, 10^5 rows 20 s, 10^6 rows not done after 9 minutes);
// the bound here is generous for a slow, busy machine, and far below that.
TEST(CommandLineHostile, AMillionLinesAreBurntInBoundedTime) {
    e2e::ScratchDir root;
    write_file(root.path() / "tall.geojson",
               R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},"features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[0,0],[10,1000000]]}},
{"type":"Feature","properties":{"alt":200},"geometry":{"type":"LineString","coordinates":[[20,0],[30,1000000]]}}
]})");
    hostile::Options o;
    o.args = {"-q", "-a", "alt", "-tr", "1", "--burn-only", (root.path() / "tall.geojson").string(),
              (root.path() / "tall").string()};
    Proc p(root.path(), o);
    p.close_in();
    const int status = p.wait(180);
    ASSERT_NE(status, -2) << "the burn of a million lines did not end in 3 minutes";
    ASSERT_EQ(status, 0) << p.err();
    EXPECT_EQ(read_file(root.path() / "tall_c4.txt"), "1000000\n30\n4\n100\n200\n1\n");
    EXPECT_EQ(fs::file_size(root.path() / "tall_c4.raw"), 1000000ull * 30 * 4);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A GeoTIFF whose geotransform places no pixel: ignored with a warning, as
// the dialogue ignores such a header, instead of copied into the outputs.

struct GeotransformCase {
    const char* name;
    double transform[6];
};

class BadGeotransform : public ::testing::TestWithParam<GeotransformCase> {};

TEST_P(BadGeotransform, IgnoredWithAWarning) {
    e2e::ScratchDir root;
    raw_input(root.path(), 8, 8);
    const fs::path tif = root.path() / "c.tif";
    ASSERT_EQ(talveron({"-q", (root.path() / "v_c4.raw").string(), tif.string()}).status, 0);
    {
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(tif.c_str(), GA_Update);
        ASSERT_NE(ds, nullptr);
        double t[6];
        std::copy(GetParam().transform, GetParam().transform + 6, t);
        GDALSetGeoTransform(ds, t);
        GDALClose(ds);
    }
    const auto r = talveron({"-of", "raw", tif.string(), (root.path() / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("talveron: warning: " + tif.string() + ": the geotransform ("), std::string::npos) << r.err;
    const std::string hdr = read_file(root.path() / "out_m4.hdr");
    EXPECT_EQ(hdr.find("nan"), std::string::npos) << hdr;
    EXPECT_EQ(hdr.find("inf"), std::string::npos) << hdr;
    EXPECT_EQ(read_file(root.path() / "out_m4.txt"), "8\n8\n4\n100\n120\n1\n");
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, BadGeotransform,
                         ::testing::Values(GeotransformCase{"nan_origin", {kNan, 10, 0, 80, 0, -10}},
                                           GeotransformCase{"infinite_cell", {0, kInf, 0, 80, 0, -10}},
                                           GeotransformCase{"cells_of_no_height", {0, 10, 0, 80, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Messages: every malformed number a usage error, an option that does not
// apply refused, a field name GDAL's SQL cannot quote still checked.

struct MessageCase {
    const char* name;
    std::vector<std::string> args;  // DIR as above
    int status;
    std::string message;  // the whole stderr line
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

const MessageCase kMessageCases[] = {
    {"scale_nan", {"--scale", "nan", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: --scale: Value nan is not a positive finite number") + kUsageTail},
    {"scale_inf", {"--scale", "inf", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: --scale: Value inf is not a positive finite number") + kUsageTail},
    {"tr_nan", {"-a", "alt", "-tr", "nan", "DIR/c.geojson", "DIR/dem.tif"}, 2,
     std::string("talveron: --tr: Value nan is not a positive finite number") + kUsageTail},
    {"te_minus_inf", {"-a", "alt", "-tr", "1", "-te", "-inf", "0", "10", "10", "DIR/c.geojson", "DIR/dem.tif"}, 2,
     std::string("talveron: -te: -inf is not a finite number") + kUsageTail},
    {"margin_on_a_raster", {"--margin", "2", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: DIR/v_c4.raw is a raster: --margin is for vector contours") + kUsageTail},
};

class MessageRefusal : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageRefusal, OneLineTheStatusAndNothingCreated) {
    const MessageCase& c = GetParam();
    e2e::ScratchDir root;
    const std::string dir = root.path().string();
    raw_input(root.path(), 8, 8);
    write_file(root.path() / "c.geojson", kContours);
    const auto before = contents(root.path());
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_dir(a, dir));
    const auto r = talveron(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{with_dir(c.message, dir)});
    EXPECT_EQ(contents(root.path()), before);
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, MessageRefusal, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHostile, AFieldNameWithADoubleQuoteIsStillCheckedForCloseLines) {
    e2e::ScratchDir root;
    // Two levels closer than a pixel at -tr 10: the check reports it.
    write_file(root.path() / "q.geojson", R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},"features":[
{"type":"Feature","properties":{"el\"ev":100},"geometry":{"type":"LineString","coordinates":[[0,0],[200,0]]}},
{"type":"Feature","properties":{"el\"ev":110},"geometry":{"type":"LineString","coordinates":[[0,2],[200,2]]}},
{"type":"Feature","properties":{"el\"ev":120},"geometry":{"type":"LineString","coordinates":[[0,100],[200,100]]}}
]})");
    const auto r = talveron({"-a", "el\"ev", "-tr", "10", (root.path() / "q.geojson").string(),
                             (root.path() / "dem.tif").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("could not be checked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lost"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// No network unless asked.  Every address here is this machine's loopback,
// and the environment points GDAL's cloud lookups there too: a run that
// tried the network anyway would still reach nothing else.

const std::vector<std::string> kLoopbackOnly = {
    "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "AWS_S3_ENDPOINT=127.0.0.1:9",
    "AWS_NO_SIGN_REQUEST=YES", "AWS_HTTPS=NO", "CPL_AWS_EC2_API_ROOT_URL=http://127.0.0.1:9",
    "CPL_AWS_AUTODETECT_EC2=NO", "GDAL_HTTP_TIMEOUT=5", "GDAL_HTTP_CONNECTTIMEOUT=5"};

class NetworkInput : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkInput, RefusedNamingTheOptionThatAllowsIt) {
    e2e::ScratchDir root;
    std::vector<std::string> argv{TALVERON_BINARY, GetParam(), (root.path() / "dem.tif").string()};
    const auto r = e2e::run_command(argv, "", kLoopbackOnly);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{std::string("talveron: the input ") + GetParam() +
                                                        " is read over the network, which talveron does only with "
                                                        "--allow-network" + kUsageTail});
    EXPECT_TRUE(e2e::listing(root.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, NetworkInput,
                         ::testing::Values("/vsicurl/http://127.0.0.1:9/c.tif", "http://127.0.0.1:9/c.tif",
                                           "/vsis3/bucket/c.tif", "/vsizip//vsicurl/http://127.0.0.1:9/c.zip/c.tif",
                                           "WFS:http://127.0.0.1:9/wfs", "PG:host=127.0.0.1 port=9 dbname=c"));

// A listening socket on the loopback, counting who connects (each
// connection is closed at once, so that the client fails without waiting).
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    ++connections_;
                    close(c);
                }
            }
        });
    }
    ~LoopbackListener() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(CommandLineHostile, AVrtWhoseSourceIsAUrlOpensNoConnectionUnlessAllowed) {
    e2e::ScratchDir root;
    LoopbackListener server;
    const std::string url = "/vsicurl/http://127.0.0.1:" + std::to_string(server.port()) + "/c.tif";
    write_file(root.path() / "remote.vrt",
               "<VRTDataset rasterXSize=\"10\" rasterYSize=\"10\"><VRTRasterBand dataType=\"Int32\" band=\"1\">"
               "<NoDataValue>10000000</NoDataValue><SimpleSource><SourceFilename relativeToVRT=\"0\">" +
                   url + "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>");
    const std::string vrt = (root.path() / "remote.vrt").string(), dem = (root.path() / "dem.tif").string();
    const auto closed = e2e::run_command({TALVERON_BINARY, vrt, dem}, "", kLoopbackOnly);
    EXPECT_EQ(closed.status, 1) << closed.err;
    EXPECT_EQ(lines_of(closed.err).size(), 1u) << closed.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.connections(), 0);
    // The option lets GDAL go (here to a server that hangs up at once).
    const auto allowed = e2e::run_command({TALVERON_BINARY, "--allow-network", vrt, dem}, "", kLoopbackOnly);
    EXPECT_EQ(allowed.status, 1) << allowed.err;
    const auto start = std::chrono::steady_clock::now();
    while (server.connections() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(server.connections(), 0);
    EXPECT_FALSE(fs::exists(dem));
}

}  // namespace

namespace {

// A truncated DEFLATE-tiled GeoTIFF read on several threads: the tile that
// fails is met on one of GDAL's threads, whose message was printed raw while
// the refusal said only "read error".
TEST(CommandLineHostile, ATruncatedTiledGeoTiffReadOnSeveralThreadsIsRefusedWithItsReasonOnOneLine) {
    e2e::ScratchDir root;
    raw_input(root.path(), 1000, 1000);
    const fs::path tif = root.path() / "t.tif";
    ASSERT_EQ(talveron({"-q", "-co", "BLOCKXSIZE=128", "-co", "BLOCKYSIZE=128", (root.path() / "v_c4.raw").string(),
                        tif.string()})
                  .status,
              0);
    fs::resize_file(tif, fs::file_size(tif) * 2 / 3);
    const auto r = talveron({"-q", "--threads", "4", tif.string(), (root.path() / "dem.tif").string()});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("talveron: cannot read " + tif.string() + " at line ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(": read error\n"), std::string::npos) << "the reason was lost: " << r.err;
    EXPECT_FALSE(fs::exists(root.path() / "dem.tif"));
}

}  // namespace

namespace {

// The estimate the memory check uses holds what a run really takes: the
// peak resident size of runs of several shapes, less that of a run on a
// tiny grid (the program and GDAL's libraries), stays within it.
struct EstimateCase {
    const char* name;
    int lines, cols;
    bool vector, refined, geotiff;
};

class MemoryEstimate : public ::testing::TestWithParam<EstimateCase> {};

long peak_kib(const fs::path& root, const std::vector<std::string>& args) {
    hostile::Options o;
    o.args = args;
    Proc p(root, o);
    p.close_in();
    EXPECT_EQ(p.wait(300), 0) << p.err();
    return p.max_rss_kib();
}

TEST_P(MemoryEstimate, BoundsThePeak) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers' memory is not the program's";
    const EstimateCase& c = GetParam();
    e2e::ScratchDir root;
    std::vector<std::string> args = {"-q", "--threads", "2"};
    if (c.refined) args.push_back("--refined");
    if (!c.geotiff) args.insert(args.end(), {"-of", "raw"});
    std::vector<std::string> tiny = args;
    if (c.vector) {
        // Three lines across a grid of c.lines x c.cols cells of 1.
        auto line = [&](int alt, int y0, int y1) {
            return "{\"type\":\"Feature\",\"properties\":{\"alt\":" + std::to_string(alt) +
                   "},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[0," + std::to_string(y0) + "],[" +
                   std::to_string(c.cols - 1) + "," + std::to_string(y1) + "]]}}";
        };
        write_file(root.path() / "c.geojson",
                   "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"urn:ogc:def:"
                   "crs:EPSG::32631\"}},\"features\":[" + line(100, 0, c.lines - 1) + "," +
                       line(110, c.lines / 2, c.lines / 2) + "," + line(120, c.lines - 1, 0) + "]}");
        write_file(root.path() / "t.geojson",
                   "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"urn:ogc:def:"
                   "crs:EPSG::32631\"}},\"features\":[{\"type\":\"Feature\",\"properties\":{\"alt\":100},\"geometry\":"
                   "{\"type\":\"LineString\",\"coordinates\":[[0,0],[7,7]]}},{\"type\":\"Feature\",\"properties\":"
                   "{\"alt\":110},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[0,7],[7,0]]}}]}");
        args.insert(args.end(), {"-a", "alt", "-tr", "1", (root.path() / "c.geojson").string()});
        tiny.insert(tiny.end(), {"-a", "alt", "-tr", "1", (root.path() / "t.geojson").string()});
    } else {
        raw_input(root.path(), c.lines, c.cols);
        raw_input(root.path(), 8, 8, "t");
        ASSERT_EQ(talveron({"-q", (root.path() / "v_c4.raw").string(), (root.path() / "c.tif").string()}).status, 0);
        ASSERT_EQ(talveron({"-q", (root.path() / "t_c4.raw").string(), (root.path() / "t.tif").string()}).status, 0);
        args.push_back((root.path() / "c.tif").string());
        tiny.push_back((root.path() / "t.tif").string());
    }
    args.push_back((root.path() / "out").string());
    tiny.push_back((root.path() / "tiny").string());
    const long base = peak_kib(root.path(), tiny);
    const long peak = peak_kib(root.path(), args);
    RunShape shape;
    shape.read_by_gdal = true;
    shape.vector_burn = c.vector;
    shape.refined = c.refined;
    shape.geotiff = c.geotiff;
    // The vector grid has one cell more each way than the lines' extent.
    const unsigned long long estimate = run_peak_bytes(c.lines + 1, c.cols + 1, shape);
    EXPECT_LE(static_cast<unsigned long long>(peak - base) * 1024, estimate)
        << "peak " << peak << " KiB, tiny run " << base << " KiB, estimate " << estimate / 1024 << " KiB";
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, MemoryEstimate,
                         ::testing::Values(EstimateCase{"raster_to_geotiff", 2000, 2000, false, false, true},
                                           EstimateCase{"raster_to_raw", 2000, 2000, false, false, false},
                                           EstimateCase{"raster_refined", 1500, 1500, false, true, true},
                                           EstimateCase{"vector_square", 2000, 2000, true, false, true},
                                           EstimateCase{"vector_refined", 1500, 1500, true, true, true},
                                           EstimateCase{"vector_wide", 40, 400000, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });


// A contour raster c_c4.raw with its descriptor in `dir`, given line by
// line; returns its counts as the contour field finds them (its levels, its
// contour pixels), for the estimate of the refined steps.
AreaCounts contour_input(const fs::path& dir, int lines, int cols, const std::vector<std::int32_t>& z, int blocks) {
    std::vector<std::int32_t> levels;
    AreaCounts counts;
    for (const std::int32_t v : z) {
        if (v == E) continue;
        levels.push_back(v);
        ++counts.contour_pixels;
    }
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    write_file(dir / "c_c4.raw", e2e::raster_bytes(z));
    write_file(dir / "c_c4.txt", std::to_string(lines) + "\n" + std::to_string(cols) + "\n4\n0\n0\n10\n");
    counts.lines = lines;
    counts.pixels = static_cast<std::int64_t>(lines) * cols;
    counts.levels = static_cast<std::int64_t>(levels.size());
    counts.blocks = blocks;
    return counts;
}

// A contour/empty checkerboard: an area of its own for every empty pixel.
// level(i, j) gives the contour pixel's altitude.
template <typename Level>
std::vector<std::int32_t> checkerboard(int lines, int cols, Level level) {
    std::vector<std::int32_t> z(static_cast<std::size_t>(lines) * cols, E);
    for (int i = 0; i < lines; ++i) {
        for (int j = i % 2; j < cols; j += 2) z[static_cast<std::size_t>(i) * cols + j] = level(i, j);
    }
    return z;
}

// The levels rising by 10 every 50 pixels along the diagonal, every fifth
// left out: areas of one level (most), bands and mixed areas.
std::vector<std::int32_t> diagonal_checkerboard(int lines, int cols) {
    return checkerboard(lines, cols, [](int i, int j) {
        const int step = (i + j) / 50;
        return 100 + 10 * (step + step / 4);
    });
}

// Every empty pixel between four contour pixels of four levels: a mixed
// area of four levels each.
std::vector<std::int32_t> mixed_checkerboard(int lines, int cols) {
    return checkerboard(lines, cols, [](int i, int j) { return 100 + 10 * ((i + 2 * j) % 5); });
}

std::vector<std::int32_t> terrain(int lines, int cols) {
    synth::Params p;
    p.lines = lines;
    p.cols = cols;
    return synth::make_contours(p).raster;
}

struct RefinedEstimateCase {
    const char* name;
    std::vector<std::int32_t> (*make)(int lines, int cols);
    bool many_areas;  // an area per empty pixel
};

void PrintTo(const RefinedEstimateCase& c, std::ostream* os) { *os << c.name; }

class RefinedEstimate : public ::testing::TestWithParam<RefinedEstimateCase> {};

// What the refined run takes beyond the standard run of the same raster
// stays within its grids of fractions and widths (8 bytes a pixel: the
// surface and the smoothing's output take them over) and the estimate the
// steps make once the contour pixels and levels are known; on a map of an
// area per empty pixel, the estimate is not far above it either, so that a
// run is refused only where it would come near the limit.
TEST_P(RefinedEstimate, BoundsWhatTheRefinedRunTakesMore) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers' memory is not the program's";
    const RefinedEstimateCase& c = GetParam();
    e2e::ScratchDir root;
    const int n = 1000;
    const AreaCounts counts = contour_input(root.path(), n, n, c.make(n, n), 1);
    for (const int threads : {1, 2}) {
        const auto peak = [&](bool refined) {
            std::vector<std::string> args = {"-q", "--interval", "10", "--threads", std::to_string(threads), "-of", "raw",
                                             (root.path() / "c_c4.raw").string(), (root.path() / "out").string()};
            if (refined) args.insert(args.begin() + 1, "--refined");
            return static_cast<unsigned long long>(peak_kib(root.path(), args)) * 1024;
        };
        const unsigned long long standard = peak(false);
        const unsigned long long refined = peak(true);
        ASSERT_GT(refined, standard);
        AreaCounts at_threads = counts;
        at_threads.blocks = threads;
        const unsigned long long estimate = refined_area_bytes(at_threads);
        const unsigned long long grids = static_cast<unsigned long long>(n) * n * 8;
        EXPECT_LE(refined - standard, grids + estimate)
            << threads << " threads: refined " << refined / 1024 << " KiB, standard " << standard / 1024
            << " KiB, estimate " << estimate / 1024 << " KiB";
        // Not too loose either: the resident figure of one run varies with
        // what the allocator keeps, hence the wide factor.
        if (c.many_areas) {
            EXPECT_LE(estimate, (refined - standard) * 3)
                << threads << " threads: refined " << refined / 1024 << " KiB, standard " << standard / 1024
                << " KiB, estimate " << estimate / 1024 << " KiB";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLineHostile, RefinedEstimate,
                         ::testing::Values(RefinedEstimateCase{"checkerboard", diagonal_checkerboard, true},
                                           RefinedEstimateCase{"mixed_checkerboard", mixed_checkerboard, true},
                                           RefinedEstimateCase{"terrain", terrain, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under any address-space limit the refined steps on a map of an area per
// empty pixel end with one line of ours, the earlier outputs kept when they
// fail: refused before they allocate the structures of their areas, never
// ended by an allocation failing on one of their threads.
TEST(CommandLineHostile, UnderAnyAddressSpaceLimitTheRefinedStepsOfManyAreasEndWithALine) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    e2e::ScratchDir root;
    contour_input(root.path(), 1000, 1000, diagonal_checkerboard(1000, 1000), 2);
    const char* const raw[] = {"_m1.raw", "_m1.txt", "_m2.raw", "_m2.txt", "_m4.raw", "_m4.txt"};
    int refused = 0;
    int done = 0;
    for (rlim_t mb = 64; mb <= 480; mb += 12) {
        for (const char* suffix : raw) write_file(root.path() / (std::string("out") + suffix), "earlier");
        hostile::Options o;
        o.args = {"-q", "--refined", "--threads", "2", "-of", "raw", (root.path() / "c_c4.raw").string(),
                  (root.path() / "out").string()};
        o.limits = {{RLIMIT_AS, mb << 20}};
        o.env = {"OMP_NUM_THREADS=2"};
        Proc p(root.path(), o);
        p.close_in();
        const int status = p.wait(120);
        ASSERT_TRUE(status == 0 || status == 1) << mb << " MB: status " << status << ": " << p.err();
        if (status == 0) {
            ++done;
            continue;
        }
        const auto err = lines_of(p.err());
        ASSERT_FALSE(err.empty()) << mb << " MB";
        EXPECT_EQ(err.back().rfind("talveron: ", 0), 0u) << mb << " MB: " << p.err();
        if (err.back().find("talveron: the refined surface of the 1000 lines x 1000 columns of " +
                            (root.path() / "c_c4.raw").string() + " needs ") == 0) {
            ++refused;
            EXPECT_EQ(err.size(), 1u) << mb << " MB: " << p.err();
            EXPECT_NE(err.back().find(" more for the areas between its 500000 contour pixels, more than the "),
                      std::string::npos)
                << err.back();
        }
        for (const char* suffix : raw) {
            EXPECT_EQ(read_file(root.path() / (std::string("out") + suffix)), "earlier") << mb << " MB " << suffix;
        }
    }
    EXPECT_GE(refused, 1);
    EXPECT_GE(done, 1);
}

}  // namespace
