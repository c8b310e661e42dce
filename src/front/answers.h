// Answers read from the console: white-space-separated words, as a console
// user or a script types them.
#ifndef TALVERON_ANSWERS_H
#define TALVERON_ANSWERS_H

#include <istream>
#include <ostream>
#include <string>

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

#endif
