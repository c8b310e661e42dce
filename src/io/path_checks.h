// The paths of a command-line run, checked before any work: every input a
// regular file (a FIFO would be waited on for ever, a device read without
// end), every output a regular file or absent (renaming a finished file over
// a FIFO or a device node replaces the node itself), and no file named
// twice: an output that is an input, or two outputs that are one file, by
// their paths or by what they lead to (a hard link, a symbolic link, "./").
#ifndef TALVERON_PATH_CHECKS_H
#define TALVERON_PATH_CHECKS_H

#include <string>
#include <vector>

// A path of the run, and how a message names it: "OUTPUT", "--source-map",
// "the input's header" ...
struct RunPath {
    std::string path;
    std::string role;
    // An input read only when it is a regular file (skipped otherwise, with
    // a warning of its reader's): compared with the outputs, not refused.
    bool must_be_file = true;
};

// What is wrong with the paths, in the order the checks run.
struct PathProblem {
    enum Kind { none, not_regular, same_file };
    Kind kind = none;
    std::string message;  // one line, without "talveron: "
};

// `inputs` must be regular files where they exist (the caller opens them
// and says so when one is missing); `outputs` regular files or absent, each
// a file of its own and none of them an input.  The first problem found, or
// kind none.
PathProblem check_run_paths(const std::vector<RunPath>& inputs, const std::vector<RunPath>& outputs);

// The files beside `path` that GDAL may open with it (INPUT.aux.xml,
// INPUT.ovr, the .prj and .dbf of a shapefile, ...): every entry of its
// folder whose name starts with the name of `path` less its extension, and
// that is not a regular file or a folder.  Such an entry would block the
// open; its path, or "" when there is none.
std::string blocking_side_file(const std::string& path);

#endif
