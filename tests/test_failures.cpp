// A run that does not complete leaves the earlier result of its name
// untouched and no temporary file behind: refused answers, outputs that
// cannot be created, a full file system, a file-size limit, and signals
// while the program waits for an answer.  A run that completes replaces the
// earlier result whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kOutputs[] = {"valle_m1.raw", "valle_m2.raw", "valle_m4.raw",
                                "valle_m1.txt", "valle_m2.txt", "valle_m4.txt"};

bool is_temporary(const std::string& name) { return name[0] == '.' && name.find(".tmp-") != std::string::npos; }

// The program, started with pipes on stdin and stdout and stderr in a file.
class Child {
public:
    Child(const fs::path& root, const fs::path& err_path, long file_size_limit = -1) : err_path_(err_path) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TALVERON_", 9) != 0) env.emplace_back(*e);
        }
        env.push_back("TALVERON_IMAGES=" + root.string());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string binary = TALVERON_BINARY;
        char* argv[] = {binary.data(), nullptr};

        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err, 2);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            if (file_size_limit >= 0) {
                const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // The test process ignores SIGPIPE, and SIGXFSZ once an in-process
            // run has set it up; the program must not inherit either.
            ::signal(SIGPIPE, SIG_DFL);
            ::signal(SIGXFSZ, SIG_DFL);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        close_in();
        close_out();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& text) {
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "send";
    }
    void close_in() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    void close_out() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    // Reads stdout until it ends with `tail` (the program waits there for
    // an answer), or until stdout ends.  True when the tail was seen.
    bool read_until(const std::string& tail) {
        for (;;) {
            if (transcript_.size() >= tail.size() &&
                transcript_.compare(transcript_.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
            // A guard against a program that would hang, not a time limit
            // on the program: two minutes of silence end the wait.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            transcript_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string read_all() {
        read_until("\x01never\x01");
        return transcript_;
    }

    // Exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string err() const { return e2e::read_file(err_path_); }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    fs::path err_path_;
    std::string transcript_;
};

// A tiny file system of 64 KiB mounted for one test, where permitted.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// A folder with a 64 x 64 contour raster, its descriptor and the six files
// of an earlier result.
struct Folder {
    explicit Folder(const fs::path& images) : dir(images / "demo") {
        std::vector<std::int32_t> raster(64 * 64, 10000000);
        for (int j = 0; j < 64; ++j) {
            raster[j] = 100;
            raster[63 * 64 + j] = 120;
        }
        e2e::write_file(dir / "valle_c4.raw", e2e::raster_bytes(raster));
        e2e::write_file(dir / "valle_c4.txt", "64\n64\n4\n0\n0\n10\n");
        for (const char* name : kOutputs) earlier[name] = std::string("earlier ") + name + "\n";
    }
    void write_earlier() {
        for (const auto& [name, content] : earlier) e2e::write_file(dir / name, content);
    }
    // The folder holds exactly `names_before`, the earlier files unchanged.
    void expect_untouched(const std::vector<std::string>& names_before) const {
        EXPECT_EQ(e2e::listing(dir), names_before);
        for (const auto& [name, content] : earlier) {
            if (fs::is_regular_file(dir / name)) {
                EXPECT_EQ(e2e::read_file(dir / name), content) << name;
            }
        }
    }
    fs::path dir;
    std::map<std::string, std::string> earlier;
};

class Failures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }  // writes to a child that has gone
};

// ---------------------------------------------------------------------------
// Runs that stop: a table

enum class Setup { none, short_raster, narrow_grid, file_size_limit, small_file_system, folder_at_m4_raw, folder_at_m2_txt };

struct Stop {
    const char* name;
    Setup setup;
    const char* answers;
    const char* stderr_has;
    const char* stdout_has;
};

const Stop kStops[] = {
    {"end_of_input_at_the_altitudes", Setup::none, "demo valle 0 100", "\"Valor del altitud superior\"", ""},
    {"smoothing_not_a_number", Setup::none, "demo valle 0 100 120 10 x", "\"Suavizacion\" is not a number", ""},
    {"raster_shorter_than_descriptor", Setup::short_raster, "demo valle 0 100 120 10 1", "holds 16000 bytes", ""},
    // 2e9 lines of one column: 32 GB of cells, but the rows cost far more.
    {"narrow_grid_beyond_memory", Setup::narrow_grid, "demo valle 0 100 120 10 1",
     "more than this machine's memory", ""},
    {"file_size_limit", Setup::file_size_limit, "demo valle 0 100 120 10 1", "File too large", ""},
    {"file_system_full", Setup::small_file_system, "demo valle 0 100 120 10 1", "No space left on device", ""},
    // The outputs are created in their order; the raster that cannot be
    // created ends the run silently on stdout, the descriptor with its line.
    {"raster_cannot_be_created", Setup::folder_at_m4_raw, "demo valle 0 100 120 10 1",
     "cannot create the output", ""},
    {"descriptor_cannot_be_created", Setup::folder_at_m2_txt, "demo valle 0 100 120 10 1",
     "cannot create the output", "\n No such File c:\\images\\demo\\valle_m2.txt \n"},
};

class Stopped : public Failures, public ::testing::WithParamInterface<Stop> {};

TEST_P(Stopped, EarlierResultKeptAndNoTemporaryFileLeft) {
    const Stop& c = GetParam();
    e2e::ScratchDir scratch;
    const fs::path images = scratch.path() / "images";
    std::unique_ptr<SmallFileSystem> small;
    if (c.setup == Setup::small_file_system) {
        small = std::make_unique<SmallFileSystem>(images);
        if (!small->mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << small->why();
    }
    Folder folder(images);
    if (c.setup == Setup::folder_at_m4_raw) folder.earlier.erase("valle_m4.raw");
    if (c.setup == Setup::folder_at_m2_txt) folder.earlier.erase("valle_m2.txt");
    folder.write_earlier();
    if (c.setup == Setup::folder_at_m4_raw) fs::create_directory(folder.dir / "valle_m4.raw");
    if (c.setup == Setup::folder_at_m2_txt) fs::create_directory(folder.dir / "valle_m2.txt");
    if (c.setup == Setup::short_raster) fs::resize_file(folder.dir / "valle_c4.raw", 16000);
    if (c.setup == Setup::narrow_grid) {
        e2e::write_file(folder.dir / "valle_c4.txt", "2000000000\n1\n4\n0\n0\n10\n");
        fs::resize_file(folder.dir / "valle_c4.raw", 8000000000ULL);  // sparse
    }
    const auto before = e2e::listing(folder.dir);

    Child child(images, scratch.path() / "err", c.setup == Setup::file_size_limit ? 2000 : -1);
    child.send(c.answers);
    child.close_in();
    const std::string out = child.read_all();
    EXPECT_EQ(child.wait(), 1);
    const std::string err = child.err();
    // The refusal is one line, the last; the lines before it, if any, report
    // on the contours read.
    ASSERT_FALSE(err.empty());
    const std::size_t start = err.rfind('\n', err.size() - 2);
    const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_NE(last.find(c.stderr_has), std::string::npos) << err;
    EXPECT_EQ(last.find('\n'), last.size() - 1) << "one line: " << err;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.rfind("talveron: ", 0), 0u) << err;
    EXPECT_NE(out.find(c.stdout_has), std::string::npos) << out;
    folder.expect_untouched(before);
}

INSTANTIATE_TEST_SUITE_P(Failures, Stopped, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Signals while the program waits for an answer, the outputs created

struct Interrupt {
    const char* name;
    int signal;
};

const Interrupt kInterrupts[] = {
    {"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP},
    {"sigpipe_stdout_closed", SIGPIPE},  // the reader of stdout went away
};

class Interrupted : public Failures, public ::testing::WithParamInterface<Interrupt> {};

TEST_P(Interrupted, EarlierResultKeptAndTemporaryFilesRemoved) {
    const Interrupt& c = GetParam();
    e2e::ScratchDir scratch;
    Folder folder(scratch.path());
    folder.write_earlier();
    const auto before = e2e::listing(folder.dir);

    Child child(scratch.path(), scratch.path() / "err");
    child.send("demo valle 0\n");
    ASSERT_TRUE(child.read_until("\n\n Valor del altitud inferior ? "));
    // The six outputs exist, under temporary names only, beside the lock
    // that the run holds on them.
    int temporaries = 0;
    for (const auto& name : e2e::listing(folder.dir)) temporaries += is_temporary(name);
    EXPECT_EQ(temporaries, 6);
    EXPECT_TRUE(fs::exists(folder.dir / ".valle.lock"));
    folder.expect_untouched([&] {
        auto now = e2e::listing(folder.dir);
        std::erase_if(now, [](const std::string& n) { return !is_temporary(n) && n != ".valle.lock"; });
        now.insert(now.end(), before.begin(), before.end());
        std::sort(now.begin(), now.end());
        return now;
    }());

    if (c.signal == SIGPIPE) {
        child.close_out();
        child.send("100\n");  // its next prompt goes to a closed pipe
    } else {
        child.signal(c.signal);
    }
    const int status = child.wait();
    EXPECT_EQ(status, 128 + c.signal);
    folder.expect_untouched(before);
}

INSTANTIATE_TEST_SUITE_P(Failures, Interrupted, ::testing::ValuesIn(kInterrupts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A completed run

TEST_F(Failures, CompletedRunReplacesTheEarlierResultKeepingItsPermissions) {
    e2e::ScratchDir scratch;
    Folder folder(scratch.path());
    folder.write_earlier();
    for (const char* name : kOutputs) fs::permissions(folder.dir / name, fs::perms(0640));

    Child child(scratch.path(), scratch.path() / "err");
    child.send("demo valle 0 100 120 10 1");
    child.close_in();
    child.read_all();
    ASSERT_EQ(child.wait(), 0) << child.err();
    for (const char* name : kOutputs) {
        EXPECT_NE(e2e::read_file(folder.dir / name), folder.earlier[name]) << name;
        struct stat st {};
        ASSERT_EQ(stat((folder.dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
    EXPECT_EQ(e2e::read_file(folder.dir / "valle_m4.txt").substr(0, 9), "64\n64\n4\n1");
    for (const auto& name : e2e::listing(folder.dir)) EXPECT_FALSE(is_temporary(name)) << name;
}

}  // namespace
