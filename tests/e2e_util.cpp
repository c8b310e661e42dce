/*
 * Runs a program as a child process with its three standard streams tied to files in a temporary
 * folder, and gives tests the small file and text helpers they need around such a run. run_program
 * and talveron both go through run_command, which stores the input first and reads the output back
 * once the child has ended, so no pipe can fill up and block either side. A child that cannot be
 * started leaves the status at -1, which run_program turns into an exception and talveron hands on
 * to its caller.
 */
#include "e2e_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable string and path_
    // is taken from it afterwards.
    std::string templ = (fs::temp_directory_path() / "talveron-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

ScratchDir::~ScratchDir() {
    // The error_code form keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string raster_bytes(const std::vector<std::int32_t>& values) {
    std::string s;
    s.reserve(values.size() * 4);
    for (std::int32_t v : values) {
        // Shifting an unsigned copy gives the same bytes on any host: -2 becomes FE FF FF FF.
        const auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
    return s;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator yields names in no set order; the sort lets callers compare whole lists.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Result run_command(const std::vector<std::string>& argv, const std::string& input,
                   const std::vector<std::string>& env) {
    ScratchDir io;
    const fs::path in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
    write_file(in, input);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        // Settings of the surrounding shell are dropped here, so the TALVERON_ variables the child
        // sees are those in env.
        if (std::string(*e).rfind("TALVERON_", 0) != 0) env_strings.emplace_back(*e);
    }
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken once env_strings is complete, since a later insertion could move the
    // strings.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args_copy = argv;
    std::vector<char*> args;
    for (auto& a : args_copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Exit code 2 gives 2; a child ended by signal 6 gives 134.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

Result run_program(const fs::path& root, const std::string& answers) {
    const Result r = run_command({TALVERON_BINARY}, answers, {"TALVERON_IMAGES=" + root.string()});
    if (r.status == -1) throw std::runtime_error(std::string("cannot start ") + TALVERON_BINARY);
    return r;
}

bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty PATH entries are skipped, not read as the current folder.
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    // A closing newline adds no empty last line: "a\nb" and "a\nb\n" both give two.
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::string value_after(const std::string& text, const std::string& label) {
    const auto p = text.find(label);
    if (p == std::string::npos) return "";
    std::istringstream in(text.substr(p + label.size()));
    std::string v;
    in >> v;
    return v;
}

Result talveron(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{TALVERON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, "", env);
}

}  // namespace e2e
