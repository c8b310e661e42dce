// Hostile conditions: inputs that are not regular files, two runs at once on
// one output name, side files left from an earlier run, memory and thread
// limits, signals and kills, failing renames, endless answers, descriptors
// that lie, stdout that cannot be written, earlier outputs with special mode
// bits, overflowing georeference.  In every case the folder ends with one
// run's complete set of files (or the earlier one), no temporary file, and
// one talveron line on stderr saying what happened.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NRUTIL.h"
#include "gis_files.h"
#include "e2e_util.h"
#include "hostile_util.h"
#include "png.h"
#include "run.h"
#include "switches.h"

namespace {

namespace fs = std::filesystem;
using hostile::Options;
using hostile::Proc;
using hostile::Stdout;

const char* const kSix[] = {"_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt"};
const std::string kPrompt = "\n\n Valor del altitud inferior ? ";
const std::string kAnswersTail = " 100 120 20 1\n";

int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool talveron_lines_only(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("talveron: ", 0) != 0) return false;
    }
    return !err.empty() && err.back() == '\n';
}

// The value of `key` in an ESRI header text, or "".
std::string header_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string k, v; in >> k >> v;) {
        if (k == key) return v;
    }
    return "";
}

// The sixth line of a descriptor (the pixel size).
std::string pixel_of(const std::string& descriptor) {
    std::istringstream in(descriptor);
    std::string v;
    for (int n = 0; n < 6 && in >> v; ++n) {
    }
    return v;
}

// ---------------------------------------------------------------------------
// Inputs that are not regular files

struct NotAFile {
    const char* name;
    const char* suffix;      // which input is a FIFO (or a symlink to a file)
    bool symlink;
    int status;
    const char* stderr_has;
};

const NotAFile kNotAFile[] = {
    {"raster_fifo", "_c4.raw", false, 1, "not a regular file"},
    {"descriptor_fifo", "_c4.txt", false, 1, "not a regular file"},
    {"header_fifo", "_c4.hdr", false, 0, "not a regular file"},
    {"projection_fifo", "_c4.prj", false, 0, "not a regular file"},
    {"raster_symlink", "_c4.raw", true, 0, ""},
    {"descriptor_symlink", "_c4.txt", true, 0, ""},
    {"header_symlink", "_c4.hdr", true, 0, ""},
};

class InputKinds : public ::testing::TestWithParam<NotAFile> {};

TEST_P(InputKinds, FifoRefusedOrSkippedWithoutBlockingSymlinkFollowed) {
    const NotAFile& c = GetParam();
    e2e::ScratchDir root;
    hostile::contour_input(root.path(), "valle");
    const fs::path dir = root.path() / "demo";
    const fs::path at = dir / (std::string("valle") + c.suffix);
    std::string content;
    if (std::string(c.suffix) == "_c4.hdr") content = "NROWS 64\nNCOLS 64\nULXMAP 5\nULYMAP 635\nXDIM 10\nYDIM 10\n";
    if (std::string(c.suffix) == "_c4.prj") content = "PROJCS[\"x\"]";
    if (fs::exists(at)) content = e2e::read_file(at);
    fs::remove(at);
    if (c.symlink) {
        e2e::write_file(root.path() / "elsewhere", content);
        fs::create_symlink(root.path() / "elsewhere", at);
    } else {
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
    }
    Proc p(root.path());
    p.send("demo valle 0" + kAnswersTail);
    p.close_in();
    const int status = p.wait(30);
    ASSERT_NE(status, -2) << "the run blocked on " << at.filename();
    EXPECT_EQ(status, c.status) << p.err();
    EXPECT_NE(p.err().find(c.stderr_has), std::string::npos) << p.err();
    if (c.status == 1) {
        EXPECT_EQ(line_count(p.err()), 1) << p.err();
    }
    if (!p.err().empty()) {
        EXPECT_TRUE(talveron_lines_only(p.err())) << p.err();
    }
    EXPECT_TRUE(hostile::temporaries(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Hostile, InputKinds, ::testing::ValuesIn(kNotAFile),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two runs at once writing one output name

// The set named `name` is complete and from one run: every descriptor and
// header gives the same pixel size.  Returns that size.
std::string one_runs_set(const fs::path& dir, const std::string& name) {
    std::string pixel;
    for (const char* d : {"_m1.txt", "_m2.txt", "_m4.txt"}) {
        const std::string v = pixel_of(e2e::read_file(dir / (name + d)));
        if (pixel.empty()) pixel = v;
        EXPECT_EQ(v, pixel) << name << d;
    }
    for (const char* h : {"_m1.hdr", "_m2.hdr", "_m4.hdr"}) {
        EXPECT_EQ(header_value(e2e::read_file(dir / (name + h)), "XDIM"), pixel) << name << h;
    }
    EXPECT_TRUE(hostile::temporaries(dir).empty());
    return pixel;
}

TEST(Hostile, ASecondRunOnTheSameOutputWaitsForTheFirstAndCommitsAfterIt) {
    e2e::ScratchDir root;
    hostile::contour_input(root.path(), "a", 10);
    hostile::contour_input(root.path(), "b", 20);
    Proc first(root.path());
    first.send("demo a 1 out\n");
    ASSERT_TRUE(first.read_until(kPrompt));  // its outputs exist, under temporary names
    Proc second(root.path());
    second.send("demo b 1 out" + kAnswersTail);
    second.close_in();
    // The second run cannot commit while the first holds the set.
    for (int n = 0; n < 15 && second.running(); ++n) usleep(100000);
    EXPECT_TRUE(second.running()) << "the second run ended while the first one was writing: " << second.err();
    first.send(kAnswersTail);
    first.close_in();
    EXPECT_EQ(first.wait(60), 0) << first.err();
    EXPECT_EQ(second.wait(60), 0) << second.err();
    EXPECT_EQ(one_runs_set(root.path() / "demo", "out"), "20");
}

TEST(Hostile, TwoRunsStartedTogetherOnOneCoreLeaveOneRunsSet) {
    e2e::ScratchDir root;
    hostile::contour_input(root.path(), "a", 10);
    hostile::contour_input(root.path(), "b", 20);
    Options pinned;
    pinned.cpu = 0;
    for (int round = 0; round < 4; ++round) {
        Proc a(root.path(), pinned), b(root.path(), pinned);
        a.send("demo a 1 out" + kAnswersTail);
        b.send("demo b 1 out" + kAnswersTail);
        a.close_in();
        b.close_in();
        EXPECT_EQ(a.wait(60), 0) << a.err();
        EXPECT_EQ(b.wait(60), 0) << b.err();
        const std::string pixel = one_runs_set(root.path() / "demo", "out");
        EXPECT_TRUE(pixel == "10" || pixel == "20") << pixel;
    }
}

// ---------------------------------------------------------------------------
// Side files of an earlier run

TEST(Hostile, AProjectionFromAnEarlierInputIsNotLeftBesideNewOutputs) {
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "a", 10);
    hostile::contour_input(root.path(), "b", 20);
    e2e::write_file(dir / "a_c4.prj", "PROJCS[\"a\"]");
    ASSERT_EQ(e2e::run_program(root.path(), "demo a 1 out" + kAnswersTail).status, 0);
    ASSERT_TRUE(fs::exists(dir / "out_m4.prj"));
    const auto r = e2e::run_program(root.path(), "demo b 1 out" + kAnswersTail);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* s : {"_m1.prj", "_m2.prj", "_m4.prj", "_source.prj"}) {
        EXPECT_FALSE(fs::exists(dir / (std::string("out") + s))) << s;
    }
    EXPECT_EQ(one_runs_set(dir, "out"), "20");
}

// A file system with few inodes: wherever they run out, the folder holds the
// earlier set (refused run) or the new one, never a header of the other.
TEST(Hostile, WhereverInodesRunOutNoSideFileDescribesAnotherSet) {
    e2e::ScratchDir scratch;
    const fs::path root = scratch.path() / "images";
    fs::create_directories(root);
    bool tried = false;
    for (int inodes = 12; inodes <= 34; ++inodes) {
        const std::string options = "size=8m,nr_inodes=" + std::to_string(inodes);
        if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            if (!tried) GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
            break;
        }
        tried = true;
        std::vector<std::int32_t> small(32 * 32, 10000000);
        std::fill(small.begin(), small.begin() + 32, 100);
        e2e::write_file(root / "demo" / "b_c4.raw", e2e::raster_bytes(small));
        e2e::write_file(root / "demo" / "b_c4.txt", "32\n32\n4\n0\n0\n20\n");
        hostile::contour_input(root, "a", 10);
        const auto first = e2e::run_program(root, "demo a 1 out" + kAnswersTail);
        if (first.status == 0) {
            const auto r = e2e::run_program(root, "demo b 1 out" + kAnswersTail);
            const std::string rows = r.status == 0 ? "32" : "64";
            for (const auto& name : e2e::listing(root / "demo")) {
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hdr") == 0 && name.rfind("out", 0) == 0) {
                    EXPECT_EQ(header_value(e2e::read_file(root / "demo" / name), "NROWS"), rows)
                        << name << " with " << inodes << " inodes, run status " << r.status << ": " << r.err;
                }
            }
            EXPECT_TRUE(hostile::temporaries(root / "demo").empty()) << inodes << " inodes";
        }
        umount2(root.c_str(), MNT_DETACH);
    }
}

// ---------------------------------------------------------------------------
// Memory and threads that cannot be had

TEST(Hostile, UnderAnyAddressSpaceLimitTheRunEndsWithALineAndNoTemporaryFile) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    // Two lines of 400000 pixels, contours on a few columns.
    const int cols = 400000;
    std::vector<std::int32_t> raster(2 * static_cast<std::size_t>(cols), 10000000);
    for (int j = 0; j < cols; j += 50000) raster[j] = raster[cols + j] = 100 + 10 * (j / 50000);
    e2e::write_file(dir / "valle_c4.raw", e2e::raster_bytes(raster));
    e2e::write_file(dir / "valle_c4.txt", "2\n" + std::to_string(cols) + "\n4\n0\n0\n10\n");
    // The program needs some address space only to be loaded (the dialogue
    // does not load GDAL's libraries: under 16 MB): below it the loader, or a
    // library's start-up, ends it before its banner, which says nothing of
    // the run.
    int started = 0;
    for (rlim_t mb = 24; mb <= 440; mb += 8) {
        // Each limit finds the earlier set: how far a run gets need not grow
        // with the limit (the threads' allocation arenas take address space).
        for (const char* s : kSix) e2e::write_file(dir / (std::string("valle") + s), "earlier");
        Options o;
        o.limits = {{RLIMIT_AS, mb << 20}};
        o.env = {"OMP_NUM_THREADS=6"};
        Proc p(root.path(), o);
        p.send("demo valle 0 100 170 10 1\n");
        p.close_in();
        const int status = p.wait(120);
        if (p.out().empty() && hostile::temporaries(dir).empty()) continue;
        ++started;
        // GNU's OpenMP runtime exits with 1 when it cannot start its
        // threads, LLVM's aborts: both end with a line of ours.
        const bool runtime_abort = status == 128 + SIGABRT && p.err().find("OMP: Error") != std::string::npos;
        EXPECT_TRUE(status == 0 || status == 1 || runtime_abort) << mb << " MB: status " << status << ": " << p.err();
        EXPECT_TRUE(hostile::temporaries(dir).empty()) << mb << " MB: " << p.err();
        if (status != 0) {
            // Whatever a library said before, the last line is ours.
            std::string err = p.err();
            if (!err.empty() && err.back() == '\n') err.pop_back();
            const std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
            EXPECT_EQ(last.rfind("talveron: ", 0), 0u) << mb << " MB: " << p.err();
        }
        // A refusal leaves the earlier set; a runtime's abort may come after
        // the commit, but the set is one run's whole.
        const bool earlier = e2e::read_file(dir / "valle_m4.raw") == "earlier";
        if (status == 1) {
            EXPECT_TRUE(earlier) << mb << " MB";
        }
        for (const char* s : kSix) {
            EXPECT_EQ(e2e::read_file(dir / (std::string("valle") + s)) == "earlier", earlier) << mb << " MB " << s;
        }
    }
    EXPECT_GE(started, 10);
}

// Peak memory per pixel, whatever the shape of the grid.
struct Shape {
    const char* name;
    int lines, cols;
    bool border_only;  // contours only on the border (else on every 7th column)
};

const Shape kShapes[] = {
    {"two_long_lines", 2, 1000000, false},
    {"one_long_column", 1000000, 2, false},
    {"square_contours_on_the_border", 1000, 1000, true},
};

class PeakMemory : public ::testing::TestWithParam<Shape> {};

TEST_P(PeakMemory, StaysWithin24BytesAPixel) {
    if (hostile::sanitized_build()) GTEST_SKIP() << "the sanitizers' memory is not the program's";
    const Shape& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    const std::size_t pixels = static_cast<std::size_t>(c.lines) * c.cols;
    std::vector<std::int32_t> raster(pixels, 10000000);
    for (int i = 0; i < c.lines; ++i) {
        for (int j = 0; j < c.cols; ++j) {
            const bool border = i == 0 || j == 0 || i == c.lines - 1 || j == c.cols - 1;
            if (c.border_only ? border : j % 7 == 0 || i % 7 == 0) raster[static_cast<std::size_t>(i) * c.cols + j] = 100 + (border ? 0 : 10);
        }
    }
    e2e::write_file(dir / "valle_c4.raw", e2e::raster_bytes(raster));
    e2e::write_file(dir / "valle_c4.txt",
                    std::to_string(c.lines) + "\n" + std::to_string(c.cols) + "\n4\n0\n0\n10\n");
    // What the program takes beside its grids (code, libraries, the
    // threads' stacks) is measured on a grid just large enough for the
    // threads to start.
    std::vector<std::int32_t> small(200 * 200, 10000000);
    std::fill(small.begin(), small.begin() + 200, 100);
    e2e::write_file(dir / "small_c4.raw", e2e::raster_bytes(small));
    e2e::write_file(dir / "small_c4.txt", "200\n200\n4\n0\n0\n10\n");
    Options o;
    o.env = {"OMP_NUM_THREADS=8"};
    o.out = Stdout::file;
    double base = 0;
    {
        Proc p(root.path(), o);
        p.send("demo small 0 100 120 10 1\n");
        p.close_in();
        ASSERT_EQ(p.wait(300), 0) << p.err();
        base = static_cast<double>(p.max_rss_kib()) * 1024;
    }
    Proc p(root.path(), o);
    p.send("demo valle 0 100 120 10 1\n");
    p.close_in();
    ASSERT_EQ(p.wait(300), 0) << p.err();
    // 24 bytes a pixel and, since every grid has a pointer per line, 48 a
    // line, beyond that base (and 4 MiB for the allocator's rounding).
    const double bytes = static_cast<double>(p.max_rss_kib()) * 1024;
    const double allowed = base + 4.0 * 1024 * 1024 + 24.0 * static_cast<double>(pixels) + 48.0 * c.lines;
    EXPECT_LE(bytes, allowed) << "peak " << bytes / 1048576 << " MiB for " << c.lines << " x " << c.cols
                              << ", base " << base / 1048576 << " MiB: " << (bytes - base) / static_cast<double>(pixels)
                              << " B/px";
}

INSTANTIATE_TEST_SUITE_P(Hostile, PeakMemory, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// The memory check counts what the grids really take.
std::size_t g_allocated = 0;
void* summing_calloc(std::size_t n, std::size_t size) {
    g_allocated += n * size;
    return std::calloc(n, size);
}

class GridBytes : public ::testing::TestWithParam<Shape> {};

TEST_P(GridBytes, AreWhatTheAllocatorsAreAskedFor) {
    const Shape& c = GetParam();
    const int lines = std::max(1, c.lines / 10), cols = std::max(1, c.cols / 10);
    g_allocated = 0;
    nrutil_set_allocator(summing_calloc, nullptr);
    ::Run run;
    const bool made = make_grids(run, lines, cols);
    nrutil_set_allocator(nullptr, nullptr);
    ASSERT_TRUE(made);
    EXPECT_EQ(grid_bytes(lines, cols), g_allocated);
}

INSTANTIATE_TEST_SUITE_P(Hostile, GridBytes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Every block of the grids is given back once; large grids on several
// threads.
std::mutex g_blocks_mutex;
std::map<void*, int> g_blocks;  // block -> times freed
std::set<std::thread::id> g_freeing_threads;
void* listing_calloc(std::size_t n, std::size_t size) {
    void* p = std::calloc(n, size);
    const std::lock_guard<std::mutex> lock(g_blocks_mutex);
    g_blocks[p] = 0;
    return p;
}
void listing_free(void* p) {
    {
        const std::lock_guard<std::mutex> lock(g_blocks_mutex);
        ++g_blocks[p];
        g_freeing_threads.insert(std::this_thread::get_id());
    }
    std::free(p);
}

TEST(GridRelease, EveryBlockGivenBackOnce) {
    const struct {
        int lines, cols;
        bool several_threads;
    } cases[] = {{3, 7, false}, {40, 30, false}, {2048, 2048, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " x " + std::to_string(c.cols));
        g_blocks.clear();
        g_freeing_threads.clear();
        nrutil_set_allocator(listing_calloc, listing_free);
        {
            ::Run run;
            ASSERT_TRUE(make_grids(run, c.lines, c.cols));
            EXPECT_EQ(g_blocks.size(), 10u);  // five blocks of cells, five of row pointers
            release_grids(run);
            for (const void* g : {static_cast<const void*>(run.tab), static_cast<const void*>(run.itab),
                                  static_cast<const void*>(run.itab1), static_cast<const void*>(run.itab2),
                                  static_cast<const void*>(run.itab3)}) {
                EXPECT_EQ(g, nullptr);
            }
        }
        nrutil_set_allocator(nullptr, nullptr);
        for (const auto& [block, freed] : g_blocks) EXPECT_EQ(freed, 1) << block;
        EXPECT_EQ(g_freeing_threads.size() > 1, c.several_threads) << g_freeing_threads.size();
    }
}

// ---------------------------------------------------------------------------
// Signals and kills

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, EarlierResultKeptAndTemporaryFilesRemoved) {
    const int sig = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "valle");
    for (const char* s : kSix) e2e::write_file(dir / (std::string("valle") + s), "earlier");
    const auto before = e2e::listing(dir);
    Proc p(root.path());
    p.send("demo valle 0\n");
    ASSERT_TRUE(p.read_until(kPrompt));
    EXPECT_EQ(hostile::temporaries(dir).size(), 6u);
    p.signal(sig);
    EXPECT_EQ(p.wait(30), 128 + sig) << p.err();
    EXPECT_EQ(e2e::listing(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Hostile, EndingSignal,
                         ::testing::Values(SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
                                           SIGTRAP, SIGSYS, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN + 3, SIGRTMAX),
                         [](const auto& info) {
                             std::string n = sigabbrev_np(info.param) ? sigabbrev_np(info.param) : "";
                             return n.empty() ? "sig" + std::to_string(info.param) : n + "_" + std::to_string(info.param);
                         });

TEST(Hostile, TemporariesOfAKilledRunAreRemovedByTheNextRunOnTheSameOutputs) {
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "valle");
    {
        Proc p(root.path());
        p.send("demo valle 0\n");
        ASSERT_TRUE(p.read_until(kPrompt));
        p.signal(SIGKILL);
        EXPECT_EQ(p.wait(30), 128 + SIGKILL);
    }
    ASSERT_EQ(hostile::temporaries(dir).size(), 6u);
    // A run on another output name leaves them: they are not its own.
    ASSERT_EQ(e2e::run_program(root.path(), "demo valle 1 other" + kAnswersTail).status, 0);
    EXPECT_EQ(hostile::temporaries(dir).size(), 6u);
    const auto r = e2e::run_program(root.path(), "demo valle 0" + kAnswersTail);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hostile::temporaries(dir).empty());
    EXPECT_EQ(one_runs_set(dir, "valle"), "10");
}

// ---------------------------------------------------------------------------
// A rename that fails during the commit

TEST(Hostile, ARenameFailingInTheCommitPutsTheEarlierSetBack) {
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "a", 10);
    hostile::contour_input(root.path(), "b", 20);
    ASSERT_EQ(e2e::run_program(root.path(), "demo a 1 out" + kAnswersTail).status, 0);
    std::map<std::string, std::string> earlier;
    for (const auto& name : e2e::listing(dir)) {
        if (name.rfind("out", 0) == 0) earlier[name] = e2e::read_file(dir / name);
    }
    // The last descriptor gives way to a folder once the run has created
    // its outputs: its rename fails after the others.
    Proc p(root.path());
    p.send("demo b 1 out\n");
    ASSERT_TRUE(p.read_until(kPrompt));
    fs::remove(dir / "out_m4.txt");
    fs::create_directory(dir / "out_m4.txt");
    p.send(kAnswersTail);
    p.close_in();
    EXPECT_EQ(p.wait(60), 1);
    EXPECT_NE(p.err().find("out_m4.txt"), std::string::npos) << p.err();
    for (const auto& [name, content] : earlier) {
        if (name == "out_m4.txt") continue;
        EXPECT_EQ(e2e::read_file(dir / name), content) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "out_m4.txt"));
    for (const auto& name : e2e::listing(dir)) EXPECT_NE(name[0], '.') << name;
}

// ---------------------------------------------------------------------------
// Answers and descriptors that cannot be used

struct BadText {
    const char* name;
    std::string descriptor;  // valle_c4.txt
    std::string answers;
    int status;
    const char* stderr_has;
};

const std::string kLong(5000, 'x');

const BadText kBadTexts[] = {
    {"folder_word_beyond_a_file_name", "64 64 4 0 0 10", kLong + " valle 0" + kAnswersTail, 1, "longer than 4096"},
    {"input_word_beyond_a_file_name", "64 64 4 0 0 10", "demo " + kLong + " 0" + kAnswersTail, 1, "longer than 4096"},
    {"output_word_beyond_a_file_name", "64 64 4 0 0 10", "demo valle 1 " + kLong + kAnswersTail, 1,
     "longer than 4096"},
    {"two_bytes_per_pixel", "64 64 2 0 0 10", "demo valle 0" + kAnswersTail, 1, "bytes per pixel 2"},
    {"eight_bytes_per_pixel", "64 64 8 0 0 10", "demo valle 0" + kAnswersTail, 1, "bytes per pixel 8"},
    {"negative_bytes_per_pixel", "64 64 -4 0 0 10", "demo valle 0" + kAnswersTail, 1, "bytes per pixel -4"},
    {"pixel_size_with_a_fraction", "64 64 4 0 0 20.5", "demo valle 0" + kAnswersTail, 0, "read as 20"},
    {"pixel_size_with_an_exponent", "64 64 4 0 0 2e1", "demo valle 0" + kAnswersTail, 0, "read as 2"},
    {"whole_pixel_size_then_text", "64 64 4 0 0 20\nnotes", "demo valle 0" + kAnswersTail, 0, ""},
};

class BadTexts : public ::testing::TestWithParam<BadText> {};

TEST_P(BadTexts, RefusedOrWarnedOnOneLine) {
    const BadText& c = GetParam();
    e2e::ScratchDir root;
    hostile::contour_input(root.path(), "valle");
    e2e::write_file(root.path() / "demo" / "valle_c4.txt", c.descriptor);
    const auto r = e2e::run_program(root.path(), c.answers);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.stderr_has == '\0') {
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    } else {
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        EXPECT_TRUE(talveron_lines_only(r.err)) << r.err;
    }
    if (c.status == 1) {
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_LT(r.err.size(), 2000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, BadTexts, ::testing::ValuesIn(kBadTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// stdout that cannot be written, and a file-size limit

struct Output {
    const char* name;
    Stdout out;
    rlim_t file_size;  // RLIMIT_FSIZE, or RLIM_INFINITY
    const char* stderr_has;
    bool files_replaced;
};

const Output kOutputs[] = {
    {"stdout_dev_full", Stdout::dev_full, RLIM_INFINITY, "standard output", true},
    {"stdout_closed", Stdout::closed, RLIM_INFINITY, "standard output", true},
    // stderr is a file here too: nothing can be said, only the status.
    {"stdout_file_and_no_file_size", Stdout::file, 0, "", false},
    {"outputs_beyond_the_file_size_limit", Stdout::pipe, 3000, "File too large", false},
};

class Outputs : public ::testing::TestWithParam<Output> {};

TEST_P(Outputs, ReportedOnStderrWithStatus1) {
    const Output& c = GetParam();
#if defined(__clang__)
    if (c.file_size == 0) {
        GTEST_SKIP() << "LLVM's OpenMP runtime registers itself in a shared-memory file when it is loaded and dies "
                        "of SIGBUS under a zero file-size limit, before the program starts";
    }
#endif
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "valle");
    for (const char* s : kSix) e2e::write_file(dir / (std::string("valle") + s), "earlier");
    Options o;
    o.out = c.out;
    if (c.file_size != RLIM_INFINITY) o.limits = {{RLIMIT_FSIZE, c.file_size}};
    Proc p(root.path(), o);
    p.send("demo valle 0" + kAnswersTail);
    p.close_in();
    EXPECT_EQ(p.wait(60), 1) << p.err();
    if (*c.stderr_has != '\0') {
        EXPECT_NE(p.err().find(c.stderr_has), std::string::npos) << p.err();
        EXPECT_TRUE(talveron_lines_only(p.err())) << p.err();
    }
    EXPECT_EQ(e2e::read_file(dir / "valle_m4.raw") != "earlier", c.files_replaced);
    EXPECT_TRUE(hostile::temporaries(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Hostile, Outputs, ::testing::ValuesIn(kOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Earlier outputs with special mode bits

struct Mode {
    const char* name;
    unsigned earlier, replacement;
};

const Mode kModes[] = {
    {"setuid_setgid", 06755, 0755},
    {"setuid", 04644, 0644},
    {"sticky", 01666, 0666},
    {"plain", 0640, 0640},
};

class Modes : public ::testing::TestWithParam<Mode> {};

TEST_P(Modes, ReplacementKeepsThePermissionsButNoSpecialBit) {
    const Mode& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "valle");
    for (const char* s : kSix) {
        e2e::write_file(dir / (std::string("valle") + s), "earlier");
        ASSERT_EQ(chmod((dir / (std::string("valle") + s)).c_str(), c.earlier), 0);
    }
    const auto r = e2e::run_program(root.path(), "demo valle 0" + kAnswersTail);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* s : kSix) {
        struct stat st {};
        ASSERT_EQ(stat((dir / (std::string("valle") + s)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.replacement) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Modes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A georeference that overflows

struct Georef {
    const char* name;
    const char* header;  // valle_c4.hdr
    bool used;
};

const Georef kGeorefs[] = {
    {"cell_size_overflows_the_corner", "CELLSIZE 1e308\n", false},
    {"corner_plus_cell_overflows", "XLLCORNER 1.7e308\nYLLCORNER 0\nCELLSIZE 1e307\n", false},
    {"large_but_finite", "ULXMAP 1e300\nULYMAP 1e300\nXDIM 1e290\nYDIM 1e290\n", true},
};

class Georefs : public ::testing::TestWithParam<Georef> {};

TEST_P(Georefs, NonFiniteGeoreferenceIgnoredWithAWarning) {
    const Georef& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    hostile::contour_input(root.path(), "valle");
    e2e::write_file(dir / "valle_c4.hdr", c.header);
    const auto r = e2e::run_program(root.path(), "demo valle 0" + kAnswersTail);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = e2e::read_file(dir / "valle_m4.hdr");
    EXPECT_EQ(h.find("inf"), std::string::npos) << h;
    EXPECT_EQ(h.find("nan"), std::string::npos) << h;
    EXPECT_EQ(r.err.find("valle_c4.hdr is malformed") == std::string::npos, c.used) << r.err;
    if (!c.used) {
        EXPECT_EQ(header_value(h, "XDIM"), "10") << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Georefs, ::testing::ValuesIn(kGeorefs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Parallel loops only where the work pays for them: the relief preview of a
// grid of very short lines is compressed in a few large strips (all of them
// in one parallel loop), not in a thousand strips of a thousand pixels.

struct ReliefBlocks {
    const char* name;
    int lines, cols;
    int most_blocks;
};

const ReliefBlocks kReliefBlocks[] = {
    {"one_column_of_a_million", 1000000, 1, 2},      // 2 MB of raw lines
    {"two_columns_of_three_million", 3000000, 2, 9},  // 9 MB
    {"square_4000", 4000, 4000, 16},                  // 16 MB
    {"one_long_line", 1, 3000000, 1},
    {"small", 10, 10, 1},
};

class ReliefLoops : public ::testing::TestWithParam<ReliefBlocks> {};

TEST_P(ReliefLoops, FewBlocksOfManyPixels) {
    const ReliefBlocks& c = GetParam();
    const int block = png_strip_lines(c.cols, c.lines);
    ASSERT_GE(block, 1);
    const int blocks = (c.lines + block - 1) / block;
    EXPECT_LE(blocks, c.most_blocks);
    // Every strip but the last holds at least a mebibyte of raw lines (a
    // filter byte and the pixels).
    if (blocks > 1) {
        EXPECT_GE(static_cast<std::int64_t>(block) * (c.cols + 1), 1 << 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, ReliefLoops, ::testing::ValuesIn(kReliefBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
