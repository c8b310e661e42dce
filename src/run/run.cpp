#include "run.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NRUTIL.h"
#include "memory_budget.h"
#include "parallel.h"
#include "messages.h"

Run::~Run() { release_grids(*this); }

bool make_grids(Run& run, int nb_lig, int nb_col) {
    release_grids(run);
    run.nb_lig = nb_lig;
    run.nb_col = nb_col;
    run.tab = usmatrice(nb_col, nb_lig);
    run.itab = run.tab ? imatrice(nb_col, nb_lig) : nullptr;
    run.itab1 = run.itab ? imatrice(nb_col, nb_lig) : nullptr;
    run.itab2 = run.itab1 ? imatrice(nb_col, nb_lig) : nullptr;
    run.itab3 = run.itab2 ? usmatrice(nb_col, nb_lig) : nullptr;
    if (run.itab3 == nullptr) {
        release_grids(run);
        return false;
    }
    return true;
}

namespace {

// Grids of at least this many cells are given back on threads of their own.
constexpr long long large_grid = 1LL << 22;

bool large(const Run& run) { return static_cast<long long>(run.nb_lig) * run.nb_col >= large_grid; }

// Runs the jobs, on threads of their own when asked and while threads can
// be started, the rest on this thread; returns when all are done.
void run_jobs(std::vector<std::function<void()>>& jobs, bool threads) {
    std::vector<std::thread> started;
    if (threads) {
        try {
            started.reserve(jobs.size());
            for (std::size_t k = 1; k < jobs.size(); ++k) {
                started.emplace_back(jobs[k]);
                jobs[k] = nullptr;
            }
        } catch (const std::exception&) {
            // No more threads: the jobs left run here.
        }
    }
    for (auto& job : jobs) {
        if (job) job();
    }
    for (auto& t : started) t.join();
}

}  // namespace

void release_grids(Run& run) {
    const int lig = run.nb_lig;
    std::vector<std::function<void()>> jobs;
    jobs.reserve(5);
    for (zone_t** g : {run.tab}) jobs.emplace_back([g, lig] { frusmatrice(g, lig); });
    for (int** g : {run.itab, run.itab1, run.itab2}) jobs.emplace_back([g, lig] { frimatrice(g, lig); });
    for (unsigned short** g : {run.itab3}) jobs.emplace_back([g, lig] { frusmatrice(g, lig); });
    run.tab = nullptr;
    run.itab = run.itab1 = run.itab2 = nullptr;
    run.itab3 = nullptr;
    run_jobs(jobs, large(run));
}

namespace {

// a * b + c, saturated.
unsigned long long mul_add(unsigned long long a, unsigned long long b, unsigned long long c) {
    if (b != 0 && a > (ULLONG_MAX - c) / b) return ULLONG_MAX;
    return a * b + c;
}

}  // namespace

unsigned long long grid_bytes(int nb_lig, int nb_col) {
    const auto lig = static_cast<unsigned long long>(nb_lig < 0 ? 0 : nb_lig);
    const auto col = static_cast<unsigned long long>(nb_col < 0 ? 0 : nb_col);
    // lig * col < 2^62: 16 * lig * col may wrap, so saturate.
    return mul_add(lig * col, 16, mul_add(lig, 5 * sizeof(void*), 0));
}

void allocate_grids(Run& run, const std::string& source) {
    const int lig = run.nb_lig;
    const int col = run.nb_col;
    const unsigned long long bytes = grid_bytes(lig, col);
    // The allocator hands out address space freely and the process would be
    // killed only once the grids are touched: refuse sizes beyond the
    // machine's memory here, while nothing has been written.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const bool too_large = pages > 0 && page_size > 0 &&
                           bytes > static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    // A control group's limit (a container's) ends the process the same way.
    const unsigned long long group = process_cgroup_memory_limit();
    const bool over_group = !too_large && group > 0 && bytes > group;
    if (too_large || over_group || !make_grids(run, lig, col)) {
        throw Refusal("cannot allocate the grids for the " + std::to_string(lig) + " lines x " + std::to_string(col) +
                      " columns of " + source + " (" + std::to_string(bytes) + " bytes" +
                      (too_large    ? ", more than this machine's memory)"
                       : over_group ? ", more than the " + std::to_string(group) + " bytes of its control group)"
                                    : std::string(")")));
    }
    run.check_memory = [source, lig, col](unsigned long long needed, const std::string& what) {
        // Each thread of the steps may reserve an arena of its own.
        const unsigned long long left =
            usable_memory_left(static_cast<unsigned long long>(region_threads()) * thread_arena_bytes);
        if (needed <= left) return;
        throw Refusal("the refined surface of the " + std::to_string(lig) + " lines x " + std::to_string(col) +
                      " columns of " + source + " needs " + bytes_text(needed) + " more for " + what +
                      ", more than the " + bytes_text(left) + " this run may still use");
    };
}

std::int64_t band_count(int lower, int upper, int interval) {
    return (static_cast<std::int64_t>(upper) - lower) / interval;
}

bool set_band_table(Run& run, int lower, int upper, int interval) {
    if (interval == 0) return false;
    const std::int64_t count = band_count(lower, upper, interval);
    if (count > max_bands) return false;
    const int nbplage = count > 0 ? static_cast<int>(count) : 0;
    run.upper_value = upper;
    run.interval = interval;
    run.nbplage = nbplage;  // a count of 0 or less means no band
    run.mit.assign(static_cast<std::size_t>(nbplage) + 2, 0);
    run.mat.assign(static_cast<std::size_t>(nbplage) + 2, 0);
    run.mit[1] = lower;
    // mat[1] is formed even when there is no band; with no band it is never
    // read, and an extreme lower altitude must not overflow, so it wraps.
    run.mat[1] = static_cast<int>(static_cast<std::uint32_t>(lower) + static_cast<std::uint32_t>(interval));
    // Within the count every contour value lies between lower and upper, so
    // no sum below overflows.
    for (int k = 2; k <= nbplage; ++k) {
        run.mit[k] = run.mit[k - 1] + interval;
        run.mat[k] = run.mit[k] + interval;
    }
    return true;
}

void say(Run& run, const char* fmt, ...) {
    char small[512];
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        run.out->write(small, n);
    } else {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, copy);
        run.out->write(big.data(), n);
    }
    va_end(copy);
}
