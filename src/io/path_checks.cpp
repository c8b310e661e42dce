/*
 * Looks at a run's paths through stat() and folder listings, without opening the files themselves.
 * check_run_paths() first refuses inputs and outputs of an unsuitable kind, then reduces each path
 * to an Identity and compares every output with the inputs and the outputs before it, stopping at
 * the first problem. blocking_side_file() is a separate search that applies the same test of kind
 * to the neighbours of one path.
 */
#include "path_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "raster_input.h"

namespace {

// Folders are not counted here, so neither caller stops at one.
bool blocks_or_never_ends(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

// What a path leads to: the file (device and inode) when it exists, else
// its folder's identity and its name, else (no such folder) its absolute
// path written plainly.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // for a file yet to be made: its name in that folder
    std::string lexical;

    // Equal plain paths settle it, which is the only way two paths in missing folders can match.
    // Both of those have device 0, inode 0 and an empty name, so without the test on name any two
    // of them would seem to be one file.
    bool same_as(const Identity& o) const {
        if (lexical == o.lexical) return true;
        if (exists != o.exists) return false;
        if (exists) return dev == o.dev && ino == o.ino;
        return dev == o.dev && ino == o.ino && !name.empty() && name == o.name;
    }
};

// stat() follows links, so a link and its target get one identity. For a new file the folder
// decides: if "out" links to "/data/res", then "out/x.raw" and "/data/res/x.raw" differ as text
// but share folder and name.
Identity identity_of(const std::string& path) {
    namespace fs = std::filesystem;
    Identity id;
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    id.lexical = (ec ? fs::path(path) : absolute).lexically_normal().string();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    const fs::path p(path);
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (stat(folder.c_str(), &st) == 0 && p.has_filename()) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.name = p.filename().string();
    }
    return id;
}

std::string named(const RunPath& p) { return p.role + " " + p.path; }

}  // namespace

PathProblem check_run_paths(const std::vector<RunPath>& inputs, const std::vector<RunPath>& outputs) {
    PathProblem problem;
    for (const RunPath& in : inputs) {
        struct stat st {};
        // A path that stat() cannot see passes, as a missing input is the caller's to report.
        if (in.must_be_file && stat(in.path.c_str(), &st) == 0 && blocks_or_never_ends(st.st_mode)) {
            problem.kind = PathProblem::not_regular;
            problem.message = named(in) + " is " + kind_of(in.path) + ": an input must be a file";
            return problem;
        }
    }
    for (const RunPath& out : outputs) {
        struct stat st {};
        if (stat(out.path.c_str(), &st) == 0 && blocks_or_never_ends(st.st_mode)) {
            problem.kind = PathProblem::not_regular;
            problem.message = named(out) + " is " + kind_of(out.path) +
                              ": an output is written beside its name and moved onto it, which would replace it; "
                              "give the path of a file";
            return problem;
        }
    }
    std::vector<Identity> in_ids, out_ids;
    for (const RunPath& in : inputs) in_ids.push_back(identity_of(in.path));
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        // Inputs are not compared with each other, so the same file may be given twice as input.
        const Identity id = identity_of(outputs[k].path);
        for (std::size_t n = 0; n < inputs.size(); ++n) {
            if (!id.same_as(in_ids[n])) continue;
            problem.kind = PathProblem::same_file;
            problem.message = named(outputs[k]) + " is " + named(inputs[n]) +
                              ": an input is never overwritten; give the output another name";
            return problem;
        }
        for (std::size_t n = 0; n < k; ++n) {
            if (!id.same_as(out_ids[n])) continue;
            problem.kind = PathProblem::same_file;
            problem.message = named(outputs[k]) + " is the file of " + named(outputs[n]) +
                              ": every output needs a name of its own";
            return problem;
        }
        // Added after the comparisons, so out_ids[n] belongs to outputs[n] and an output never
        // meets itself.
        out_ids.push_back(id);
    }
    return problem;
}

std::string blocking_side_file(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path p(path);
    if (!p.has_filename()) return "";
    const std::string stem = p.stem().string();
    if (stem.empty()) return "";
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return "";
    std::string found;
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.compare(0, stem.size(), stem) != 0) continue;
        // The stem must end at a dot, an underscore or the end of the name: for "dem.tif",
        // "dem.ovr" and "dem_x" are looked at, "demo.tif" is not.
        if (entry.size() > stem.size() && entry[stem.size()] != '.' && entry[stem.size()] != '_') continue;
        // Links and entries of unknown type go on to stat(), which judges a link by its target.
        if (e->d_type == DT_REG || e->d_type == DT_DIR) continue;  // the common case, without a stat
        const std::string at = (p.has_parent_path() ? (folder / entry) : fs::path(entry)).string();
        struct stat st {};
        if (stat(at.c_str(), &st) == 0 && blocks_or_never_ends(st.st_mode)) {
            found = at;
            break;
        }
    }
    closedir(d);
    return found;
}
