/*
 * Takes the user's answers from a stream, one word or integer at a time, and turns an unusable one
 * into a Refusal that quotes the question. Both reads flush the console first and share the same
 * stream, so what one read leaves behind is what the next one meets. Parsing an integer is left to
 * read_int(), whose result selects the message here.
 */
#include "answers.h"

#include <cctype>
#include <climits>
#include <cstdint>

#include "integers.h"
#include "messages.h"

namespace {

// The rest of the current word, for a message (at most 40 characters).
std::string peek_word(std::istream& in) {
    std::string w;
    while (w.size() < 40) {
        // Peeking before taking leaves the white space that ends the word in the stream. The
        // word's own characters are consumed, so this suits only a read that is about to throw.
        const int c = in.peek();
        if (c == std::char_traits<char>::eof() || std::isspace(static_cast<unsigned char>(c))) break;
        w.push_back(static_cast<char>(in.get()));
    }
    return w;
}

}  // namespace

std::string Answers::word(const char* question) {
    console_.flush();
    if (!skip_space(in_)) {
        throw Refusal(std::string("the answers ended (end of standard input) before the answer to \"") + question +
                      "\"");
    }
    std::string w;
    for (;;) {
        const int c = in_.peek();
        if (c == std::char_traits<char>::eof() || std::isspace(static_cast<unsigned char>(c))) break;
        // The test comes before the push: a word of exactly 4096 bytes is accepted, and one more
        // byte makes it throw.
        if (w.size() == max_word_bytes) {
            // A word is a folder or file name: no file system takes one this
            // long, and an endless word must not grow memory until it fails.
            throw Refusal(std::string("the answer to \"") + question + "\" is longer than " +
                          std::to_string(max_word_bytes) + " bytes, longer than any file name: '" + w.substr(0, 40) +
                          "...'");
        }
        w.push_back(static_cast<char>(in_.get()));
    }
    return w;
}

int Answers::number(const char* question) {
    console_.flush();
    int value = 0;
    switch (read_int(in_, value)) {
        case IntRead::ok:
            return value;
        case IntRead::end:
            throw Refusal(std::string("the answers ended (end of standard input) before the answer to \"") + question +
                      "\"");
        case IntRead::not_a_number:
            throw Refusal(std::string("the answer to \"") + question + "\" is not a number: '" +
                          peek_word(in_) + "' (a whole number is expected)");
        case IntRead::overflow:
            break;
    }
    // Only the overflow case leaves the switch by its break and arrives here.
    throw Refusal(std::string("the answer to \"") + question +
                  "\" is outside the integer range -2147483648 to 2147483647");
}
