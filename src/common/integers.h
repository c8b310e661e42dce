// Whole numbers in text, read the way a C "%d" read takes them: leading
// white space, an optional sign, digits; whatever follows the digits stays
// for the next read.
#ifndef TALVERON_INTEGERS_H
#define TALVERON_INTEGERS_H

#include <istream>

// Skips white space; false at the end of the text.
bool skip_space(std::istream& in);

enum class IntRead { ok, end, not_a_number, overflow };

// One "%d" item.  `end` at the end of the text; `not_a_number` leaves the
// word (its sign included) unread; `overflow` for a value outside the int
// range, whose digits are consumed.
IntRead read_int(std::istream& in, int& value);

// Reads up to `count` integers with the "%d%d..." rule (any white space
// between them).  Returns how many were read; stops at the first thing that
// is not an integer.  `overflow` is set when one was outside the int range.
int read_integers(std::istream& in, int* values, int count, bool& overflow);

#endif
