#include "tiled_command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "array_run.h"
#include "burn_chunks.h"
#include "command_line_files.h"
#include "dem_formats.h"
#include "footprint.h"
#include "driver.h"
#include "gis_files.h"
#include "input_checks.h"
#include "levels.h"
#include "map_mask.h"
#include "memory_budget.h"
#include "messages.h"
#include "output_set.h"
#include "progress_line.h"
#include "raster_input.h"
#include "run.h"
#include "sourcemap.h"
#include "tile_tasks.h"
#include "tiled_run.h"

#ifndef TALVERON_PYTHON_DIR
#define TALVERON_PYTHON_DIR ""
#endif
#ifndef TALVERON_PYTHON_INTERPRETER
#define TALVERON_PYTHON_INTERPRETER "python3"
#endif

namespace {

// ---------------------------------------------------------------------------
// The scratch folder, and its removal whatever ends the run
//
// The folder is removed by the run when it ends, and by a small watcher
// process when the run dies without ending (a signal, SIGKILL included):
// the watcher waits on a pipe whose only writer is the run, and removes the
// folder once the pipe closes.  The watcher runs only system calls (it was
// forked from a process with threads), and ignores the signals a terminal
// sends to the whole group, so that Ctrl-C ends the run and not the watcher.

// Removes the tree `name` in the folder `dir_fd`, with system calls only.
void remove_tree_at(int dir_fd, const char* name, int depth) {
    if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
    if (depth > 16) return;
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    std::uint64_t ino;
                    std::int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* e = reinterpret_cast<const Entry*>(buf + at);
                at += e->reclen;
                if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
                remove_tree_at(fd, e->name, depth + 1);
            }
        }
        close(fd);
    }
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

class ScratchFolder {
public:
    // A private folder in `parent`, named after `tag`.
    ScratchFolder(const std::string& parent, const std::string& tag) {
        std::string tmpl = (std::filesystem::path(parent) / ("." + tag + ".tiles-XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw Refusal("cannot create the scratch folder of the tiled run in " + parent + ": " + error_text());
        }
        path_ = tmpl;
        name_ = std::filesystem::path(path_).filename().string();
        parent_fd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int fds[2];
        if (parent_fd_ < 0 || pipe2(fds, O_CLOEXEC) != 0) {
            remove();
            throw Refusal("cannot watch the scratch folder " + path_ + ": " + error_text());
        }
        const pid_t pid = fork();
        if (pid == 0) watch(fds[0], parent_fd_, name_.c_str());  // never returns
        ::close(fds[0]);
        if (pid < 0) {
            ::close(fds[1]);
            remove();
            throw Refusal("cannot watch the scratch folder " + path_ + ": " + error_text());
        }
        watcher_ = pid;
        pipe_ = fds[1];
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        remove();
        if (pipe_ >= 0) ::close(pipe_);
        if (watcher_ > 0) {
            int status = 0;
            while (waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (parent_fd_ >= 0) ::close(parent_fd_);
    }
    const std::string& path() const { return path_; }

private:
    void remove() {
        if (parent_fd_ >= 0) remove_tree_at(parent_fd_, name_.c_str(), 0);
        else {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    [[noreturn]] static void watch(int pipe_fd, int parent_fd, const char* name) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGUSR1, SIGUSR2, SIGALRM}) {
            sigaction(sig, &ignore, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nothing of the run's held open here but the pipe and the folder
        // (an output's lock would otherwise outlive the run).
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != pipe_fd && fd != parent_fd) ::close(fd);
        }
        char c;
        for (;;) {
            const ssize_t n = ::read(pipe_fd, &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;  // the run's end of the pipe closed
        }
        remove_tree_at(parent_fd, name, 0);
        _exit(0);
    }

    std::string path_, name_;
    int parent_fd_ = -1;
    int pipe_ = -1;
    pid_t watcher_ = -1;
};

// ---------------------------------------------------------------------------
// Strips in and out

// The lines of one kind of strip, for a writer: the strip that holds the
// line asked read whole when the line leaves the strip held.
template <typename T>
class StripLines {
public:
    StripLines(const StripStore& store, std::string kind) : store_(store), kind_(std::move(kind)) {}
    const T* line(int i) {
        const StripPlan& p = store_.plan();
        const int s = p.strip_of(i);
        if (s != strip_) {
            values_ = store_.read_strip<T>(kind_, s);
            strip_ = s;
        }
        return values_.data() + static_cast<std::size_t>(i - p.first(s)) * static_cast<std::size_t>(p.nb_col);
    }

private:
    const StripStore& store_;
    std::string kind_;
    int strip_ = -1;
    std::vector<T> values_;
};

// Line i of a kind of strip with the cells off the map (-mask) set to
// `off`, when the run has a mask ("mask" strips, 1 on the map).
template <typename T>
class MaskedLines {
public:
    MaskedLines(const StripStore& store, const std::string& kind, bool masked, T off)
        : values_(store, kind), mask_(store, "mask"), masked_(masked), off_(off),
          line_(static_cast<std::size_t>(store.plan().nb_col)) {}
    const T* line(int i) {
        const T* v = values_.line(i);
        if (!masked_) return v;
        const std::uint8_t* on = mask_.line(i);
        for (std::size_t j = 0; j < line_.size(); ++j) line_[j] = on[j] != 0 ? v[j] : off_;
        return line_.data();
    }

private:
    StripLines<T> values_;
    StripLines<std::uint8_t> mask_;
    bool masked_;
    T off_;
    std::vector<T> line_;
};

// The cells on the map as they come, cut into "mask" strips: the mask's
// flags, and with --hull those in the contours' hull (both: on the map and
// in the hull).
class MaskStrips {
public:
    MaskStrips(const StripStore& store, const ContourHull* hull) : store_(store), plan_(store.plan()), hull_(hull) {
        buffer_.resize(plan_.cells(0));
        in_hull_.resize(static_cast<std::size_t>(plan_.nb_col));
    }
    void take(int first, int count, const unsigned char* flags) {
        const auto cols = static_cast<std::size_t>(plan_.nb_col);
        for (int n = 0; n < count; ++n) {
            const int i = first + n;
            const int s = plan_.strip_of(i);
            std::uint8_t* line = buffer_.data() + static_cast<std::size_t>(i - plan_.first(s)) * cols;
            std::copy(flags + static_cast<std::size_t>(n) * cols, flags + static_cast<std::size_t>(n + 1) * cols, line);
            if (hull_ != nullptr) {
                hull_->line(i, in_hull_.data());
                for (std::size_t j = 0; j < cols; ++j) line[j] = line[j] != 0 && in_hull_[j] != 0;
            }
            if (i == plan_.first(s) + plan_.lines(s) - 1) store_.write_strip("mask", s, buffer_.data());
        }
    }
    // --hull alone: every cell of the mask on the map.
    void hull_only() {
        const std::vector<unsigned char> all(static_cast<std::size_t>(plan_.nb_col), 1);
        for (int i = 0; i < plan_.nb_lig; ++i) take(i, 1, all.data());
    }

private:
    const StripStore& store_;
    StripPlan plan_;
    const ContourHull* hull_;
    std::vector<std::uint8_t> buffer_;
    std::vector<unsigned char> in_hull_;
};

// What a tiled run says of a -mask it cannot read by windows.
std::string mask_not_by_windows(const CommandLineOptions& o) {
    return "-mask " + o.mask + " (a raster on another grid than the input's)";
}

// Whether the mask can be read by windows on this grid; a mask that cannot
// be opened is left to the run, which says so as the one-piece run does.
bool mask_by_windows(const CommandLineOptions& o, const GridPlacement& placement, long long lines, long long columns) {
    try {
        return stream_map_mask(o.mask, placement, static_cast<int>(lines), static_cast<int>(columns), {});
    } catch (const Refusal&) {
        return true;
    }
}

// The input's lines as they come, cut into "input" strips; the levels
// present and the counts of the DEM-like check found on the way.
class InputStrips {
public:
    explicit InputStrips(const StripStore& store) : store_(store), plan_(store.plan()) {
        buffer_.resize(plan_.cells(0));
        for (auto& l : window_) l.resize(static_cast<std::size_t>(plan_.nb_col));
    }
    void take(int first, int count, const std::int32_t* values) {
        const auto cols = static_cast<std::size_t>(plan_.nb_col);
        for (int n = 0; n < count; ++n) {
            const int i = first + n;
            if (i != next_) throw Refusal("the input's lines came out of order");
            const std::int32_t* row = values + static_cast<std::size_t>(n) * cols;
            const int s = plan_.strip_of(i);
            std::copy(row, row + cols, buffer_.data() + static_cast<std::size_t>(i - plan_.first(s)) * cols);
            count_line(row);
            if (hull_ != nullptr) hull_->add(i, row);
            ++next_;
            if (i == plan_.first(s) + plan_.lines(s) - 1) {
                std::vector<const int*> rows(static_cast<std::size_t>(plan_.lines(s)));
                for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = buffer_.data() + k * cols;
                add_levels(levels_, contour_levels(rows.data(), plan_.lines(s), plan_.nb_col));
                store_.write_strip("input", s, buffer_.data());
            }
        }
    }
    bool complete() const { return next_ == plan_.nb_lig; }
    // --hull: the contours' hull gathered from the lines as they come.
    void gather_hull(ContourHull* hull) { hull_ = hull; }
    const ContourLevels& levels() const { return levels_; }
    std::string dem_like() const {
        return dem_like_verdict(static_cast<std::int64_t>(plan_.nb_lig) * plan_.nb_col, filled_, solid_);
    }

private:
    // The DEM-like check's counts: every non-empty pixel, and those of line
    // i - 1 whose four side neighbours are non-empty once line i is here.
    void count_line(const std::int32_t* row) {
        const int cols = plan_.nb_col;
        for (int j = 0; j < cols; ++j) filled_ += row[j] != empty_value;
        std::copy(row, row + cols, window_[next_ % 3].begin());
        if (next_ >= 2) {
            const auto& up = window_[(next_ - 2) % 3];
            const auto& mid = window_[(next_ - 1) % 3];
            const auto& down = window_[next_ % 3];
            for (int j = 1; j < cols - 1; ++j) {
                solid_ += mid[j] != empty_value && mid[j - 1] != empty_value && mid[j + 1] != empty_value &&
                          up[j] != empty_value && down[j] != empty_value;
            }
        }
    }

    const StripStore& store_;
    StripPlan plan_;
    std::vector<std::int32_t> buffer_;
    std::vector<std::int32_t> window_[3];
    int next_ = 0;
    ContourLevels levels_;
    std::int64_t filled_ = 0, solid_ = 0;
    ContourHull* hull_ = nullptr;
};

// ---------------------------------------------------------------------------
// The stages on a Dask cluster, through the Python package's driver

// Where the package is: the build tree's (beside this build), else the
// interpreter's own.
std::string python_path() {
    std::string path;
    const std::string built = TALVERON_PYTHON_DIR;
    struct stat st {};
    if (!built.empty() && ::stat((built + "/talveron/__init__.py").c_str(), &st) == 0) path = built;
    if (const char* old = std::getenv("PYTHONPATH"); old != nullptr && *old != '\0') {
        if (!path.empty()) path += ':';
        path += old;
    }
    return path;
}

// Runs `python3 -m talveron.dask_tiles` over the folder.  Its messages come
// through: its last "talveron: " line, when it fails, is the run's refusal.
void run_on_dask(const std::string& scheduler, const std::string& folder, bool progress) {
    const char* python = std::getenv("TALVERON_PYTHON");
    // TALVERON_PYTHON, else the interpreter the build's module is for, else
    // python3 on the PATH.
    std::string interpreter = python != nullptr && *python != '\0' ? python : TALVERON_PYTHON_INTERPRETER;
    if (python == nullptr || *python == '\0') {
        struct stat st {};
        if (interpreter.find('/') != std::string::npos && ::stat(interpreter.c_str(), &st) != 0) interpreter = "python3";
    }
    std::vector<std::string> args = {interpreter, "-m", "talveron.dask_tiles", "--scheduler", scheduler, "--scratch",
                                     folder};
    if (progress) args.emplace_back("--progress");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string pythonpath = python_path();
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw Refusal("cannot start " + interpreter + ": " + error_text());
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The driver ends with the run, whatever ends the run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // stdout is the dialogue's: whatever the driver prints goes to stderr.
        dup2(err[1], 2);
        dup2(err[1], 1);
        if (!pythonpath.empty()) setenv("PYTHONPATH", pythonpath.c_str(), 1);
        execvp(argv[0], argv.data());
        const std::string line = "talveron: cannot start " + interpreter + " for --dask: " + std::strerror(errno) + "\n";
        (void)!::write(2, line.data(), line.size());
        _exit(127);
    }
    ::close(err[1]);
    if (pid < 0) {
        ::close(err[0]);
        throw Refusal("cannot start " + interpreter + ": " + error_text());
    }
    // Its stderr passed on as it comes, its "talveron: " lines held back
    // until it is known whether the last one is the failure.
    std::string pending, held;
    std::vector<std::string> lines;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("talveron: ", 0) == 0) {
                if (!held.empty()) std::fprintf(stderr, "%s\n", held.c_str());
                held = line;
            } else {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
        // Progress comes without a newline.
        if (!pending.empty() && pending.rfind("talveron: ", 0) != 0 && std::string("talveron: ").rfind(pending, 0) != 0) {
            std::fputs(pending.c_str(), stderr);
            pending.clear();
        }
        std::fflush(stderr);
    }
    ::close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!pending.empty()) {
        if (pending.rfind("talveron: ", 0) == 0) {
            if (!held.empty()) std::fprintf(stderr, "%s\n", held.c_str());
            held = pending;
        } else {
            std::fputs(pending.c_str(), stderr);
        }
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) {
        if (!held.empty()) std::fprintf(stderr, "%s\n", held.c_str());
        return;
    }
    if (!held.empty()) throw Refusal(held.substr(std::strlen("talveron: ")));
    throw Refusal("the stages on the Dask cluster " + scheduler + " failed (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  ")");
}

// ---------------------------------------------------------------------------

// What a tiled run does not do this round, or "".
std::string unsupported(const CommandLineOptions& o) {
    // --burn-only leaves the refined steps out, as in one piece.
    if ((o.refined || o.smooth_contours) && !o.burn_only) return "--refined";
    return "";
}

// TALVERON_TILE_LINES, when set: the strips' height; 0 when not set.
int forced_tile_lines() {
    const char* v = std::getenv(tile_lines_variable);
    if (v == nullptr || *v == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || errno != 0 || n < 1 || n > INT_MAX) {
        throw Refusal(std::string(tile_lines_variable) + "=" + v + " is not a whole number of lines, 1 or more");
    }
    return static_cast<int>(n);
}

// What a tiled run holds besides its tasks' strips: the program and GDAL,
// the merges' records, the writer's rows.
constexpr unsigned long long fixed_bytes = 96ULL << 20;
// What a driver that only copies a raster (COG and its overviews) holds
// besides while it writes, once the strips are done.
constexpr unsigned long long copying_driver_bytes = 384ULL << 20;

// GDAL's block cache in a tiled run: two rows of 256-line tiles of the
// widest type written, within an eighth of the budget when that is more.
unsigned long long gdal_cache_bytes(long long columns, unsigned long long budget) {
    const unsigned long long rows = 2ULL * 256 * 8 * static_cast<unsigned long long>(std::max(1LL, columns));
    return std::max({32ULL << 20, rows, std::min(budget / 8, 512ULL << 20)});
}

bool configured(const CommandLineOptions& o, const char* key) {
    for (const auto& kv : o.config) {
        if (kv.first == key) return true;
    }
    return std::getenv(key) != nullptr;
}

}  // namespace

TilingChoice choose_tiling(const CommandLineOptions& o, bool dialogue_raw, const std::string& driver) {
    TilingChoice c;
    const int forced = forced_tile_lines();
    const bool asked = !o.dask.empty() || forced > 0 || o.max_memory.has_value();
    const std::string asked_by = !o.dask.empty() ? "--dask" : o.max_memory ? "--max-memory" : tile_lines_variable;
    // The grid's size from the input's header alone.
    bool vector = false;
    GridPlacement placement;  // as the header gives it, for the mask
    if (dialogue_raw) {
        Run probe;
        InputRaster raw;
        raw.input_path = o.input;
        raw.descriptor_path = o.input.substr(0, o.input.size() - 4) + ".txt";
        try {
            if (!read_input_descriptor(raw, probe)) return c;  // the one-piece run says what is wrong
        } catch (const Refusal&) {
            return c;
        }
        c.lines = probe.nb_lig;
        c.columns = probe.nb_col;
    } else {
        std::string why;
        const SourceKind kind = source_kind(o.input, why);
        vector = kind == SourceKind::vector || (kind == SourceKind::both && has_vector_options(o));
        if (kind == SourceKind::unreadable) return c;  // refused by the one-piece run
        if (!vector) {
            RasterReadOptions r = raster_read_options(o, 1);
            try {
                stream_contour_raster(o.input, r, [&c, &placement](const ContourGrid& g) {
                    c.lines = g.lines;
                    c.columns = g.columns;
                    placement = g.placement;
                    return false;
                }, [](int, int, const std::int32_t*) {});
            } catch (const Refusal&) {
                return c;  // the one-piece run says what is wrong
            }
        }
    }
    if (vector) {
        // Tiled only when asked, the grid's size from the lines' extent (as
        // the burn sets it, the lines checked but not burnt).
        if (!asked || (o.attribute.empty() && !o.altitude_from_z) || (!o.cell_size && !o.grid_size)) return c;
        struct SizeKnown {};
        VectorBurnOptions v = vector_burn_options(o);
        v.check_size = [&c](long long lines, long long columns) {
            c.lines = lines;
            c.columns = columns;
            throw SizeKnown{};
        };
        try {
            burn_vector_contours(o.input, v, [](const std::string&) {});
            return c;
        } catch (const SizeKnown&) {
        } catch (const Refusal&) {
            return c;  // the one-piece run says what is wrong
        }
        c.vector = true;
    }
    RunShape shape;
    shape.read_by_gdal = !dialogue_raw;
    shape.vector_burn = vector;
    shape.geotiff = o.format == OutputFormat::geotiff && !o.burn_only;
    shape.refined = o.refined && !o.burn_only;
    c.one_piece_bytes = run_peak_bytes(c.lines, c.columns, shape);
    const unsigned long long usable = usable_memory();
    const bool over_budget = o.max_memory && c.one_piece_bytes > *o.max_memory;
    const bool over_machine = c.one_piece_bytes > usable;
    c.tiled = !o.dask.empty() || forced > 0 || over_budget || over_machine;
    c.automatic = c.tiled && !asked;
    if (!c.tiled) return c;
    c.dem_copied = o.format == OutputFormat::geotiff && !writes_by_windows(driver);
    c.dem_driver = driver;
    std::string what = unsupported(o);
    if (what.empty() && !o.mask.empty() && !mask_by_windows(o, placement, c.lines, c.columns)) {
        what = mask_not_by_windows(o);
    }
    if (!what.empty()) {
        if (c.automatic) {
            c.tiled = false;  // the one-piece run refuses the grid, as ever
            return c;
        }
        throw Refusal(what + " is not done by a tiled run (" +
                      (over_budget && o.dask.empty() && forced == 0
                           ? "the grid of " + o.input + " needs " + bytes_text(c.one_piece_bytes) +
                                 " in one piece, more than --max-memory"
                           : "asked by " + asked_by) +
                      "): leave it out, or run in one piece");
    }
    return c;
}

namespace {

// The plan of the strips: their height from the budget (what the run holds
// besides its strips taken off first), or forced; refused on one line when
// the budget cannot hold what a tiled run of the grid holds.
TilePlan plan_of_the_run(const CommandLineOptions& o, const TilingChoice& choice, unsigned long long budget,
                         unsigned long long cache, int threads) {
    const std::string budget_text = o.max_memory ? "--max-memory " + bytes_text(budget)
                                                 : "the memory of the tiled run, " + bytes_text(budget) +
                                                       " (half of what this run may use; --max-memory sets it),";
    TilePlan plan;
    const unsigned long long held = fixed_bytes + cache;
    if (choice.dem_copied && budget < held + copying_driver_bytes) {
        throw Refusal(budget_text + " is less than the " + bytes_text(held + copying_driver_bytes) +
                      " a tiled run of " + std::to_string(choice.columns) + " columns holds while GDAL's " +
                      choice.dem_driver + " driver copies the DEM: give more, or -of GTiff");
    }
    // Vector contours are burnt in windows of the burns' chunks (each held
    // twice, by the window and by GDAL's rasterizer) before the stages.
    const unsigned long long burn_window_bytes = 2 * burn_chunk_bytes_of(choice.lines, choice.columns);
    if (choice.vector && budget < held + burn_window_bytes) {
        throw Refusal(budget_text + " is less than the " + bytes_text(held + burn_window_bytes) +
                      " a tiled run of " + std::to_string(choice.columns) + " columns holds while it burns " + o.input +
                      ": give more");
    }
    if (const int forced = forced_tile_lines(); forced > 0) {
        plan = plan_tiles_of_height(choice.lines, forced, threads);
    } else {
        if (budget <= held) {
            throw Refusal(budget_text + " is less than the " + bytes_text(held) +
                          " a tiled run of " + std::to_string(choice.columns) + " columns holds besides its strips");
        }
        try {
            plan = plan_tiles(choice.lines, choice.columns, budget - held, threads);
        } catch (const Refusal& r) {
            throw Refusal(budget_text + ": " + r.what());
        }
    }

    if (std::getenv("TALVERON_TIMINGS") != nullptr) {
        std::fprintf(stderr, "talveron: tiled run: %d strips of %d lines, %d tasks at once of %d threads, %llu bytes a task\n",
                     static_cast<int>((choice.lines + plan.strip_lines - 1) / plan.strip_lines), plan.strip_lines,
                     plan.parallel_tasks, plan.task_threads, plan.task_bytes);
    }

    return plan;
}

// Where the private scratch folder is made: in --scratch DIR, or beside
// OUTPUT.
std::string scratch_parent(const CommandLineOptions& o) {
    const std::filesystem::path out(o.output);
    std::string parent =
        !o.scratch.empty() ? o.scratch : (out.parent_path().empty() ? std::string(".") : out.parent_path().string());
    if (o.burn_only && o.scratch.empty()) {
        // --burn-only makes OUTPUT's folder once the contours are known:
        // until then the strips go to the nearest folder above it.
        std::error_code ec;
        std::filesystem::path p = parent;
        while (!std::filesystem::is_directory(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
        parent = std::filesystem::is_directory(p, ec) ? p.string() : std::string(".");
    }
    return parent;
}

// The input, by windows, into the "input" strips: the dialogue's raw
// raster, vector contours burnt by windows, or a raster GDAL reads; the run
// sized and placed as the one-piece run places it.
void read_input_strips(const CommandLineOptions& o, const TilingChoice& choice, bool dialogue_raw,
                       const TiledRunParts& parts, int threads, const TileJob& job, InputStrips& strips, Run& run,
                       GridPlacement& placement, double& cell) {
    if (dialogue_raw) {
        InputRaster raw;
        parts.open_raw(run, raw, placement, cell);
        parts.place(nullptr, run, placement, cell);
        const StripPlan& p = job.store.plan();
        std::vector<std::int32_t> lines(p.cells(0));
        for (int s = 0; s < p.strips(); ++s) {
            read_raster_lines(raw, p.nb_col, p.nb_lig, p.first(s), p.lines(s), lines.data());
            strips.take(p.first(s), p.lines(s), lines.data());
        }
    } else if (choice.vector) {
        VectorBurnOptions v = vector_burn_options(o);
        v.check_size = [&](long long lines, long long columns) {
            if (lines != choice.lines || columns != choice.columns) throw Refusal(o.input + " changed during the run");
        };
        v.take_lines = [&strips](int first, int count, const std::int32_t* values) { strips.take(first, count, values); };
        ContourGrid header = burn_vector_contours(o.input, v, [](const std::string& m) { warn(m); });
        if (!strips.complete()) throw Refusal(o.input + " ended before its last line");
        run.nb_lig = header.lines;
        run.nb_col = header.columns;
        parts.place(&header, run, placement, cell);
    } else {
        RasterReadOptions r = raster_read_options(o, threads);
        ContourGrid header;
        stream_contour_raster(
            o.input, r,
            [&](const ContourGrid& g) {
                if (g.lines != choice.lines || g.columns != choice.columns) {
                    throw Refusal(o.input + " changed during the run");
                }
                header = g;
                return true;
            },
            [&](int first, int count, const std::int32_t* values) { strips.take(first, count, values); });
        if (!strips.complete()) throw Refusal(o.input + " ended before its last line");
        if (const std::string dem_like = strips.dem_like(); !dem_like.empty()) {
            warn(o.input + " looks like a DEM, not contour lines: " + dem_like +
                 "; the DEM will be a copy of it: draw its contours first (gdal_contour -a elev -i INTERVAL " +
                 o.input + " contours.gpkg), or give --background V if V marks the pixels without contour");
        }
        run.nb_lig = header.lines;
        run.nb_col = header.columns;
        parts.place(&header, run, placement, cell);
    }

}

// -mask (its flags by windows) and --hull: the cells on the map, into
// "mask" strips.
void write_mask_strips(const CommandLineOptions& o, const TileJob& job, ContourHull& hull,
                       const GridPlacement& placement, const Run& run) {
    if (o.hull) hull.finish();
    {
        MaskStrips mask(job.store, o.hull ? &hull : nullptr);
        if (o.mask.empty()) {
            mask.hull_only();
        } else if (!stream_map_mask(o.mask, placement, run.nb_lig, run.nb_col,
                                    [&mask](int first, int count, const unsigned char* flags) {
                                        mask.take(first, count, flags);
                                    })) {
            throw Refusal(mask_not_by_windows(o) + " is not done by a tiled run: leave it out, or run in one piece");
        }
    }

}

// The outputs, by windows from the strips, off the map empty.
void write_tiled_outputs(const CommandLineOptions& o, const TiledRunParts& parts, const TileJob& job,
                         const TiledOutputs& files, Run& run, OutputSet& outputs, const GridPlacement& placement,
                         double cell, bool masked, int threads) {
    ProgressLine& progress = *parts.progress;
    if (files.source_map != nullptr) {
        MaskedLines<std::uint8_t> codes(job.store, "done_codes", masked, 0);
        write_through_gdal(outputs, *files.source_map, [&](const std::string& temp) {
            write_codes_geotiff_lines(temp, [&codes](int i) { return codes.line(i); }, run.nb_lig, run.nb_col,
                                      placement, threads);
        });
    }
    const std::string final_grid = final_kind(job);
    MaskedLines<std::int32_t> final_lines(job.store, final_grid, masked, empty_value);
    if (o.format == OutputFormat::raw) {
        parts.write_raw(run, outputs, [&final_lines](int i) { return final_lines.line(i); }, placement);
    } else {
        parts.write_dem(outputs, *files.dem, [&final_lines](int i) { return final_lines.line(i); }, run.nb_lig,
                        run.nb_col, placement, progress.rest());
    }
    if (files.relief != nullptr) {
        // Each line with the lines beside it, read on any thread.
        const StripStore& store = job.store;
        const auto cols = static_cast<std::size_t>(run.nb_col);
        write_relief_png_by_lines(*files.relief, run.nb_lig, run.nb_col, cell, threads > 1,
                                  [&store, &final_grid, masked, cols](int first, int count, int* values) {
                                      store.read_lines<int>(final_grid, first, count, values);
                                      if (!masked) return;
                                      std::vector<std::uint8_t> on(static_cast<std::size_t>(count) * cols);
                                      store.read_lines<std::uint8_t>("mask", first, count, on.data());
                                      for (std::size_t k = 0; k < on.size(); ++k) {
                                          if (on[k] == 0) values[k] = empty_value;
                                      }
                                  });
    }
}

// The census counted as the one-piece run counts it, once the codes off
// the map are 0.
void count_sources_on_the_map(const TileJob& job, const Run& run, SourceCensus& census) {
    {
        for (auto& n : census.pixels) n = 0;
        MaskedLines<std::uint8_t> codes(job.store, "done_codes", true, 0);
        for (int i = 0; i < run.nb_lig; ++i) {
            const std::uint8_t* row = codes.line(i);
            for (int j = 0; j < run.nb_col; ++j) ++census.pixels[row[j] < source_codes ? row[j] : 0];
        }
    }

}

}  // namespace

void run_tiled(const CommandLineOptions& o, const TilingChoice& choice, bool dialogue_raw, const TiledRunParts& parts,
               Run& run, OutputSet& outputs, SourceCensus& census) {
    ProgressLine& progress = *parts.progress;
    const int threads = std::max(1, parts.threads);
    // --max-memory, within what the run may use; by default half of that.
    const unsigned long long usable = usable_memory();
    const unsigned long long budget = o.max_memory ? std::min(*o.max_memory, usable) : usable / 2;
    if (choice.automatic && !quiet()) {
        complain("note: the grid of " + o.input + " (" + std::to_string(choice.lines) + " lines x " +
                 std::to_string(choice.columns) + " columns) needs " + bytes_text(choice.one_piece_bytes) +
                 " in one piece, more than the " + bytes_text(usable) +
                 " this run may use: it is run in strips, within half of that (--max-memory sets the memory of the "
                 "run)");
    }

    // GDAL's cache bounded, unless the user set it (the burns' chunks do
    // not depend on it).
    const unsigned long long cache = gdal_cache_bytes(choice.columns, budget);
    if (!configured(o, "GDAL_CACHEMAX")) set_gdal_cache(cache);

    TilePlan plan = plan_of_the_run(o, choice, budget, cache, threads);

    // The scratch folder, private, in --scratch DIR or beside OUTPUT.
    const std::filesystem::path out(o.output);
    const std::string parent = scratch_parent(o);
    ScratchFolder scratch(parent, out.filename().string());
    TileJob job;
    job.store = StripStore(scratch.path(), StripPlan{static_cast<int>(choice.lines), static_cast<int>(choice.columns),
                                                     plan.strip_lines});
    job.task_bytes = plan.task_bytes;
    job.threads = plan.task_threads;

    PhaseClock clock;
    // The input, by windows, into the "input" strips.
    GridPlacement placement;
    double cell = 1;
    InputStrips strips(job.store);
    ContourHull hull(static_cast<int>(choice.columns));
    if (o.hull) strips.gather_hull(&hull);
    read_input_strips(o, choice, dialogue_raw, parts, threads, job, strips, run, placement, cell);

    clock.lap("tiles_input");
    if (o.burn_only) {
        // The contours as the dialogue's input, from the "input" strips.
        StripLines<std::int32_t> contours(job.store, "input");
        parts.write_contours(run, outputs, [&contours](int i) { return contours.line(i); }, strips.levels(), placement,
                             cell);
        return;
    }
    // The levels, from the contours present as the one-piece run derives them.
    const ContourLevels& present = strips.levels();
    const double scale = o.scale.value_or(1);
    const RunLevels levels = derive_levels(present, o.lowest, o.highest, o.interval, o.input, scale);
    set_run_levels(run, levels, o.smoothing);
    take_band_table(job, run);
    job.maille = o.smoothing;
    save_job(job);

    const bool masked = !o.mask.empty() || o.hull;
    if (masked) write_mask_strips(o, job, hull, placement, run);

    TiledOutputs files;
    parts.create_outputs(run, outputs, files);

    const std::string derived = levels_text(levels, scale);
    if (!derived.empty() && !quiet()) {
        complain("levels derived from the " + std::to_string(present.levels.size()) +
                 " contour values present: " + derived);
    }
    parts.after_levels();
    progress.start();
    progress.to(0.02);
    for (const auto& w : check_answers(present, run, scale).warnings) warn(w);

    // The stages.
    if (!o.dask.empty()) {
        run_on_dask(o.dask, job.store.folder(), false);
    } else {
        run_tile_tasks(job, plan.parallel_tasks, [&progress](double f) { progress.to(0.02 + 0.68 * f); });
    }
    clock.lap("tiles_stages");
    progress.to(0.7);
    census = tile_census(job);
    if (masked) count_sources_on_the_map(job, run, census);

    write_tiled_outputs(o, parts, job, files, run, outputs, placement, cell, masked, threads);
    outputs.commit();
    clock.lap("tiles_output");
    progress.to(1);
}
