// What the benchmarks of the tiled run's stages measure: wall time, and the
// peak resident set of this process above a point (Linux: /proc/self).
#ifndef TALVERON_BENCH_CLOCK_H
#define TALVERON_BENCH_CLOCK_H

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status, in kB; -1 when absent.
inline long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    }
    return -1;
}

// The peak resident set reset to the present one; returns it (kB).
inline long reset_peak() {
    malloc_trim(0);  // what was freed given back, so that it is counted again when taken
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:");
}

// Peak above the reset, in bytes.
inline double peak_since(long base_kb) { return 1024.0 * static_cast<double>(status_kb("VmHWM:") - base_kb); }

}  // namespace bench

#endif
