#include "tiled_run.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "memory_budget.h"
#include "area_records.h"
#include "zone_records.h"
#include "messages.h"
#include "tile_tasks.h"

unsigned long long strip_cell_bytes(int threads) {
    return std::max<unsigned long long>(zone_records::interpolation_cell_bytes(threads), zone_records::zone_scan_cell_bytes);
}

unsigned long long task_bytes(long long strip_lines, long long nb_col, int threads) {
    const auto cells = static_cast<unsigned long long>(std::max(0LL, strip_lines)) *
                       static_cast<unsigned long long>(std::max(0LL, nb_col));
    const unsigned long long per_cell = strip_cell_bytes(threads);
    return cells > ULLONG_MAX / per_cell ? ULLONG_MAX : cells * per_cell;
}

TilePlan plan_tiles(long long nb_lig, long long nb_col, unsigned long long budget, int threads) {
    threads = std::max(1, threads);
    const unsigned long long one_line = task_bytes(1, nb_col, 1);
    if (budget < one_line) {
        throw Refusal("a memory budget of " + bytes_text(budget) + " cannot hold one line of a tiled task on " +
                      std::to_string(nb_col) + " columns, which takes " + bytes_text(one_line));
    }
    const long long lines = std::max(1LL, nb_lig);
    // As many tasks at once as the threads, while each still gets strips of
    // the preferred height (or the whole grid shared among them); else
    // fewer tasks, of more threads each.
    const long long wanted = std::min<long long>(preferred_strip_lines, (lines + threads - 1) / threads);
    int tasks = threads;
    auto line_of = [&](int t) { return task_bytes(1, nb_col, std::max(1, threads / t)); };
    while (tasks > 1 &&
           budget / static_cast<unsigned long long>(tasks) < line_of(tasks) * static_cast<unsigned long long>(wanted)) {
        --tasks;
    }
    TilePlan p;
    p.parallel_tasks = tasks;
    p.task_threads = std::max(1, threads / tasks);
    p.task_bytes = budget / static_cast<unsigned long long>(tasks);
    // A task of many threads takes more per cell (a byte per thread): fewer
    // threads when that leaves it no line.
    while (p.task_threads > 1 && p.task_bytes < task_bytes(1, nb_col, p.task_threads)) --p.task_threads;
    const unsigned long long fit = p.task_bytes / task_bytes(1, nb_col, p.task_threads);
    // No higher than needed for every task to have a strip, and no more
    // tasks than strips.
    const long long share = (lines + tasks - 1) / tasks;
    p.strip_lines = static_cast<int>(std::max<long long>(
        1, std::min<long long>(static_cast<long long>(std::min<unsigned long long>(fit, INT_MAX)), share)));
    const long long strips = (lines + p.strip_lines - 1) / p.strip_lines;
    if (strips < tasks) {
        tasks = static_cast<int>(strips);
        p.parallel_tasks = tasks;
        p.task_threads = std::max(1, threads / tasks);
        p.task_bytes = budget / static_cast<unsigned long long>(tasks);
        while (p.task_threads > 1 && p.task_bytes < task_bytes(p.strip_lines, nb_col, p.task_threads)) --p.task_threads;
    }
    return p;
}

TilePlan plan_tiles_of_height(long long nb_lig, int strip_lines, int threads) {
    TilePlan p;
    p.strip_lines = std::max(1, strip_lines);
    const long long strips = (std::max(1LL, nb_lig) + p.strip_lines - 1) / p.strip_lines;
    p.parallel_tasks = static_cast<int>(std::max(1LL, std::min<long long>(std::max(1, threads), strips)));
    p.task_threads = std::max(1, std::max(1, threads) / p.parallel_tasks);
    p.task_bytes = 0;
    return p;
}

namespace {

// The stages' progress: each stage an equal share, a task its share of it.
class StageProgress {
public:
    StageProgress(const std::function<void(double)>& report, int stages) : report_(report), stages_(stages) {}
    void begin(int tasks) {
        tasks_ = std::max(1, tasks);
        done_ = 0;
    }
    // After a task, on the thread that ran it.
    void task_done() {
        if (!report_) return;
        std::lock_guard<std::mutex> hold(mutex_);
        ++done_;
        report_(std::min(1.0, (stage_ + static_cast<double>(done_) / tasks_) / stages_));
    }
    void end() { ++stage_; }

private:
    const std::function<void(double)>& report_;
    int stages_;
    int stage_ = 0;
    int tasks_ = 1;
    int done_ = 0;
    std::mutex mutex_;
};

// The tests' fault: TALVERON_TILE_FAULT=STAGE:N makes task N of the stage
// (its key: zone_scan, interpolation, area_scan, gap_filling,
// strip_finish, smoothing) fail, STAGE:N:stall makes it wait until the
// process is ended.
void injected_fault(const char* key, int k) {
    const char* fault = std::getenv("TALVERON_TILE_FAULT");
    if (fault == nullptr) return;
    const std::string f = fault, at = std::string(key) + ":" + std::to_string(k);
    if (f == at) throw Refusal(std::string("the fault TALVERON_TILE_FAULT=") + fault + " in task " + std::to_string(k));
    if (f == at + ":stall") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

Refusal as_refusal(std::exception_ptr e, const std::string& where) {
    try {
        std::rethrow_exception(e);
    } catch (const Refusal& r) {
        return r;
    } catch (const std::bad_alloc&) {
        return Refusal("out of memory in " + where + " of the tiled run");
    } catch (const std::exception& x) {
        return Refusal("internal error in " + where + " of the tiled run: " + x.what());
    } catch (...) {
        return Refusal("internal error in " + where + " of the tiled run");
    }
}

// Runs task(0) .. task(count - 1) on up to `parallel` threads, each at
// `threads` OpenMP threads.  With a cost (the bytes task k takes) and a
// budget, a task starts only when its cost fits beside the tasks running,
// or alone: the tasks running never hold more than the budget together,
// but one that takes more by itself.
template <class Task>
void run_stage(const char* key, const char* stage, const char* unit, int count, int parallel, int threads,
               StageProgress& progress, const Task& task,
               const std::function<unsigned long long(int)>& cost = {}, unsigned long long budget = 0) {
    progress.begin(count);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_failure;
    int failed_at = -1;
    std::mutex failure_mutex;
    std::mutex memory_mutex;
    std::condition_variable room;
    unsigned long long held = 0;
    int running = 0;
    auto fail = [&](int k) {
        {
            std::lock_guard<std::mutex> hold(failure_mutex);
            if (!first_failure) {
                first_failure = std::current_exception();
                failed_at = k;
            }
        }
        std::lock_guard<std::mutex> hold(memory_mutex);
        failed.store(true);
        room.notify_all();
    };
    auto worker = [&] {
        omp_set_num_threads(threads);
        for (;;) {
            if (failed.load()) return;
            const int k = next.fetch_add(1);
            if (k >= count) return;
            const bool metered = cost && budget > 0;
            unsigned long long c = 0;
            if (metered) {
                try {
                    c = cost(k);
                } catch (...) {
                    fail(k);
                    return;
                }
                std::unique_lock<std::mutex> hold(memory_mutex);
                room.wait(hold, [&] { return failed.load() || running == 0 || held + c <= budget; });
                if (failed.load()) return;
                held += c;
                ++running;
            }
            bool ok = true;
            try {
                injected_fault(key, k);
                task(k);
                progress.task_done();
            } catch (...) {
                ok = false;
                fail(k);
            }
            if (metered) {
                std::lock_guard<std::mutex> hold(memory_mutex);
                held -= c;
                --running;
                room.notify_all();
            }
            if (!ok) return;
        }
    };
    const int workers = std::max(1, std::min(parallel, count));
    if (workers == 1) {
        // On this thread, its OpenMP count put back after.
        const int before = omp_get_max_threads();
        worker();
        omp_set_num_threads(before);
    } else {
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(workers));
        try {
            for (int w = 0; w < workers; ++w) pool.emplace_back(worker);
        } catch (...) {
            {
                std::lock_guard<std::mutex> hold(memory_mutex);
                failed.store(true);
                room.notify_all();
            }
            for (std::thread& t : pool) t.join();
            throw Refusal(std::string("cannot start the threads of the ") + stage + " of the tiled run");
        }
        for (std::thread& t : pool) t.join();
    }
    if (first_failure) {
        throw as_refusal(first_failure, std::string("the ") + stage + " (" + unit + " " + std::to_string(failed_at) + ")");
    }
    progress.end();
}

template <class Merge>
auto run_merge(const char* stage, const Merge& merge) {
    try {
        return merge();
    } catch (...) {
        throw as_refusal(std::current_exception(), std::string("the ") + stage);
    }
}

}  // namespace

void run_tile_tasks(const TileJob& job, int parallel_tasks, const std::function<void(double)>& progress) {
    const int strips = job.store.plan().strips();
    const bool smooths = final_kind(job) != "done";
    StageProgress stages(progress, smooths ? 6 : 5);
    const int parallel = std::max(1, parallel_tasks);
    const int threads = std::max(1, job.threads);
    // Stage times on stderr with TALVERON_TIMINGS, as the one-piece run's
    // phases ("talveron: timing tiles_STAGE SECONDS").
    PhaseClock clock;
    run_stage("zone_scan", "zone scan", "strip", strips, parallel, threads, stages, [&](int s) { zone_scan_task(job, s); });
    clock.lap("tiles_zone_scan");
    run_merge("zone merge", [&] { zone_merge_task(job); });
    clock.lap("tiles_zone_merge");
    run_stage("interpolation", "interpolation", "strip", strips, parallel, threads, stages,
              [&](int s) { interpolation_task(job, s); });
    clock.lap("tiles_interpolation");
    run_stage("area_scan", "area scan", "strip", strips, parallel, threads, stages, [&](int s) { area_scan_task(job, s); });
    clock.lap("tiles_area_scan");
    const int groups = run_merge("area merge", [&] { return area_merge_task(job); });
    clock.lap("tiles_area_merge");
    run_stage("gap_filling", "gap filling", "area group", groups, parallel, threads, stages,
              [&](int g) {
                  // A group above a task's share runs with the room the
                  // stage makes for it (the whole budget when alone).
                  if (job.task_bytes > 0 && area_group_bytes(job, g) > job.task_bytes) {
                      TileJob roomier = job;
                      roomier.task_bytes = job.task_bytes * static_cast<unsigned long long>(parallel);
                      area_fill_task(roomier, g);
                  } else {
                      area_fill_task(job, g);
                  }
              },
              // A group's window, as its estimate says: one above a task's
              // share runs alone, within the stage's whole budget.
              [&](int g) { return static_cast<unsigned long long>(area_group_bytes(job, g)); },
              job.task_bytes * static_cast<unsigned long long>(parallel));
    clock.lap("tiles_gap_filling");
    run_stage("strip_finish", "strip finish", "strip", strips, parallel, threads, stages, [&](int s) { strip_finish_task(job, s); });
    clock.lap("tiles_strip_finish");
    // What no later stage reads goes, so that the folder holds some 14
    // bytes a cell at most rather than 18.
    for (const char* kind : {"input", "filled", "codes"}) {
        for (int s = 0; s < strips; ++s) ::unlink(job.store.strip_path(kind, s).c_str());
    }
    if (smooths) {
        run_stage("smoothing", "smoothing", "strip", strips, parallel, threads, stages, [&](int s) { smoothing_task(job, s); });
        clock.lap("tiles_smoothing");
    }
}
