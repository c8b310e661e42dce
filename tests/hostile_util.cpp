/*
 * Starts a program as a child process under chosen conditions and drives it from the test. The
 * constructor prepares the environment, arguments and descriptors, then forks; afterwards the test
 * writes to the child's stdin and gathers a piped stdout into transcript_ through pump. The sign
 * of pid_ carries the state: positive while the child is still to be reaped, negative once
 * running() has reaped it, 0 after wait(). Helpers below write a small contour input, list
 * leftover temporary outputs and tell whether the build uses the address sanitizer.
 */
#include "hostile_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "e2e_util.h"

extern char** environ;

namespace hostile {

namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

Proc::Proc(const fs::path& root, const Options& o) {
    std::string templ = (fs::temp_directory_path() / "talveron-proc-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    scratch_ = templ;
    err_path_ = scratch_ / "err";
    out_path_ = scratch_ / "out";

    // The test's own TALVERON_ variables are dropped, so that only TALVERON_IMAGES and the entries
    // in o.env reach the program.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TALVERON_", 9) != 0) env.emplace_back(*e);
    }
    env.push_back("TALVERON_IMAGES=" + root.string());
    env.insert(env.end(), o.env.begin(), o.env.end());
    // These pointers refer into the strings of env, which must not grow or change from here until
    // execve.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The first word is also the path given to execve, which does no PATH search.
    std::vector<std::string> words{o.program.empty() ? std::string(TALVERON_BINARY) : o.program};
    words.insert(words.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the program from inheriting the test's pipe ends. If it held the write
    // end of its own stdin, close_in() would never give it an end of file. The copies dup2 makes
    // on 0, 1 and 2 lose the flag and stay open.
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (o.out == Stdout::pipe && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int out_fd = -1;
    if (o.out == Stdout::file) out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o.out == Stdout::dev_full) out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (o.out == Stdout::pipe) out_fd = out[1];
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (o.cpu >= 0) CPU_SET(o.cpu, &cpus);

    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in[0], 0);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
        } else {
            close(1);
        }
        dup2(err, 2);
        for (const auto& [resource, value] : o.limits) {
            const rlimit limit{value, value};
            setrlimit(resource, &limit);
        }
        // Groups and gid go before uid, since giving up root first would make the other two calls
        // fail. Status 126 marks a failure here, 127 a failed execve.
        if (o.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(126);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (o.cpu >= 0) sched_setaffinity(0, sizeof cpus, &cpus);
        // The test process may ignore or block signals; the program starts
        // with the defaults, as from a shell.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        // A blocked signal mask survives execve, so it is emptied too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent drops its copies of the child's ends: while it held the write end of stdout, pump
    // would never see the end of the stream.
    close(in[0]);
    if (out_fd >= 0) close(out_fd);
    close(err);
    in_ = in[1];
    out_ = out[0];
    if (out_ >= 0) fcntl(out_, F_SETFL, O_NONBLOCK);
}

Proc::~Proc() {
    close_in();
    if (out_ >= 0) close(out_);
    // Only a child not yet reaped is killed. A pid of 0 or below would make kill address a group
    // of processes.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

void Proc::send(const std::string& text) {
    // Writing to a program that has ended raises SIGPIPE, which would end the test process;
    // ignored, it becomes a failed write.
    const sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
    ::signal(SIGPIPE, old);
}

void Proc::close_in() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Reads what stdout has, waiting at most timeout_ms; false at its end or
// when nothing came.
bool Proc::pump(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // When the writer is gone, poll reports a hangup and read returns 0; out_ = -1 then records
    // the end for the callers. A negative result leaves the pipe open.
    if (n <= 0) {
        if (n == 0) {
            close(out_);
            out_ = -1;
        }
        return false;
    }
    transcript_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The tail is compared before the end and the time are tested, so text already gathered counts
// even if the program has ended. The limit runs from the call, not from the last byte received.
bool Proc::read_until(const std::string& tail, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (transcript_.size() >= tail.size() &&
            transcript_.compare(transcript_.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
        if (out_ < 0 || since(start) > seconds) return false;
        pump(100);
    }
}

bool Proc::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    rusage usage{};
    // A child's status can be collected only once, so a successful wait4 here must save it, and
    // the peak memory, for wait().
    const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == 0) return true;
    // Ended: keep its status for wait().
    pid_ = -pid_;
    saved_status_ = status;
    max_rss_kib_ = usage.ru_maxrss;
    return false;
}

int Proc::wait(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool killed = false;
    if (pid_ < 0) {
        status = saved_status_;
    } else {
        for (;;) {
            rusage usage{};
            const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) {
                max_rss_kib_ = usage.ru_maxrss;
                break;
            }
            if (since(start) > seconds) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                killed = true;
                break;
            }
            // Reading while waiting matters: a program blocked on a full stdout pipe would never
            // end. The short sleep keeps the loop from spinning when nothing came.
            if (!pump(20)) usleep(1000);
        }
    }
    pid_ = 0;
    // Output written just before the end may still sit in the pipe.
    while (pump(0)) {
    }
    if (fs::exists(out_path_)) transcript_ = e2e::read_file(out_path_);
    if (killed) return -2;
    // An exit with status 1 gives 1; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Proc::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string Proc::err() const { return e2e::read_file(err_path_); }

void contour_input(const fs::path& root, const std::string& name, int pixel) {
    // Lines follow one another, so the last one starts at 63 * 64 = 4032.
    std::vector<std::int32_t> raster(64 * 64, 10000000);
    for (int j = 0; j < 64; ++j) {
        raster[j] = 100;
        raster[63 * 64 + j] = 120;
    }
    e2e::write_file(root / "demo" / (name + "_c4.raw"), e2e::raster_bytes(raster));
    e2e::write_file(root / "demo" / (name + "_c4.txt"), "64\n64\n4\n0\n0\n" + std::to_string(pixel) + "\n");
}

std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : e2e::listing(dir)) {
        if (name[0] == '.' && name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
    // GCC defines this macro, while Clang answers through __has_feature. That test is nested
    // because a compiler without __has_feature could not parse it in the outer condition.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace hostile
