// The program started the way an unlucky user or an attacker would start
// it: stdout to a pipe, a file, /dev/full or closed; resource limits; one
// core; answers sent while it runs; signals; and every wait bounded, so that
// a program that hangs fails its test instead of blocking the suite.
#ifndef TALVERON_HOSTILE_UTIL_H
#define TALVERON_HOSTILE_UTIL_H

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

enum class Stdout { pipe, file, dev_full, closed };

struct Options {
    Stdout out = Stdout::pipe;
    std::vector<std::pair<int, rlim_t>> limits;  // RLIMIT_..., value (soft and hard)
    int cpu = -1;                                // pin to this core, or -1
    std::vector<std::string> env;                // more "NAME=value" entries
    std::vector<std::string> args;               // the command line's arguments (none: the dialogue)
    int uid = -1;                                // run as this user and group (as root), or -1
    std::string program;                         // the program to start (empty: the build's)
};

// The program with TALVERON_IMAGES = root, stdin a pipe, stderr a file.
class Proc {
public:
    Proc(const std::filesystem::path& root, const Options& options = {});
    ~Proc();  // kills and reaps the program if it still runs
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    void send(const std::string& text);
    void close_in();
    // Reads stdout (a pipe) until it ends with `tail`; false when stdout
    // ended first or nothing came for `seconds`.
    bool read_until(const std::string& tail, double seconds = 60);
    // Waits for the end at most `seconds` (reading a piped stdout meanwhile);
    // the exit status, 128 + the signal, or -2 when it had to be killed.
    int wait(double seconds = 120);
    bool running();
    void signal(int sig);
    int pid() const { return pid_; }

    const std::string& out() const { return transcript_; }  // stdout, once read (pipe or file)
    std::string err() const;
    long max_rss_kib() const { return max_rss_kib_; }  // peak resident size, after wait()

private:
    bool pump(int timeout_ms);
    int pid_ = -1;
    int in_ = -1, out_ = -1;
    std::filesystem::path scratch_, err_path_, out_path_;
    std::string transcript_;
    long max_rss_kib_ = 0;
    int saved_status_ = 0;
};

// A folder "demo" under `root` with a 64 x 64 contour raster NAME_c4.raw
// (a 100 contour on the first line, a 120 contour on the last) and its
// descriptor with pixel size `pixel`.
void contour_input(const std::filesystem::path& root, const std::string& name, int pixel = 10);

// Files whose name is that of a hidden temporary output.
std::vector<std::string> temporaries(const std::filesystem::path& dir);

bool sanitized_build();

}  // namespace hostile

#endif
