// Answers read from the console: white-space-separated words, as a console
// user or a script types them.
#ifndef TALVERON_ANSWERS_H
#define TALVERON_ANSWERS_H

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

// A word longer than this (the longest path a file system takes) is refused
// as soon as it is seen.
inline constexpr std::size_t max_word_bytes = 4096;

// Before each read the console is flushed, so that the question is on the
// screen while the program waits for its answer.  word() is the next word;
// number() the next integer, read the way a C "%d" read takes it (leading
// white space, optional sign, digits; whatever follows the digits stays for
// the next read).  The end of the input, a word longer than max_word_bytes,
// or something that is not a number where a number is asked is a Refusal
// naming the question.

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
