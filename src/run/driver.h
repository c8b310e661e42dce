// The run driver: the whole job from the banner to the committed outputs.
#ifndef TALVERON_DRIVER_H
#define TALVERON_DRIVER_H

#include <istream>
#include <ostream>

// One complete run: dialogue on `out`, answers from `in`.  Returns the exit
// status: 0 for a completed run, 1 when the run was refused or failed (the
// reason is on stderr, and no output of an earlier run has been touched).
int run_talveron(std::istream& in, std::ostream& out);

#endif
