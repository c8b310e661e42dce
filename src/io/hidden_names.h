// The hidden names beside an output: its temporaries (.NAME.tmp-XXXXXX),
// the links that keep an earlier file during a commit (.NAME.old-XXXXXX),
// and the set's lock and journal (.NAME.lock, .NAME.journal ...).
#ifndef TALVERON_HIDDEN_NAMES_H
#define TALVERON_HIDDEN_NAMES_H

#include <cstdint>
#include <string>
#include <vector>

// "." + NAME + tag, NAME cut when the whole would exceed the longest file
// name.
std::string hidden_name(const std::string& base, const std::string& tag);

// ".NAME.tmp-" and six random characters (".NAME.old-..." for the links
// that keep earlier outputs during a commit).
std::string temp_name_for(const std::string& base, std::uint64_t random, const char* kind = ".tmp-");

// Whether `entry` is a name temp_name_for(base, any, kind) gives; for a
// temporary, also a file another writer made beside one, named after it
// (GDAL's ".NAME.tmp-XXXXXX.aux.xml").
bool is_hidden_of(const std::string& entry, const std::string& base, const char* kind);

// Removes the temporaries and links of `final_names` in a folder: under the
// lock, none of them belongs to a run still going.
void remove_hidden_of(int dir_fd, const std::vector<std::string>& final_names);

// The random part of the next hidden name (splitmix64, seeded from the
// process and the clock).
std::uint64_t next_random();

#endif
