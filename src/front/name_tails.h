// The tails of the names the command line reads and writes: the
// dialogue's ".raw" input, the raw outputs' "_m4.raw", the burnt contours'
// "_c4.raw".
#ifndef TALVERON_NAME_TAILS_H
#define TALVERON_NAME_TAILS_H

#include <string>
#include <string_view>

inline bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `s` without `tail`, when it ends with it.
inline std::string without(const std::string& s, std::string_view tail) {
    return ends_with(s, tail) ? s.substr(0, s.size() - tail.size()) : s;
}

#endif
