#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "run.h"

namespace {

unsigned long long saturating_mul(unsigned long long a, unsigned long long b) {
    if (b != 0 && a > ULLONG_MAX / b) return ULLONG_MAX;
    return a * b;
}

unsigned long long saturating_add(unsigned long long a, unsigned long long b) {
    return a > ULLONG_MAX - b ? ULLONG_MAX : a + b;
}

// A number in a file of the kernel's, or 0 ("max", missing, unreadable).
unsigned long long number_in(const std::string& path) {
    std::ifstream f(path);
    std::string word;
    if (!(f >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return 0;
    try {
        return std::stoull(word);
    } catch (...) {
        return 0;
    }
}

// The process's address space now, from /proc/self/statm (pages).
unsigned long long address_space_in_use() {
    std::ifstream f("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(f >> pages)) return 0;
    return saturating_mul(pages, static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

// The process's resident memory now, from /proc/self/statm (pages).
unsigned long long resident_now() {
    std::ifstream f("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (!(f >> size >> resident)) return 0;
    return saturating_mul(resident, static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

// The least of what the address-space and data limits leave, ULLONG_MAX
// without them.
unsigned long long left_by_limits() {
    unsigned long long usable = ULLONG_MAX;
    const unsigned long long in_use = address_space_in_use();
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit l{};
        if (getrlimit(resource, &l) == 0 && l.rlim_cur != RLIM_INFINITY) {
            const auto cap = static_cast<unsigned long long>(l.rlim_cur);
            usable = std::min(usable, cap > in_use ? cap - in_use : 0ULL);
        }
    }
    return usable;
}

// The least of the machine's memory and the control group's limit.
unsigned long long memory_limit() {
    unsigned long long usable = ULLONG_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) usable = saturating_mul(static_cast<unsigned long long>(pages), page_size);
    if (const unsigned long long group = process_cgroup_memory_limit(); group > 0) {
        usable = std::min(usable, group);
    }
    return usable;
}

}  // namespace

unsigned long long run_peak_bytes(long long lines, long long columns, const RunShape& shape) {
    const auto lig = static_cast<unsigned long long>(std::max(0LL, lines));
    const auto col = static_cast<unsigned long long>(std::max(0LL, columns));
    const unsigned long long pixels = saturating_mul(lig, col);
    unsigned long long per_pixel = 24;
    if (shape.read_by_gdal || shape.vector_burn) per_pixel += 4;
    if (shape.refined) per_pixel += 24;
    // From vector lines the refined surface comes from the lines: the faces
    // and each pixel's two nearest segments besides the surface (20 bytes
    // more; 66 in all were measured on the command line, the test
    // MemoryEstimate holds it), and some 52 bytes a segment, which the
    // estimate made before the lines are read cannot count.
    if (shape.refined && shape.vector_burn) per_pixel += 20;
    unsigned long long peak = saturating_add(saturating_mul(pixels, per_pixel), saturating_mul(lig, 5 * sizeof(void*)));
    if (shape.geotiff) {
        // GDAL's cache holds at most 5 % of the machine's memory by default.
        const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        const unsigned long long cache =
            pages > 0 && page_size > 0 ? static_cast<unsigned long long>(pages) / 20 * page_size : ULLONG_MAX;
        peak = saturating_add(peak, std::min(saturating_mul(col, 256 * 4), cache));
        peak = saturating_add(peak, saturating_mul(saturating_mul(std::min(lig, 256ULL), col), 4));
    }
    if (shape.vector_burn) peak = std::max(peak, saturating_mul(pixels, 30));
    return peak;
}

unsigned long long cgroup_memory_limit(const std::string& proc_self_cgroup, const std::string& cgroup_root) {
    unsigned long long limit = 0;
    auto least = [&limit](unsigned long long v) {
        if (v > 0 && (limit == 0 || v < limit)) limit = v;
    };
    std::istringstream lines(proc_self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-ID:controllers:path
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        const bool v2 = controllers.empty();
        const bool v1 = ("," + controllers + ",").find(",memory,") != std::string::npos;
        if (!v2 && !v1) continue;
        const std::string base = cgroup_root + (v1 ? "/memory" : "");
        // The group and every group above it may hold a limit.
        for (;;) {
            const std::string at = base + (path == "/" ? std::string() : path);
            least(number_in(at + (v2 ? "/memory.max" : "/memory.limit_in_bytes")));
            if (path.empty() || path == "/") break;
            const auto slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
        }
    }
    // cgroup v1 says "no limit" with a number near 2^63.
    return limit >= (1ULL << 62) ? 0 : limit;
}

unsigned long long process_cgroup_memory_limit() {
    std::ifstream f("/proc/self/cgroup");
    std::ostringstream text;
    text << f.rdbuf();
    return cgroup_memory_limit(text.str(), "/sys/fs/cgroup");
}

unsigned long long usable_memory() { return std::min(memory_limit(), left_by_limits()); }

unsigned long long usable_memory_left(unsigned long long reserved) {
    const unsigned long long limit = memory_limit();
    const unsigned long long resident = resident_now();
    const unsigned long long by_limits = left_by_limits();
    return std::min(limit > resident ? limit - resident : 0ULL,
                    by_limits == ULLONG_MAX ? by_limits : by_limits > reserved ? by_limits - reserved : 0ULL);
}

std::string bytes_text(unsigned long long bytes) {
    char buf[64];
    const double b = static_cast<double>(bytes);
    if (b >= 1024.0 * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, " (%.1f GiB)", b / (1024.0 * 1024 * 1024));
    } else {
        std::snprintf(buf, sizeof buf, " (%.1f MiB)", b / (1024.0 * 1024));
    }
    return std::to_string(bytes) + " bytes" + buf;
}

double cell_size_that_fits(double cell, unsigned long long needed, unsigned long long available) {
    if (available == 0) return 0;
    const double k = std::sqrt(static_cast<double>(needed) / static_cast<double>(available));
    const double exact = cell * std::max(1.0, k) * 1.01;  // a little room: the grid grows by a cell each way
    const double unit = std::pow(10.0, std::floor(std::log10(exact)) - 1);
    return std::ceil(exact / unit) * unit;
}
