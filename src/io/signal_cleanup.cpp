#include "signal_cleanup.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int max_temp_files = 64;

struct TempSlot {
    std::atomic<bool> taken{false};  // reserved by an OutputSet
    std::atomic<bool> live{false};   // the name below is a file of ours to remove
    int dir_fd = -1;
    char name[NAME_MAX + 1] = {};
};
TempSlot g_slots[max_temp_files];

// The signals whose default action ends the process: after any of them the
// temporary files are removed before the process ends as the signal would
// have ended it.  SIGABRT covers an uncaught exception; SIGXFSZ is ignored
// instead (a write past a file-size limit fails and is reported).
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};  // raised again by the faulting instruction
constexpr int other_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGTERM,   SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS, SIGIO,
#ifdef SIGSTKFLT
                                 SIGSTKFLT,
#endif
#ifdef SIGPWR
                                 SIGPWR,
#endif
};
struct sigaction g_previous[NSIG];
sigset_t g_cleanup_set;

// While the outputs are being renamed, a signal is held back until every
// rename is done: the earlier result is replaced whole or not at all.
std::atomic<bool> g_renaming{false};
std::atomic<int> g_held_signal{0};

// The lock files of the set being written (the set's own, then those of
// its outputs in other folders), removed with the temporaries.
struct LockSlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> live{false};
    int dir_fd = -1;
    char name[NAME_MAX + 1] = {};
};
constexpr int max_lock_files = 8;
LockSlot g_locks[max_lock_files];

void remove_live_temps() {
    for (TempSlot& s : g_slots) {
        if (s.live.load()) unlinkat(s.dir_fd, s.name, 0);
    }
    for (LockSlot& l : g_locks) {
        if (l.live.load()) unlinkat(l.dir_fd, l.name, 0);
    }
}

bool is_fault(int sig) {
    for (int f : fault_signals) {
        if (f == sig) return true;
    }
    return false;
}

extern "C" void remove_temps_and_die(int sig) {
    const bool fault = is_fault(sig);
    if (g_renaming.load()) {
        // The commit's journal finishes what the renames started; an
        // asynchronous signal waits for the last rename (commit() raises it
        // again), a fault cannot wait and leaves the rest to the journal.
        if (!fault) {
            g_held_signal.store(sig);
            if (g_renaming.load()) return;  // checked twice: the renames may have ended meanwhile
        }
    }
    if (!g_renaming.load()) {
        bool any = false;
        for (TempSlot& s : g_slots) any = any || s.live.load();
        remove_live_temps();
        if (any && sig == SIGABRT) {
            // An abort (an OpenMP runtime that cannot start its threads, an
            // uncaught exception) gets one line of ours after its own.
            static const char line[] =
                "talveron: the run was aborted before its outputs were complete (see above); no earlier output "
                "was replaced\n";
            (void)!::write(2, line, sizeof line - 1);
        }
    }
    // Hand the signal on as it would have been handled without us: the
    // default action ends the process once this handler returns (a fault
    // happens again when it returns).
    sigaction(sig, &g_previous[sig], nullptr);
    if (!fault) raise(sig);
}

// A process ended by exit() while outputs are open (a library that cannot
// start its threads calls exit(1)) removes them too, and says so.
extern "C" void remove_temps_at_exit() {
    if (g_renaming.load()) return;
    bool any = false;
    for (TempSlot& s : g_slots) any = any || s.live.load();
    if (!any) return;
    remove_live_temps();
    static const char line[] =
        "talveron: the run ended before its outputs were complete (see above); no earlier output was replaced\n";
    (void)!::write(2, line, sizeof line - 1);
}

void take_signal(int sig, const sigset_t& mask) {
    sigaction(sig, nullptr, &g_previous[sig]);
    // Only a signal left at its default action is taken over: one the caller
    // ignores (nohup, a background job) stays ignored, and one a host
    // program handles (a test harness, a fuzzer's timer) keeps its handler.
    if ((g_previous[sig].sa_flags & SA_SIGINFO) != 0 || g_previous[sig].sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sa.sa_handler = remove_temps_and_die;
    sa.sa_mask = mask;
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
    sigaddset(&g_cleanup_set, sig);
}

void install_handlers_once() {
    sigemptyset(&g_cleanup_set);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : other_signals) sigaddset(&mask, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&mask, sig);
    for (int sig : fault_signals) take_signal(sig, mask);
    for (int sig : other_signals) take_signal(sig, mask);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_signal(sig, mask);
    // Past a file-size limit a write should fail (EFBIG) and be reported
    // like a full disk, instead of the process being killed by SIGXFSZ.
    struct sigaction xfsz {};
    sigaction(SIGXFSZ, nullptr, &xfsz);
    if (xfsz.sa_handler == SIG_DFL) std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(remove_temps_at_exit);
}

}  // namespace

void install_cleanup_handlers() {
    static std::once_flag once;
    std::call_once(once, install_handlers_once);
}

int reserve_temp_slot() {
    for (int i = 0; i < max_temp_files; ++i) {
        bool expected = false;
        if (g_slots[i].taken.compare_exchange_strong(expected, true)) return i;
    }
    return -1;  // more temporary files at once than the table holds: not removed on a signal
}

void name_temp_slot(int slot, int dir_fd, const std::string& name) {
    TempSlot& s = g_slots[slot];
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.dir_fd = dir_fd;
}

void arm_temp_slot(int slot) { g_slots[slot].live.store(true); }

void release_temp_slot(int slot) {
    if (slot < 0) return;
    g_slots[slot].live.store(false);
    g_slots[slot].dir_fd = -1;
    g_slots[slot].taken.store(false);
}

int register_lock(int dir_fd, const std::string& lock) {
    BlockSignals hold;
    for (int i = 0; i < max_lock_files; ++i) {
        bool expected = false;
        if (!g_locks[i].taken.compare_exchange_strong(expected, true)) continue;
        std::memcpy(g_locks[i].name, lock.c_str(), lock.size() + 1);
        g_locks[i].dir_fd = dir_fd;
        g_locks[i].live.store(true);
        return i;
    }
    return -1;
}

void release_lock(int slot) {
    if (slot < 0) return;
    g_locks[slot].live.store(false);
    g_locks[slot].dir_fd = -1;
    g_locks[slot].taken.store(false);
}

BlockSignals::BlockSignals() { pthread_sigmask(SIG_BLOCK, &g_cleanup_set, &saved_); }
BlockSignals::~BlockSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

HoldSignals::HoldSignals() { g_renaming.store(true); }
HoldSignals::~HoldSignals() {
    g_renaming.store(false);
    if (const int sig = g_held_signal.exchange(0)) raise(sig);
}
