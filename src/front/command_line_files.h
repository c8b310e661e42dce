// The files of a command-line run: which ones it reads and writes, for the
// checks made before any work (path_checks.h), and the output set they are
// committed as, under the same lock and journal as the dialogue's files
// (output_set.h).
#ifndef TALVERON_COMMAND_LINE_FILES_H
#define TALVERON_COMMAND_LINE_FILES_H

#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "path_checks.h"

class OutputSet;
struct OutputFile;

// The inputs the run opens (INPUT, and the descriptor, header and
// projection beside the dialogue's NAME_c4.raw when it is read as the
// dialogue reads it), and every output it writes.
std::vector<RunPath> command_line_inputs(const CommandLineOptions& o, bool dialogue_raw_input);
std::vector<RunPath> command_line_outputs(const CommandLineOptions& o);

// The problem with the run's paths, checked before any work: an empty
// OUTPUT, an input or output that is not a file, a file named twice, a
// file beside a GDAL input that would block GDAL's open.
PathProblem command_line_path_problem(const CommandLineOptions& o, bool dialogue_raw_input);

// Takes the run's outputs as one set (output_set.h's claim): the six raw
// files and their side files named after OUTPUT with -of raw, as the
// dialogue's; the GeoTIFF OUTPUT and the .aux.xml GDAL may write beside it;
// the burnt contours of --burn-only; the source map and the relief wherever
// they are.  A Refusal when the folder or a lock cannot be had.
void claim_command_line_outputs(const CommandLineOptions& o, OutputSet& outputs);

// `write` is given the temporary path of `file` and writes it through GDAL.
// A refusal that names the temporary names the output instead; a .aux.xml
// that GDAL wrote beside the temporary joins the set, to be committed beside
// the output.
void write_through_gdal(OutputSet& outputs, OutputFile& file, const std::function<void(const std::string&)>& write);

// An output the run cannot do without, created under its temporary name
// (OutputSet::add_required); a Refusal naming it when it cannot be.
OutputFile& required_output(OutputSet& outputs, const std::string& path);

#endif
