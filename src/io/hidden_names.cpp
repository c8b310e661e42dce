/*
 * Builds, recognises and removes the hidden names used beside an output. temp_name_for appends a
 * kind and six characters to the base; is_hidden_of rebuilds such a name and compares all but
 * those six, so a long base is cut the same way on both sides. remove_hidden_of applies that test
 * to a whole folder.
 */
#include "hidden_names.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

std::string hidden_name(const std::string& base, const std::string& tag) {
    // Room left for the base after the dot and the tag, so the tag is never cut. With a NAME_MAX
    // of 255 and an 11-character tag, 243 bytes of the base remain.
    const std::size_t room = NAME_MAX - 1 - tag.size();
    std::string name(1, '.');
    name.append(base, 0, std::min(base.size(), room));
    name.append(tag);
    return name;
}

std::string temp_name_for(const std::string& base, std::uint64_t random, const char* kind) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix = kind;
    for (int n = 0; n < 6; ++n) {
        // Base 62, lowest digit first: 0 gives "aaaaaa" and 63 gives "bbaaaa".
        suffix.push_back(digits[random % 62]);
        random /= 62;
    }
    return hidden_name(base, suffix);
}

bool is_hidden_of(const std::string& entry, const std::string& base, const char* kind) {
    const std::string probe = temp_name_for(base, 0, kind);
    const bool longer_allowed = std::strcmp(kind, ".tmp-") == 0;
    return (entry.size() == probe.size() || (longer_allowed && entry.size() > probe.size())) &&
           entry.compare(0, probe.size() - 6, probe, 0, probe.size() - 6) == 0;
}

// Removes the temporaries and links of `final_names` in a folder: under the
// lock, none of them belongs to a run still going.
void remove_hidden_of(int dir_fd, const std::vector<std::string>& final_names) {
    // closedir also closes the descriptor it was given; the duplicate keeps dir_fd open for the
    // unlinkat calls.
    const int fd = dup(dir_fd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    // Names are gathered first and deleted after the walk, so the folder does not change under
    // readdir.
    std::vector<std::string> stale;
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.empty() || entry[0] != '.') continue;
        for (const std::string& final_name : final_names) {
            if (is_hidden_of(entry, final_name, ".tmp-") || is_hidden_of(entry, final_name, ".old-")) {
                stale.push_back(entry);
                break;
            }
        }
    }
    closedir(d);
    for (const std::string& entry : stale) unlinkat(dir_fd, entry.c_str(), 0);
}

std::uint64_t next_random() {
    static std::atomic<std::uint64_t> state{0};
    std::uint64_t s = state.load();
    if (s == 0) {
        s = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ULL ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // splitmix64
    s += 0x9E3779B97F4A7C15ULL;
    state.store(s);
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
