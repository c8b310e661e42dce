// The file set of a run: the input raster and descriptor, the six outputs,
// the answers read from the console, and the opening dialogue (ouverture).
//
// Outputs are written under temporary names in their final folder and moved
// to their real names only by commit(), once every one of them is complete
// and flushed; a run that stops early removes its temporary files and leaves
// any earlier results untouched.
#ifndef TALVERON_FILESET_H
#define TALVERON_FILESET_H

#include <cstddef>
#include <cstdio>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Run;

// A refusal ends the run with exit status 1 after its one-line message has
// been written to stderr.  The message names the file or the answer at fault.
// It is kept to one printable line whatever the user typed (see one_line).
struct Refusal : std::runtime_error {
    explicit Refusal(const std::string& message);
};

// `text` as one printable line for a message: control characters (a NUL, a
// newline, an escape) written as \xHH, a backslash kept; an overlong text
// shortened in the middle.
std::string one_line(const std::string& text);

// White-space-separated answers, as a console user or a script types them.
// Before each read the console is flushed, so that the question is on the
// screen while the program waits for its answer.
// word() is the next word; number() the next integer, read the way a C
// "%d" read takes it (leading white space, optional sign, digits; whatever
// follows the digits stays for the next read).  End of input, or something
// that is not a number where a number is asked, is a Refusal naming the
// question.
class Answers {
public:
    Answers(std::istream& in, std::ostream& console) : in_(in), console_(console) {}
    std::string word(const char* question);
    int number(const char* question);

private:
    std::istream& in_;
    std::ostream& console_;
};

// Reads up to `count` integers from a text stream with the "%d%d..." rule
// (any white space between them).  Returns how many were read; stops at the
// first thing that is not an integer.  `overflow` is set when one was
// outside the int range.
int read_integers(std::istream& in, int* values, int count, bool& overflow);

// One output of the run.  It is created under a temporary name (a hidden
// ".NAME.tmp-XXXXXX" beside its final name) and written there; commit()
// moves it into place.
struct OutputFile {
    std::string path;       // final name on disk
    std::string temp_path;  // where it is written until commit(); empty once gone
    std::string shown;      // the name the dialogue shows
    std::FILE* fp = nullptr;

    // Writes the bytes or throws a Refusal naming the file.
    void write(const void* data, std::size_t size);
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // The folder (open, for the renames and removals) and the two names in it.
    int dir_fd = -1;
    std::string temp_name, final_name;
    int slot = -1;  // entry in the list that the signal handler removes
};

struct FileSet {
    FileSet() = default;
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;
    ~FileSet();  // closes everything; discards uncommitted outputs

    std::string root;  // the images root on disk

    // Input raster and its descriptor: names on disk and as shown.
    std::string input_path, descriptor_path;
    std::string nomim1, nomdescr1;
    std::FILE* f1 = nullptr;
    long long input_bytes = 0;

    // The six outputs: 1-, 2- and 4-byte rasters, then their descriptors.
    OutputFile f2, f3, f4, f2d, f3d, f4d;
    // Further files written beside the outputs, committed with them.
    std::vector<std::unique_ptr<OutputFile>> extras;

    // Creates an output under a temporary name beside `path`.  False, with
    // errno telling why, when it cannot be created there, or when `path`
    // itself could not be replaced (a folder, or a file without write
    // permission).
    bool create(OutputFile& file, const std::string& path, const std::string& shown);
    OutputFile* add_extra(const std::string& path);

    // Flushes, syncs and closes every output, then moves each to its name.
    // Throws a Refusal naming the first file that fails; up to the first
    // rename no earlier file has been touched.  SIGINT, SIGTERM, SIGHUP and
    // SIGPIPE arriving during the renames take effect once they are done.
    void commit();
    // Closes and removes every uncommitted output.
    void discard();

private:
    std::vector<OutputFile*> all_outputs();
    static void discard_one(OutputFile& file);
};

// The images root on disk: $TALVERON_IMAGES, or "images" in the current
// directory.
std::string images_root();

// The opening dialogue: banner, folder and names, the input raster opened
// and sized, the outputs created with their descriptor heads, the grids
// allocated.  Throws a Refusal where the run cannot go on.
void ouverture(Run& run, Answers& answers);

// Reads the whole input raster, from its first byte, into itab.
void read_raster(Run& run);

#endif
