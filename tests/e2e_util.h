// Helpers for the end-to-end tests: a scratch images root, small raster
// files, and runs of the built program with piped answers.
#ifndef TALVERON_E2E_UTIL_H
#define TALVERON_E2E_UTIL_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// A fresh, empty directory under the system's temporary folder, removed
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs argv[0] (looked up on PATH when it has no slash) with the arguments
// as given, no shell: `input` on stdin, the environment of the tests less
// every TALVERON_ variable, plus `env` ("NAME=value" entries).
Result run_command(const std::vector<std::string>& argv, const std::string& input,
                   const std::vector<std::string>& env = {});

// Runs the program with `answers` on stdin and TALVERON_IMAGES = root.
Result run_program(const std::filesystem::path& root, const std::string& answers);

// Runs the program's command line with `args`, nothing on stdin, the
// environment as run_command gives it.
Result talveron(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
// Little-endian int32 raster bytes.
std::string raster_bytes(const std::vector<std::int32_t>& values);
// The names in a folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& dir);
// Whether an executable named `tool` is in a folder of PATH.
bool on_path(const std::string& tool);
// The first word after the first `label` in a text, or "".
std::string value_after(const std::string& text, const std::string& label);
// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace e2e

#endif
