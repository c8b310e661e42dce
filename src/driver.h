// The run driver: the whole job from the banner to the committed outputs.
#ifndef TALVERON_DRIVER_H
#define TALVERON_DRIVER_H

#include <istream>
#include <ostream>

struct Run;
class Answers;

// The four band and smoothing questions; builds the band table and returns
// the smoothing size.  Answers that cannot be used are reported on stderr
// and asked again.
int ask_parameters(Run& run, Answers& answers);

// One complete run: dialogue on `out`, answers from `in`.  Returns the exit
// status: 0 for a completed run, 1 when the run was refused or failed (the
// reason is on stderr, and no output of an earlier run has been touched).
int run_talveron(std::istream& in, std::ostream& out);

#endif
