// The console dialogue, in Spanish, byte for byte: the banner, the folder
// and names, the input sized, the outputs created (ouverture), then the four
// band and smoothing questions (ask_parameters).
#ifndef TALVERON_DIALOGUE_H
#define TALVERON_DIALOGUE_H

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

#endif
