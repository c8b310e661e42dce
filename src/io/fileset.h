// The files of one run: its input and its outputs.  The driver owns them;
// the run data (Run) knows nothing of files.
#ifndef TALVERON_FILESET_H
#define TALVERON_FILESET_H

#include "output_set.h"
#include "raster_input.h"

struct FileSet {
    InputRaster input;
    OutputSet outputs;
};

#endif
