// A usage error of the command line found after the parse: it depends on
// what INPUT holds (vector contours without -a or -tr, raster options for
// the dialogue's raw file ...).  The run ends with the usage line and
// status 2, as after a usage error of the parse.
#ifndef TALVERON_USAGE_AFTER_PARSE_H
#define TALVERON_USAGE_AFTER_PARSE_H

#include "messages.h"

struct UsageError : Refusal {
    using Refusal::Refusal;
};

#endif
