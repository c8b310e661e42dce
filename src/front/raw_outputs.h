// The command line's -of raw outputs: the dialogue's six files named after
// OUTPUT (NAME_m1.raw ... NAME_m4.txt), and the ESRI headers and coordinate
// system beside them.
#ifndef TALVERON_RAW_OUTPUTS_H
#define TALVERON_RAW_OUTPUTS_H

#include <string>

#include "command_line.h"

struct Run;
class OutputSet;
struct GridPlacement;

// The six raw files named after OUTPUT, with the heads of their
// descriptors, as the dialogue creates them.
void create_raw_outputs(const Run& run, OutputSet& out, const std::string& base);

// ESRI headers (and the coordinate system) beside the raw files, so that
// GDAL and QGIS open them where they lie.
void write_raw_headers(const Run& run, OutputSet& out, const std::string& base, const GridPlacement& p);

// -of raw with --scale: said after the levels line.
void warn_raw_scale(const CommandLineOptions& o);

#endif
