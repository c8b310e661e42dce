// The console dialogue, in Spanish, byte for byte: the banner, the folder
// and names, the input sized, the outputs created (ouverture), then the four
// band and smoothing questions (ask_parameters); and the dialogue's whole
// run (run_talveron), which hands the phases a run description.
#ifndef TALVERON_DIALOGUE_H
#define TALVERON_DIALOGUE_H

#include <istream>
#include <ostream>
#include <string>

struct Run;
struct FileSet;
class Answers;

// The images root on disk: $TALVERON_IMAGES, or "images" in the current
// directory.
std::string images_root();

// The opening dialogue: banner, folder and names, the input raster opened
// and sized, the grids allocated, the outputs created with their descriptor
// heads.  Throws a Refusal where the run cannot go on.
void ouverture(Run& run, Answers& answers, FileSet& files);

// The four band and smoothing questions; builds the band table and returns
// the smoothing size.  Answers that cannot be used are reported on stderr
// and asked again.
int ask_parameters(Run& run, Answers& answers);

// One complete run of the dialogue: questions on `out`, answers from `in`.
// Returns the exit status: 0 for a completed run, 1 when the run was refused
// or failed (the reason is on stderr, and no output of an earlier run has
// been touched).
int run_talveron(std::istream& in, std::ostream& out);

#endif
