/*
 * Builds the text of stderr messages and prints it. complain, warn and the Refusal constructor all
 * pass their text through one_line, so a newline in a typed name cannot split a message. A single
 * process-wide flag silences warn but not complain.
 */
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

std::string one_line(const std::string& text) {
    // head + tail must stay below longest, or the two pieces could overlap. Sizes count characters
    // before escaping: a text of 1200 shows 600, a note of 300 left out, then the last 300.
    constexpr std::size_t longest = 1000, head = 600, tail = 300;
    std::string shown;
    auto add = [&shown](std::string_view part) {
        for (const char ch : part) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7F) {
                static const char hex[] = "0123456789abcdef";
                shown += "\\x";
                shown.push_back(hex[c >> 4]);
                shown.push_back(hex[c & 15]);
            } else {
                shown.push_back(ch);
            }
        }
    };
    const std::string_view all(text);
    if (all.size() <= longest) {
        add(all);
    } else {
        add(all.substr(0, head));
        shown += " [... " + std::to_string(all.size() - head - tail) + " characters ...] ";
        add(all.substr(all.size() - tail));
    }
    return shown;
}

Refusal::Refusal(const std::string& message) : std::runtime_error(one_line(message)) {}

void complain(const std::string& message) { std::fprintf(stderr, "talveron: %s\n", one_line(message).c_str()); }

namespace {
bool g_quiet = false;
}

void set_quiet(bool quiet) { g_quiet = quiet; }
bool quiet() { return g_quiet; }

void warn(const std::string& message) {
    if (!g_quiet) std::fprintf(stderr, "talveron: warning: %s\n", one_line(message).c_str());
}

std::string error_text(int err) { return std::strerror(err); }
// Call this before any other library call can change errno.
std::string error_text() { return error_text(errno); }
