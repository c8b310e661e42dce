#include "output_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include <string>

#include "messages.h"

// ---------------------------------------------------------------------------
// Temporary outputs, and their removal when the process is interrupted
//
// Every output is written under a hidden temporary name in its final folder
// and renamed only once all of them are complete and on disk, so a run that
// stops early (a refusal, a full disk, Ctrl-C, a kill, a closed pipe) never
// leaves an empty or partial file in place of an earlier result.
//
// The signal handler must not allocate or follow pointers that the main flow
// frees, so the temporary files it may remove are kept in a fixed table:
// each slot holds the folder's descriptor and the file's name in it (a file
// name is at most NAME_MAX bytes, or it could not have been created).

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

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, install_handlers_once);
}

// Holds the cleanup signals back in the calling thread for a short section.
class BlockSignals {
public:
    BlockSignals() { pthread_sigmask(SIG_BLOCK, &g_cleanup_set, &saved_); }
    ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    BlockSignals(const BlockSignals&) = delete;
    BlockSignals& operator=(const BlockSignals&) = delete;

private:
    sigset_t saved_;
};

int reserve_slot() {
    for (int i = 0; i < max_temp_files; ++i) {
        bool expected = false;
        if (g_slots[i].taken.compare_exchange_strong(expected, true)) return i;
    }
    return -1;  // more temporary files at once than the table holds: not removed on a signal
}

void release_slot(int slot) {
    if (slot < 0) return;
    g_slots[slot].live.store(false);
    g_slots[slot].dir_fd = -1;
    g_slots[slot].taken.store(false);
}

// A file moved into place, or removed: its temporary name and its place in
// the signal table go.
void forget_temporary(OutputFile& f) {
    release_slot(f.slot);
    f.slot = -1;
    f.temp_name.clear();
    f.temp_path.clear();
}

// The cleanup signals held back while files are renamed, raised at the end.
struct HoldSignals {
    HoldSignals() { g_renaming.store(true); }
    ~HoldSignals() {
        g_renaming.store(false);
        if (const int sig = g_held_signal.exchange(0)) raise(sig);
    }
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;
};


// "." + NAME + tag, NAME cut when the whole would exceed the longest file
// name.
std::string hidden_name(const std::string& base, const std::string& tag) {
    const std::size_t room = NAME_MAX - 1 - tag.size();
    std::string name(1, '.');
    name.append(base, 0, std::min(base.size(), room));
    name.append(tag);
    return name;
}

// ".NAME.tmp-" and six random characters (".NAME.old-..." for the links
// that keep earlier outputs during a commit).
std::string temp_name_for(const std::string& base, std::uint64_t random, const char* kind = ".tmp-") {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix = kind;
    for (int n = 0; n < 6; ++n) {
        suffix.push_back(digits[random % 62]);
        random /= 62;
    }
    return hidden_name(base, suffix);
}

// Whether `entry` is a name temp_name_for(base, any, kind) gives; for a
// temporary, also a file another writer made beside one, named after it
// (GDAL's ".NAME.tmp-XXXXXX.aux.xml").
bool is_hidden_of(const std::string& entry, const std::string& base, const char* kind) {
    const std::string probe = temp_name_for(base, 0, kind);
    const bool longer_allowed = std::strcmp(kind, ".tmp-") == 0;
    return (entry.size() == probe.size() || (longer_allowed && entry.size() > probe.size())) &&
           entry.compare(0, probe.size() - 6, probe, 0, probe.size() - 6) == 0;
}

// Removes the temporaries and links of `final_names` in a folder: under the
// lock, none of them belongs to a run still going.
void remove_hidden_of(int dir_fd, const std::vector<std::string>& final_names) {
    const int fd = dup(dir_fd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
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

// Takes the lock file `lock` in a folder, waiting while another run holds
// it (saying so once, naming `what`).  Its descriptor, or -1 with errno.
int take_lock(int dir_fd, const std::string& lock, const std::string& what) {
    bool told = false;
    for (;;) {
        const int fd = openat(dir_fd, lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                if (!told) {
                    warn("the outputs " + what + " are being written by another run: waiting for it to finish");
                    told = true;
                }
                err = 0;
                while (flock(fd, LOCK_EX) != 0) {
                    if (errno != EINTR) {
                        err = errno;
                        break;
                    }
                }
            }
            if (err != 0) {
                close(fd);
                errno = err;
                return -1;
            }
        }
        // The run that held the lock removes its file before letting go:
        // holding the lock of a file no longer there guards nothing.
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && fstatat(dir_fd, lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return fd;
        }
        close(fd);
    }
}

// A lock file in the signal handler's table, so that an ending signal
// removes it; the slot, or -1 when the table is full.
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

}  // namespace

// ---------------------------------------------------------------------------
// The commit journal
//
// The renames that replace a set of earlier outputs cannot all happen at
// once, so the commit writes down what it is about to do, in a journal file
// beside the outputs, synced before the first rename:
//   talveron commit 2
//   R <temporary> <final> <link to the earlier file, or - if none, ! if none could be made>
//   D <final> <link>             (an earlier side file this run does not write)
//   end
// The journal appears whole or not at all (written as .NAME.journal, synced,
// renamed to .NAME.commit).  Before the first rename each earlier output is
// kept under a second hidden name (a hard link, .FINAL.old-XXXXXX).  If the
// process dies during the renames (a kill, a crash, a power cut), the next
// run on the same set finds the journal and finishes the renames: every
// temporary is complete and synced.  If a rename fails (a folder appeared
// under a final name), the journal is renamed .NAME.rollback and every step
// done is undone from the links; a run that dies during that is undone by
// the next run the same way.  A file of the set's folder is named by its
// name in it; an output in another folder (the command line's source map or
// relief) by its absolute path, its temporary and link beside it.  Each word
// is written with its white space, control characters and '%' as %XX
// (version 1, which had no such names, is still read).

namespace {

void (*g_commit_hook)(int) = nullptr;

struct Step {
    bool remove = false;  // D: an earlier side file removed
    std::string temp, final_name, backup;  // backup: "-" none existed, "!" none could be made
};

bool exists_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string journal_word(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string w;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '%') {
            w += '%';
            w += hex[c >> 4];
            w += hex[c & 15];
        } else {
            w += ch;
        }
    }
    return w;
}

std::string name_of_word(const std::string& w) {
    std::string name;
    for (std::size_t k = 0; k < w.size(); ++k) {
        if (w[k] == '%' && k + 2 < w.size() && std::isxdigit(static_cast<unsigned char>(w[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(w[k + 2]))) {
            name += static_cast<char>(std::stoi(w.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            name += w[k];
        }
    }
    return name;
}

std::string journal_text(const std::vector<Step>& steps) {
    std::string t = "talveron commit 2\n";
    for (const Step& st : steps) {
        if (st.remove) {
            t += "D " + journal_word(st.final_name) + " " + journal_word(st.backup) + "\n";
        } else {
            t += "R " + journal_word(st.temp) + " " + journal_word(st.final_name) + " " + journal_word(st.backup) +
                 "\n";
        }
    }
    return t + "end\n";
}

// The steps of a journal; false when it is not a whole one.
bool parse_journal(const std::string& text, std::vector<Step>& steps) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || (line != "talveron commit 1" && line != "talveron commit 2")) return false;
    const bool escaped = line == "talveron commit 2";
    while (std::getline(in, line)) {
        if (line == "end") return true;
        std::istringstream l(line);
        std::string kind;
        Step st;
        l >> kind;
        if (kind == "R") {
            l >> st.temp >> st.final_name >> st.backup;
        } else if (kind == "D") {
            st.remove = true;
            l >> st.final_name >> st.backup;
        } else {
            return false;
        }
        if (!l || st.final_name.empty() || st.backup.empty()) return false;
        if (escaped) {
            st.temp = name_of_word(st.temp);
            st.final_name = name_of_word(st.final_name);
            st.backup = name_of_word(st.backup);
        }
        steps.push_back(st);
    }
    return false;
}

bool read_at(int dir_fd, const std::string& name, std::string& text) {
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        close(fd);
        return false;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    close(fd);
    if (n < 0) return false;
    text.resize(static_cast<std::size_t>(n));
    return true;
}

bool write_synced_at(int dir_fd, const std::string& name, const std::string& text) {
    const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// The folders of the steps named by absolute paths (outputs outside the
// set's folder), synced.
void sync_other_folders(const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        if (st.final_name.empty() || st.final_name[0] != '/') continue;
        const std::string folder = st.final_name.substr(0, std::max<std::size_t>(1, st.final_name.rfind('/')));
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
}

// Steps 0 .. done - 1 undone (in reverse), and every step's temporary and
// link removed.  For a journal found by a later run, `done` is the number of
// steps: whether a step was done is told by its temporary being gone.
void undo_steps(int dir_fd, const std::vector<Step>& steps, std::size_t done) {
    for (std::size_t n = steps.size(); n-- > 0;) {
        const Step& st = steps[n];
        const bool happened = n < done && (st.remove || !exists_at(dir_fd, st.temp));
        if (!st.remove && exists_at(dir_fd, st.temp)) unlinkat(dir_fd, st.temp.c_str(), 0);
        const bool linked = st.backup != "-" && st.backup != "!";
        if (happened) {
            if (linked && exists_at(dir_fd, st.backup)) {
                renameat(dir_fd, st.backup.c_str(), dir_fd, st.final_name.c_str());
            } else if (st.backup == "-" && !st.remove) {
                unlinkat(dir_fd, st.final_name.c_str(), 0);  // there was no earlier file
            }
        } else if (linked) {
            unlinkat(dir_fd, st.backup.c_str(), 0);
        }
    }
    fsync(dir_fd);
    sync_other_folders(steps);
}

// The steps a later run finds done or not, finished; false (errno set) when
// one cannot be.
bool redo_steps(int dir_fd, const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        if (st.remove) {
            if (unlinkat(dir_fd, st.final_name.c_str(), 0) != 0 && errno != ENOENT) return false;
        } else if (exists_at(dir_fd, st.temp)) {
            if (renameat(dir_fd, st.temp.c_str(), dir_fd, st.final_name.c_str()) != 0) return false;
        }
    }
    fsync(dir_fd);
    sync_other_folders(steps);
    return true;
}

void drop_links(int dir_fd, const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        if (st.backup != "-" && st.backup != "!") unlinkat(dir_fd, st.backup.c_str(), 0);
    }
}

}  // namespace

void output_set_commit_hook(void (*after_step)(int steps_done)) { g_commit_hook = after_step; }

void OutputFile::write(const void* data, std::size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, fp) != size) {
        throw Refusal("cannot write the output " + path + ": " + error_text() + "; no earlier output was replaced");
    }
}

void OutputFile::start_writeback() {
    if (fp == nullptr) return;
    if (std::fflush(fp) != 0) {
        if (write_error == 0) write_error = errno != 0 ? errno : EIO;  // commit() reports it
        return;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(fileno(fp), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void OutputFile::print(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vfprintf(fp, fmt, args);
    va_end(args);
    if (n < 0) {
        throw Refusal("cannot write the output " + path + ": " + error_text() + "; no earlier output was replaced");
    }
}

OutputSet::~OutputSet() { discard(); }

std::vector<OutputFile*> OutputSet::all_outputs() {
    std::vector<OutputFile*> v{&f2, &f3, &f4, &f2d, &f3d, &f4d};
    for (auto& e : extras_) v.push_back(e.get());
    return v;
}

bool OutputSet::create(OutputFile& file, const std::string& path, const std::string& shown) {
    install_handlers();
    file.path = path;
    file.shown = shown;
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    file.final_name = slash == std::string::npos ? path : path.substr(slash + 1);

    // A plain create would fail on a folder or a write-protected file of
    // that name; so does this one, rather than failing at the rename or
    // replacing a file that its owner protected.
    struct stat st {};
    bool existed = false;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) return false;
        existed = S_ISREG(st.st_mode);
    } else if (errno != ENOENT) {
        return false;
    }

    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    std::error_code ec;
    file.dir_path = std::filesystem::absolute(std::filesystem::path(dir), ec).lexically_normal().string();
    while (file.dir_path.size() > 1 && file.dir_path.back() == '/') file.dir_path.pop_back();

    int fd = -1;
    int err = 0;
    {
        BlockSignals hold;  // the file is never on disk without being in the table
        const int slot = reserve_slot();
        for (int attempt = 0; attempt < 100; ++attempt) {
            file.temp_name = temp_name_for(file.final_name, next_random());
            if (slot >= 0) {
                TempSlot& s = g_slots[slot];
                std::memcpy(s.name, file.temp_name.c_str(), file.temp_name.size() + 1);
                s.dir_fd = dir_fd;
            }
            fd = openat(dir_fd, file.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) break;
        }
        err = errno;
        if (fd >= 0) {
            if (slot >= 0) g_slots[slot].live.store(true);
            file.slot = slot;
        } else {
            release_slot(slot);
        }
    }
    if (fd < 0) {
        close(dir_fd);
        file.temp_name.clear();
        errno = err;
        return false;
    }
    // The replacement keeps the permissions of the file it replaces, but
    // never its setuid, setgid or sticky bit: a result is not a program.
    if (existed) fchmod(fd, st.st_mode & 0777);
    file.dir_fd = dir_fd;
    file.temp_path = (slash == std::string::npos ? std::string() : dir) + file.temp_name;
    file.fp = fdopen(fd, "wb");
    if (file.fp == nullptr) {
        err = errno;
        close(fd);
        errno = err;
        return false;  // the caller's discard() removes the file
    }
    return true;
}

std::string OutputSet::base() const {
    if (!base_.empty()) return base_;
    std::string b = f4.path;
    if (b.size() >= 7) b.resize(b.size() - 7);  // drop "_m4.raw"
    return b;
}

OutputFile* OutputSet::add_optional(const std::string& path, const std::string& what) {
    OutputFile* f = add_required(path);
    if (f == nullptr) {
        const int err = errno;
        warn("cannot create " + (what.empty() ? std::string() : what + " ") + path + " (" + error_text(err) +
             "): skipped");
    }
    return f;
}

OutputFile* OutputSet::add_required(const std::string& path) {
    extras_.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras_.back().get();
    if (!create(*f, path, path)) {
        const int err = errno;
        discard_one(*f);
        extras_.pop_back();
        errno = err;
        return nullptr;
    }
    return f;
}

void OutputSet::write_elsewhere(OutputFile& file) {
    if (file.fp != nullptr) std::fclose(file.fp);
    file.fp = nullptr;
    file.written_elsewhere = true;
}

OutputFile* OutputSet::adopt_side_file(const OutputFile& file, const std::string& suffix) {
    if (file.temp_name.empty() || file.dir_fd < 0) return nullptr;
    const std::string temp = file.temp_name + suffix;
    struct stat st {};
    if (fstatat(file.dir_fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int dir_fd = dup(file.dir_fd);
    if (dir_fd < 0) return nullptr;
    extras_.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras_.back().get();
    f->path = file.path + suffix;
    f->shown = f->path;
    f->final_name = file.final_name + suffix;
    f->temp_name = temp;
    f->temp_path = file.temp_path + suffix;
    f->dir_fd = dir_fd;
    f->dir_path = file.dir_path;
    f->written_elsewhere = true;
    BlockSignals hold;
    f->slot = reserve_slot();
    if (f->slot >= 0 && temp.size() <= NAME_MAX) {
        TempSlot& slot = g_slots[f->slot];
        std::memcpy(slot.name, temp.c_str(), temp.size() + 1);
        slot.dir_fd = dir_fd;
        slot.live.store(true);
    }
    return f;
}

bool OutputSet::has_optional(const std::string& path) const {
    for (const auto& e : extras_) {
        if (e->path == path) return true;
    }
    return false;
}

bool OutputSet::claim(const std::string& base) { return claim(base, suffixes(), {}); }

bool OutputSet::claim(const std::string& base, const std::vector<std::string>& set_suffixes,
                      const std::vector<std::string>& also) {
    install_handlers();
    base_ = base;
    suffixes_ = set_suffixes;
    const auto slash = base.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : base.substr(0, slash + 1);
    name_ = slash == std::string::npos ? base : base.substr(slash + 1);
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return false;
    struct stat set_dir {};
    if (fstat(dir_fd_, &set_dir) != 0) return false;

    // Every lock to take: the set's, then one beside each output outside it,
    // in the order of their folders and names.
    struct Wanted {
        dev_t dev;
        ino_t ino;
        std::string folder, final_name, lock;
        bool set;
    };
    std::vector<Wanted> wanted{{set_dir.st_dev, set_dir.st_ino, dir, name_, hidden_name(name_, ".lock"), true}};
    for (const std::string& path : also) {
        const auto s = path.find_last_of('/');
        const std::string folder = s == std::string::npos ? std::string(".") : path.substr(0, s + 1);
        const std::string final_name = s == std::string::npos ? path : path.substr(s + 1);
        struct stat st {};
        if (final_name.empty() || stat(folder.c_str(), &st) != 0) continue;  // its create() says why
        const bool same_folder = st.st_dev == set_dir.st_dev && st.st_ino == set_dir.st_ino;
        bool covered = false;
        for (const std::string& suffix : suffixes_) covered = covered || (same_folder && final_name == name_ + suffix);
        for (const Wanted& w : wanted) {
            covered = covered || (w.dev == st.st_dev && w.ino == st.st_ino && w.lock == hidden_name(final_name, ".lock"));
        }
        if (!covered) wanted.push_back({st.st_dev, st.st_ino, folder, final_name, hidden_name(final_name, ".lock"), false});
    }
    std::sort(wanted.begin(), wanted.end(), [](const Wanted& x, const Wanted& y) {
        if (x.dev != y.dev) return x.dev < y.dev;
        if (x.ino != y.ino) return x.ino < y.ino;
        return x.lock < y.lock;
    });
    const std::string shown = shown_set();
    for (const Wanted& w : wanted) {
        if (w.set) {
            lock_fd_ = take_lock(dir_fd_, w.lock, shown);
            if (lock_fd_ < 0) return false;
            lock_slot_ = register_lock(dir_fd_, w.lock);
            continue;
        }
        HeldLock held;
        held.dir_fd = open(w.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held.dir_fd < 0) return false;
        held.name = w.lock;
        held.fd = take_lock(held.dir_fd, w.lock, w.folder == "./" ? w.final_name : w.folder + w.final_name);
        if (held.fd < 0) {
            const int err = errno;
            close(held.dir_fd);
            errno = err;
            return false;
        }
        held.slot = register_lock(held.dir_fd, w.lock);
        held.final_name = w.final_name;
        also_locks_.push_back(held);
    }
    // The journal first: a killed run's complete temporaries may be its to
    // move into place.
    recover();
    for (const HeldLock& held : also_locks_) remove_hidden_of(held.dir_fd, {held.final_name});
    return true;
}

std::string OutputSet::shown_set() const { return suffixes_ == suffixes() ? base_ + "_*" : base_; }

const std::vector<std::string>& OutputSet::suffixes() {
    static const std::vector<std::string> all = {
        "_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt", "_source.raw", "_m1.hdr",
        "_m2.hdr", "_m4.hdr", "_source.hdr", "_m1.prj", "_m2.prj", "_m4.prj", "_source.prj", "_relief.png"};
    return all;
}

// What an earlier run on this set left: its commit finished or undone, then
// its temporaries and links removed.  Under the lock, none of them belongs
// to a run still going.
void OutputSet::recover() {
    const std::string commit_name = hidden_name(name_, ".commit");
    const std::string rollback_name = hidden_name(name_, ".rollback");
    const std::string shown = shown_set();
    std::string text;
    std::vector<Step> steps;
    if (read_at(dir_fd_, rollback_name, text)) {
        if (parse_journal(text, steps)) undo_steps(dir_fd_, steps, steps.size());
        unlinkat(dir_fd_, rollback_name.c_str(), 0);
        warn("the outputs " + shown + " of an interrupted run were put back as they were before it");
    } else if (read_at(dir_fd_, commit_name, text)) {
        if (parse_journal(text, steps)) {
            if (redo_steps(dir_fd_, steps)) {
                drop_links(dir_fd_, steps);
                unlinkat(dir_fd_, commit_name.c_str(), 0);
                warn("the outputs " + shown + " of an interrupted run were completed: its commit is finished");
            } else {
                renameat(dir_fd_, commit_name.c_str(), dir_fd_, rollback_name.c_str());
                undo_steps(dir_fd_, steps, steps.size());
                unlinkat(dir_fd_, rollback_name.c_str(), 0);
                warn("the outputs " + shown + " of an interrupted run could not be completed (" + error_text() +
                     "): they were put back as they were before it");
            }
        } else {
            unlinkat(dir_fd_, commit_name.c_str(), 0);
        }
    }
    unlinkat(dir_fd_, hidden_name(name_, ".journal").c_str(), 0);
    fsync(dir_fd_);

    // Temporaries and links of this set's files.
    std::vector<std::string> finals;
    for (const std::string& suffix : suffixes_) finals.push_back(name_ + suffix);
    remove_hidden_of(dir_fd_, finals);
}

void OutputSet::unlock() {
    if (lock_fd_ >= 0) {
        release_lock(lock_slot_);
        lock_slot_ = -1;
        unlinkat(dir_fd_, hidden_name(name_, ".lock").c_str(), 0);
        close(lock_fd_);  // lets a waiting run go on
        lock_fd_ = -1;
    }
    for (HeldLock& l : also_locks_) {
        release_lock(l.slot);
        unlinkat(l.dir_fd, l.name.c_str(), 0);
        close(l.fd);
        close(l.dir_fd);
    }
    also_locks_.clear();
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
}

void OutputSet::commit() {
    const auto outputs = all_outputs();
    for (OutputFile* f : outputs) {
        if (f->fp == nullptr && f->written_elsewhere && !f->temp_name.empty()) {
            // Closed by its writer: synced through a descriptor of our own.
            const int fd = openat(f->dir_fd, f->temp_name.c_str(), O_RDONLY | O_CLOEXEC);
            const int err = fd < 0 ? errno : (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ? errno : 0;
            if (fd >= 0) close(fd);
            if (err != 0) {
                throw Refusal("cannot write the output " + f->path + ": " + error_text(err) +
                              "; no earlier output was replaced");
            }
        }
        if (f->fp == nullptr) continue;
        std::FILE* fp = f->fp;
        f->fp = nullptr;
        int err = f->write_error;
        errno = 0;
        if (err == 0 && (std::fflush(fp) != 0 || std::ferror(fp) != 0)) {
            // ferror: a flush failed earlier on and its bytes were dropped.
            err = errno != 0 ? errno : EIO;
        } else if (err == 0 && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) {
            err = errno;
        }
        if (std::fclose(fp) != 0 && err == 0) err = errno;
        if (err != 0) {
            throw Refusal("cannot write the output " + f->path + ": " + error_text(err) +
                          "; no earlier output was replaced");
        }
    }

    // Outputs created without claim() have no set, no lock and no journal.
    if (dir_fd_ < 0) {
        commit_unclaimed(outputs);
        unlock();
        return;
    }
    struct stat set_dir {};
    const bool set_dir_known = fstat(dir_fd_, &set_dir) == 0;

    // The steps: every output to its name, then every earlier file of the
    // set that this run did not write removed, so that nothing beside the
    // outputs describes another run's.  An output outside the set's folder
    // is named by its absolute path (see the journal above).
    std::vector<Step> steps;
    std::vector<OutputFile*> renamed;
    for (OutputFile* f : outputs) {
        if (f->temp_name.empty()) continue;
        struct stat d {};
        const bool here = set_dir_known && fstat(f->dir_fd, &d) == 0 && d.st_dev == set_dir.st_dev &&
                          d.st_ino == set_dir.st_ino;
        const std::string prefix = here ? std::string() : (f->dir_path == "/" ? f->dir_path : f->dir_path + "/");
        Step st;
        st.temp = prefix + f->temp_name;
        st.final_name = prefix + f->final_name;
        steps.push_back(st);
        renamed.push_back(f);
    }
    for (const std::string& suffix : suffixes_) {
        const std::string final_name = name_ + suffix;
        bool written = false;
        for (const Step& st : steps) written = written || st.final_name == final_name;
        struct stat old {};
        if (written || fstatat(dir_fd_, final_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) continue;
        Step st;
        st.remove = true;
        st.final_name = final_name;
        steps.push_back(st);
    }
    const std::string set_folder = base_.substr(0, base_.size() - name_.size());
    auto shown = [&set_folder](const std::string& name) { return name[0] == '/' ? name : set_folder + name; };
    // The earlier files kept under second names until the set is whole.
    for (Step& st : steps) {
        struct stat old {};
        st.backup.assign(1, '-');
        if (fstatat(dir_fd_, st.final_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(old.st_mode)) {
            drop_links(dir_fd_, steps);
            throw Refusal("cannot move the finished output " + shown(st.final_name) +
                          " into place: a folder has that name; no earlier output was replaced");
        }
        st.backup.assign(1, '!');
        const auto slash = st.final_name.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : st.final_name.substr(0, slash + 1);
        const std::string name = st.final_name.substr(folder.size());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string link = folder + temp_name_for(name, next_random(), ".old-");
            if (linkat(dir_fd_, st.final_name.c_str(), dir_fd_, link.c_str(), 0) == 0) {
                st.backup = link;
                break;
            }
            if (errno != EEXIST) break;  // no hard links here: this one cannot be put back
        }
    }

    const std::string journal = hidden_name(name_, ".journal");
    const std::string commit_name = hidden_name(name_, ".commit");
    const std::string rollback_name = hidden_name(name_, ".rollback");
    if (!write_synced_at(dir_fd_, journal, journal_text(steps))) {
        const std::string why = error_text();
        unlinkat(dir_fd_, journal.c_str(), 0);
        drop_links(dir_fd_, steps);
        throw Refusal("cannot write the commit journal of " + shown_set() + " beside the outputs: " + why +
                      "; no earlier output was replaced");
    }

    // From here on the journal finishes the commit whatever happens to this
    // process: the cleanup signals are held back until the last step, and
    // no handler removes a temporary.
    HoldSignals hold;
    if (renameat(dir_fd_, journal.c_str(), dir_fd_, commit_name.c_str()) != 0 || fsync(dir_fd_) != 0) {
        const std::string why = error_text();
        unlinkat(dir_fd_, journal.c_str(), 0);
        unlinkat(dir_fd_, commit_name.c_str(), 0);
        drop_links(dir_fd_, steps);
        throw Refusal("cannot write the commit journal of " + shown_set() + " beside the outputs: " + why +
                      "; no earlier output was replaced");
    }
    if (g_commit_hook != nullptr) g_commit_hook(0);
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const Step& st = steps[n];
        const bool ok = st.remove ? unlinkat(dir_fd_, st.final_name.c_str(), 0) == 0 || errno == ENOENT
                                  : renameat(dir_fd_, st.temp.c_str(), dir_fd_, st.final_name.c_str()) == 0;
        if (!ok) {
            const std::string why = error_text();
            renameat(dir_fd_, commit_name.c_str(), dir_fd_, rollback_name.c_str());
            undo_steps(dir_fd_, steps, n);
            unlinkat(dir_fd_, rollback_name.c_str(), 0);
            fsync(dir_fd_);
            for (OutputFile* f : renamed) forget_temporary(*f);
            throw Refusal("cannot move the finished output " + shown(st.final_name) + " into place: " + why +
                          "; the earlier outputs were put back");
        }
        if (g_commit_hook != nullptr) g_commit_hook(static_cast<int>(n) + 1);
    }
    for (OutputFile* f : renamed) forget_temporary(*f);
    // Make the renames durable, then the journal and the links can go.
    for (OutputFile* f : outputs) {
        if (f->dir_fd >= 0) fsync(f->dir_fd);
    }
    fsync(dir_fd_);
    unlinkat(dir_fd_, commit_name.c_str(), 0);
    drop_links(dir_fd_, steps);
    fsync(dir_fd_);
    for (OutputFile* f : outputs) {
        if (f->dir_fd >= 0) {
            close(f->dir_fd);
            f->dir_fd = -1;
        }
    }
    unlock();
}

// Outputs named one by one, possibly in several folders (the command line's
// DEM, source map and relief): no set to lock or journal, each moved into
// place in turn once all are on disk.
void OutputSet::commit_unclaimed(const std::vector<OutputFile*>& outputs) {
    HoldSignals hold;
    for (OutputFile* f : outputs) {
        if (f->temp_name.empty()) continue;
        if (renameat(f->dir_fd, f->temp_name.c_str(), f->dir_fd, f->final_name.c_str()) != 0) {
            throw Refusal("cannot move the finished output " + f->temp_path + " to " + f->path + ": " +
                          error_text());
        }
        forget_temporary(*f);
    }
    for (OutputFile* f : outputs) {
        if (f->dir_fd >= 0) {
            fsync(f->dir_fd);
            close(f->dir_fd);
            f->dir_fd = -1;
        }
    }
}

void OutputSet::discard_one(OutputFile& f) {
    if (f.fp != nullptr) std::fclose(f.fp);
    f.fp = nullptr;
    if (!f.temp_name.empty() && f.dir_fd >= 0) unlinkat(f.dir_fd, f.temp_name.c_str(), 0);
    forget_temporary(f);
    if (f.dir_fd >= 0) close(f.dir_fd);
    f.dir_fd = -1;
}

void OutputSet::discard() {
    for (OutputFile* f : all_outputs()) discard_one(*f);
    unlock();
}

