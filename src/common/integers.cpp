/*
 * Parses decimal integers from a stream by peeking before taking, so the character that ends a
 * number stays unread. read_integers calls read_int for each item, and read_int starts with
 * skip_space; a target is written only when its item is valid.
 */
#include "integers.h"

#include <cctype>
#include <climits>
#include <cstdint>

bool skip_space(std::istream& in) {
    for (;;) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof()) return false;
        if (!std::isspace(static_cast<unsigned char>(c))) return true;
        in.get();
    }
}

IntRead read_int(std::istream& in, int& value) {
    if (!skip_space(in)) return IntRead::end;
    bool negative = false;
    bool signed_ = false;
    int c = in.peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        signed_ = true;
        in.get();
        c = in.peek();
    }
    if (c == std::char_traits<char>::eof() || !std::isdigit(static_cast<unsigned char>(c))) {
        if (signed_) {
            in.clear();
            in.unget();  // so that the message shows the whole word
        }
        return IntRead::not_a_number;
    }
    std::int64_t magnitude = 0;
    bool overflow = false;
    while (c != std::char_traits<char>::eof() && std::isdigit(static_cast<unsigned char>(c))) {
        in.get();
        // Once the value is too large the remaining digits are still consumed but no longer added,
        // so the 64-bit sum cannot wrap. The limit is INT_MAX + 1 because -2147483648 is valid:
        // its magnitude 2147483648 passes here, and without the minus sign the check after the
        // loop rejects it.
        if (!overflow) {
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > static_cast<std::int64_t>(INT_MAX) + 1) overflow = true;
        }
        c = in.peek();
    }
    const std::int64_t v = negative ? -magnitude : magnitude;
    if (overflow || v > INT_MAX || v < INT_MIN) return IntRead::overflow;
    value = static_cast<int>(v);
    return IntRead::ok;
}

int read_integers(std::istream& in, int* values, int count, bool& overflow) {
    overflow = false;
    for (int n = 0; n < count; ++n) {
        switch (read_int(in, values[n])) {
            case IntRead::ok:
                break;
            case IntRead::overflow:
                overflow = true;
                return n;
            default:
                // The index equals the number stored so far: "12 7 x" with a count of 3 returns 2.
                return n;
        }
    }
    return count;
}

