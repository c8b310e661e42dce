// Messages of ours on stderr: refusals that end a run, warnings that do not,
// and the one sanitiser every message built from user text goes through.
#ifndef TALVERON_MESSAGES_H
#define TALVERON_MESSAGES_H

#include <stdexcept>
#include <string>

// `text` as one printable line for a message: control characters (a NUL, a
// newline, an escape) written as \xHH, a backslash kept; an overlong text
// shortened in the middle.
std::string one_line(const std::string& text);

// A refusal ends the run with exit status 1 after its one-line message has
// been written to stderr.  The message names the file or the answer at fault.
// It is kept to one printable line whatever the user typed (see one_line).
struct Refusal : std::runtime_error {
    explicit Refusal(const std::string& message);
};

// "talveron: MESSAGE" on stderr, as one printable line.
void complain(const std::string& message);
// "talveron: warning: MESSAGE" on stderr, as one printable line, unless
// the run was made quiet.
void warn(const std::string& message);
// Quiet (the command line's -q): warnings and notes are left out; refusals
// and failures are still reported.
void set_quiet(bool quiet);
bool quiet();

// The text of errno (or of `err`), for a message.
std::string error_text();
std::string error_text(int err);

#endif
