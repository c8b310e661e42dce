/*
 * Works out from the parsed options which paths a run reads and writes, and ties them to the
 * output set. command_line_path_problem compares the two lists without changing anything on disk,
 * while claim_command_line_outputs takes the same outputs under one base name. set_names serves
 * both the listing and the claim, so the names checked and the names claimed share their base. The
 * last two functions work on single files of the set and turn failures into Refusals that name the
 * output as the user gave it.
 */
#include "command_line_files.h"

#include "messages.h"
#include "name_tails.h"
#include "output_set.h"
#include "raster_input.h"

namespace {

// The files of the set, as suffixes after its base.
struct SetNames {
    std::string base;
    std::vector<std::string> suffixes;
};

// The tail is taken off first so that it is not doubled: with --burn-only, alps_c4.raw gives the
// base alps_c4, and with -of raw, alps_m4.raw gives alps. Otherwise the empty suffix stands for
// OUTPUT itself.
SetNames set_names(const CommandLineOptions& o) {
    if (o.burn_only) return {without(o.output, "_c4.raw") + "_c4", {".raw", ".txt", ".hdr", ".prj"}};
    if (o.format == OutputFormat::raw) return {without(o.output, "_m4.raw"), OutputSet::suffixes()};
    return {o.output, {"", ".aux.xml"}};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern is found at every position, so the loop would insert without end.
    if (from.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::vector<RunPath> command_line_inputs(const CommandLineOptions& o, bool dialogue_raw_input) {
    std::vector<RunPath> in{{o.input, "the input"}};
    if (dialogue_raw_input) {
        const std::string base = without(o.input, ".raw");
        in.push_back({base + ".txt", "the input's descriptor"});
        // False marks files the run can do without: load_raw_input refuses without the descriptor,
        // but only warns about an unusable header.
        in.push_back({base + ".hdr", "the input's header", false});
        in.push_back({base + ".prj", "the input's projection", false});
    }
    return in;
}

std::vector<RunPath> command_line_outputs(const CommandLineOptions& o) {
    std::vector<RunPath> out;
    const SetNames set = set_names(o);
    if (o.burn_only) {
        for (const std::string& s : set.suffixes) out.push_back({set.base + s, "OUTPUT (--burn-only)"});
        return out;
    }
    if (o.format == OutputFormat::raw) {
        // set_names takes the claimed suffixes from OutputSet::suffixes(), so a change to either
        // list must be carried to the other.
        for (const char* s : {"_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt", "_m1.hdr", "_m2.hdr",
                              "_m4.hdr", "_m1.prj", "_m2.prj", "_m4.prj"}) {
            out.push_back({set.base + s, "OUTPUT (-of raw)"});
        }
    } else {
        out.push_back({o.output, "OUTPUT"});
    }
    if (!o.source_map.empty()) out.push_back({o.source_map, "--source-map"});
    if (!o.relief.empty()) out.push_back({o.relief, "--relief"});
    return out;
}

PathProblem command_line_path_problem(const CommandLineOptions& o, bool dialogue_raw_input) {
    if (o.output.empty()) return {PathProblem::same_file, "OUTPUT is empty: give the path of the DEM"};
    PathProblem problem = check_run_paths(command_line_inputs(o, dialogue_raw_input), command_line_outputs(o));
    // The side file check concerns GDAL's open, which the dialogue's raw input does not go
    // through.
    if (problem.kind != PathProblem::none || dialogue_raw_input) return problem;
    const std::string side = blocking_side_file(o.input);
    if (!side.empty()) {
        problem.kind = PathProblem::not_regular;
        problem.message = side + ", beside the input " + o.input + ", is " + kind_of(side) +
                          ": GDAL opens the files named after its input and would wait on it; move the input "
                          "or that file";
    }
    return problem;
}

void claim_command_line_outputs(const CommandLineOptions& o, OutputSet& outputs) {
    const SetNames set = set_names(o);
    std::vector<std::string> also;
    if (!o.burn_only) {
        if (!o.source_map.empty()) also.push_back(o.source_map);
        if (!o.relief.empty()) also.push_back(o.relief);
    }
    if (!outputs.claim(set.base, set.suffixes, also)) {
        // The folder cannot be opened, or a lock in it cannot be made.
        throw Refusal("cannot create the output " + o.output + ": " + error_text());
    }
}

void write_through_gdal(OutputSet& outputs, OutputFile& file, const std::function<void(const std::string&)>& write) {
    const std::string temp = file.temp_path;
    try {
        write(temp);
    } catch (const Refusal& r) {
        outputs.adopt_side_file(file, ".aux.xml");  // removed with the temporaries
        std::string message = r.what();
        // The whole path goes first, while the message still holds it intact; then the bare file
        // name.
        replace_all(message, temp, file.path);
        replace_all(message, file.temp_name, file.final_name);
        throw Refusal(message);
    }
    outputs.adopt_side_file(file, ".aux.xml");
}

OutputFile& required_output(OutputSet& outputs, const std::string& path) {
    OutputFile* f = outputs.add_required(path);
    if (f == nullptr) throw Refusal("cannot create the output " + path + ": " + error_text());
    return *f;
}
