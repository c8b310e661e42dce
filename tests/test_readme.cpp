// The README's examples run as a new user would run them.
//
// A block meant to run is marked by a comment on the line before its fence:
//
//   <!-- tested: NAME; after: OTHER; needs: TOOLS; answers: WORDS; makes: PATHS; same: A B; words: FILE -->
//
// Every marked block runs in a fresh folder of its own, with a fresh images
// root and a fresh $HOME, after the blocks named by `after` (in that same
// folder).  `build` there is the build under test, and the block's `cmake`
// and `apt-get` commands find stubs first on the PATH that only say on
// stderr that they were skipped; `python3` is the Python module's
// interpreter.  Shell blocks run with `sh -e`, so any failing command fails
// the block; `answers` go to the block's standard input.  Afterwards every path
// of `makes` must be a non-empty file, the two files of `same` must hold the
// same bytes, and the file of `words` must hold the words of `answers`.
// Relative paths are taken from the block's folder; $HOME is the fresh one.
// A block whose `needs` are not all there (programs on the PATH, or
// python:MODULE for a module its Python can import) is skipped, with a
// note.  The Python module of the build is on every block's
// PYTHONPATH, as if installed, and Python blocks run with the interpreter
// it was built for.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;

struct Block {
    std::string name;
    std::string language;  // sh or python
    std::string body;
    std::map<std::string, std::string> fields;  // after, answers, makes, same, words
};

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    const auto z = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, z - a + 1);
}

// The marked blocks of the README, or a description of what is wrong with
// a marker in `problem`.
std::vector<Block> marked_blocks(std::string& problem) {
    std::istringstream in(e2e::read_file(fs::path(TALVERON_SOURCE_DIR) / "README.md"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<Block> blocks;
    const std::string open = "<!-- tested:", close = "-->";
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& l = lines[n];
        if (l.rfind(open, 0) != 0) continue;
        const std::string where = "README.md line " + std::to_string(n + 1) + ": ";
        if (l.size() < open.size() + close.size() || l.compare(l.size() - close.size(), close.size(), close) != 0) {
            problem += where + "the marker does not end on its line with -->\n";
            continue;
        }
        Block b;
        std::istringstream fields("name:" + l.substr(open.size(), l.size() - open.size() - close.size()));
        for (std::string f; std::getline(fields, f, ';');) {
            const auto colon = f.find(':');
            const std::string key = colon == std::string::npos ? "" : trim(f.substr(0, colon));
            const std::string value = colon == std::string::npos ? "" : trim(f.substr(colon + 1));
            if (key == "name") {
                b.name = value;
            } else if (key == "after" || key == "needs" || key == "answers" || key == "makes" || key == "same" ||
                       key == "words") {
                b.fields[key] = value;
            } else {
                problem += where + "unknown field '" + trim(f) + "'\n";
            }
        }
        if (n + 1 >= lines.size() || (lines[n + 1] != "```sh" && lines[n + 1] != "```python")) {
            problem += where + "the marker is not followed by a ```sh or ```python fence\n";
            continue;
        }
        b.language = lines[n + 1].substr(3);
        std::size_t k = n + 2;
        for (; k < lines.size() && lines[k] != "```"; ++k) b.body += lines[k] + "\n";
        if (k == lines.size()) problem += where + "the block's fence is not closed\n";
        if (b.fields.count("same") && words(b.fields["same"]).size() != 2) {
            problem += where + "'same' wants two paths\n";
        }
        blocks.push_back(b);
    }
    return blocks;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A Python interpreter that has numpy: the one the Python module was built
// for, else python3 on the PATH, else Debian's.
std::string python_with_numpy() {
#ifdef TALVERON_PYTHON_EXECUTABLE
    if (e2e::run_command({TALVERON_PYTHON_EXECUTABLE, "-c", "import numpy"}, "").status == 0) {
        return TALVERON_PYTHON_EXECUTABLE;
    }
#endif
    for (const char* py : {"python3", "/usr/bin/python3"}) {
        if (e2e::run_command({py, "-c", "import numpy"}, "").status == 0) return py;
    }
    return "";
}

class Walkthrough {
public:
    explicit Walkthrough(const std::vector<Block>& blocks) : blocks_(blocks) {
        fs::create_directories(work());
        fs::create_directories(home());
        fs::create_directory_symlink(fs::path(TALVERON_BINARY).parent_path(), work() / "build");
        // The build and the installs are the ones this test runs in.
        for (const char* tool : {"cmake", "apt-get"}) {
            const fs::path stub = root_.path() / "stubs" / tool;
            e2e::write_file(stub, std::string("#!/bin/sh\necho \"skipped: the README test runs with the build and "
                                              "packages at hand: ") +
                                      tool + " $*\" >&2\n");
            fs::permissions(stub, fs::perms::owner_all);
        }
        // `python3` is the interpreter of the Python module, as Debian's
        // python3 is for a user of its packages (what the program starts
        // for --dask, say), whatever else comes first on this PATH.
        if (const std::string python = python_with_numpy(); !python.empty()) {
            const std::string found = e2e::run_command({"sh", "-c", "command -v " + quoted(python)}, "").out;
            fs::create_symlink(found.empty() ? python : found.substr(0, found.find('\n')),
                               root_.path() / "stubs" / "python3");
        }
    }

    // Runs the block (after the blocks it names) and checks what it made.
    void run(const Block& b, const std::string& python) {
        if (b.fields.count("after")) {
            for (const std::string& other : words(b.fields.at("after"))) {
                const Block* first = find(other);
                ASSERT_NE(first, nullptr) << "block '" << b.name << "' runs after '" << other << "', not in README.md";
                run(*first, python);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        if (b.fields.count("needs")) {
            for (const std::string& need : words(b.fields.at("needs"))) {
                if (!available(need)) {
                    std::cout << "[ SKIPPED  ] README block '" << b.name << "': no " << need << "\n";
                    return;
                }
            }
        }
        SCOPED_TRACE("README block '" + b.name + "'");
        const fs::path file = root_.path() / (b.name + (b.language == "sh" ? ".sh" : ".py"));
        e2e::write_file(file, b.body);
        const fs::path module = fs::path(TALVERON_BINARY).parent_path() / "python";
        std::string script = "export HOME=" + quoted(home().string()) + "\nexport PATH=" +
                             quoted((root_.path() / "stubs").string()) + ":\"$PATH\"\nexport PYTHONPATH=" +
                             quoted(module.string()) + "\ncd " + quoted(work().string()) + "\n";
        script += b.language == "sh" ? ". " + quoted(file.string()) + "\n"
                                     : "exec " + quoted(python) + " " + quoted(file.string()) + "\n";
        std::string answers;
        if (b.fields.count("answers")) {
            for (const std::string& w : words(b.fields.at("answers"))) answers += w + "\n";
        }
        const auto r = e2e::run_command({"sh", "-e", "-c", script}, answers);
        ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out.substr(0, 4000) << "\nstderr:\n" << r.err;

        if (b.fields.count("makes")) {
            for (const std::string& p : words(b.fields.at("makes"))) {
                EXPECT_TRUE(fs::is_regular_file(path(p)) && fs::file_size(path(p)) > 0) << p << " is missing or empty";
            }
        }
        if (b.fields.count("same")) {
            const auto pair = words(b.fields.at("same"));
            const std::string a = e2e::read_file(path(pair[0]));
            EXPECT_FALSE(a.empty()) << pair[0];
            EXPECT_TRUE(a == e2e::read_file(path(pair[1]))) << pair[0] << " and " << pair[1] << " differ";
        }
        if (b.fields.count("words")) {
            const std::string p = b.fields.at("words");
            EXPECT_EQ(words(e2e::read_file(path(p))), words(b.fields.count("answers") ? b.fields.at("answers") : ""))
                << "the answers of the block are not those of " << p;
        }
    }

private:
    // A program on the PATH, or python:MODULE, a module the Python blocks
    // can import (the build's own on their path).
    static bool available(const std::string& need) {
        const std::string python = "python:";
        if (need.rfind(python, 0) != 0) return e2e::on_path(need);
        const std::string interpreter = python_with_numpy();
        if (interpreter.empty()) return false;
        const fs::path module = fs::path(TALVERON_BINARY).parent_path() / "python";
        return e2e::run_command({interpreter, "-c", "import " + need.substr(python.size())}, "",
                                {"PYTHONPATH=" + module.string()})
                   .status == 0;
    }
    fs::path work() const { return root_.path() / "work"; }
    fs::path home() const { return root_.path() / "home"; }
    fs::path path(const std::string& p) const {
        const std::string h = "$HOME/";
        if (p.rfind(h, 0) == 0) return home() / p.substr(h.size());
        return work() / p;
    }
    const Block* find(const std::string& name) const {
        for (const Block& b : blocks_)
            if (b.name == name) return &b;
        return nullptr;
    }
    const std::vector<Block>& blocks_;
    e2e::ScratchDir root_;
};

TEST(Readme, MarkersAreWellFormedAndTheExamplesAreMarked) {
    std::string problem;
    const auto blocks = marked_blocks(problem);
    EXPECT_EQ(problem, "");
    std::vector<std::string> names;
    for (const Block& b : blocks) names.push_back(b.name);
    for (const char* wanted : {"dem", "demo", "scripted", "python", "generator", "python_module", "qgis"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << "no block marked '" << wanted << "'";
    }
}

TEST(Readme, ShellBlocksRunAndMakeTheirFiles) {
    std::string problem;
    const auto blocks = marked_blocks(problem);
    for (const Block& b : blocks) {
        if (b.language != "sh") continue;
        Walkthrough w(blocks);
        w.run(b, "");
    }
}

TEST(Readme, PythonBlocksRunAndMakeTheirFiles) {
    const std::string python = python_with_numpy();
    if (python.empty()) GTEST_SKIP() << "no python3 with numpy (Debian: python3-numpy) to run the README's Python example";
    std::string problem;
    const auto blocks = marked_blocks(problem);
    for (const Block& b : blocks) {
        if (b.language != "python") continue;
        Walkthrough w(blocks);
        w.run(b, python);
    }
}

}  // namespace
