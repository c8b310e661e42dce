#include "output_set.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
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

// The signals after which the temporary files are removed before the
// process ends as the signal would have ended it.  SIGABRT covers an
// uncaught exception.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT};
struct sigaction g_previous[NSIG];
sigset_t g_cleanup_set;

// While the outputs are being renamed, a signal is held back until every
// rename is done: the earlier result is replaced whole or not at all.
std::atomic<bool> g_renaming{false};
std::atomic<int> g_held_signal{0};

void remove_live_temps() {
    for (TempSlot& s : g_slots) {
        if (s.live.load()) unlinkat(s.dir_fd, s.name, 0);
    }
}

extern "C" void remove_temps_and_die(int sig) {
    if (g_renaming.load()) {
        // commit() raises it again after the last rename.  Checked twice:
        // the renames may have ended between the first look and the store.
        g_held_signal.store(sig);
        if (g_renaming.load()) return;
    }
    remove_live_temps();
    // Hand the signal on as it would have been handled without us: the
    // default action ends the process once this handler returns.
    sigaction(sig, &g_previous[sig], nullptr);
    raise(sig);
}

void install_handlers_once() {
    sigemptyset(&g_cleanup_set);
    for (int sig : cleanup_signals) {
        sigaction(sig, nullptr, &g_previous[sig]);
        // A signal the caller chose to ignore (nohup, a background job) stays
        // ignored.
        if (g_previous[sig].sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_temps_and_die;
        sigemptyset(&sa.sa_mask);
        for (int other : cleanup_signals) sigaddset(&sa.sa_mask, other);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
        sigaddset(&g_cleanup_set, sig);
    }
    // Past a file-size limit a write should fail (EFBIG) and be reported
    // like a full disk, instead of the process being killed by SIGXFSZ.
    struct sigaction xfsz {};
    sigaction(SIGXFSZ, nullptr, &xfsz);
    if (xfsz.sa_handler == SIG_DFL) std::signal(SIGXFSZ, SIG_IGN);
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


// ".NAME.tmp-" and six random characters; NAME is cut when the whole would
// exceed the longest file name.
std::string temp_name_for(const std::string& base, std::uint64_t random) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix = ".tmp-";
    for (int n = 0; n < 6; ++n) {
        suffix.push_back(digits[random % 62]);
        random /= 62;
    }
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    std::string name(1, '.');
    name.append(base, 0, std::min(base.size(), room));
    name.append(suffix);
    return name;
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

void OutputFile::write(const void* data, std::size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, fp) != size) {
        throw Refusal("cannot write the output " + path + ": " + error_text() + "; no earlier output was replaced");
    }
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
    std::string b = f4.path;
    if (b.size() >= 7) b.resize(b.size() - 7);  // drop "_m4.raw"
    return b;
}

OutputFile* OutputSet::add_optional(const std::string& path, const std::string& what) {
    extras_.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras_.back().get();
    if (!create(*f, path, path)) {
        const int err = errno;
        discard_one(*f);
        extras_.pop_back();
        warn("cannot create " + (what.empty() ? std::string() : what + " ") + path + " (" + error_text(err) + "): skipped");
        return nullptr;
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

bool OutputSet::has_optional(const std::string& path) const {
    for (const auto& e : extras_) {
        if (e->path == path) return true;
    }
    return false;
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
        int err = 0;
        if (std::fflush(fp) != 0) {
            err = errno;
        } else if (fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) {
            err = errno;
        }
        if (std::fclose(fp) != 0 && err == 0) err = errno;
        if (err != 0) {
            throw Refusal("cannot write the output " + f->path + ": " + error_text(err) +
                          "; no earlier output was replaced");
        }
    }

    // Every output is complete and on disk: replace the earlier ones, with
    // the cleanup signals held back until the last rename.
    struct HoldSignals {
        HoldSignals() { g_renaming.store(true); }
        ~HoldSignals() {
            g_renaming.store(false);
            if (const int sig = g_held_signal.exchange(0)) raise(sig);
        }
    } hold;
    for (OutputFile* f : outputs) {
        if (f->temp_name.empty()) continue;
        if (renameat(f->dir_fd, f->temp_name.c_str(), f->dir_fd, f->final_name.c_str()) != 0) {
            throw Refusal("cannot move the finished output " + f->temp_path + " to " + f->path + ": " +
                          error_text());
        }
        release_slot(f->slot);
        f->slot = -1;
        f->temp_name.clear();
        f->temp_path.clear();
    }
    // Make the renames themselves durable, then let the folders go.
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
    release_slot(f.slot);
    f.slot = -1;
    f.temp_name.clear();
    f.temp_path.clear();
    if (f.dir_fd >= 0) close(f.dir_fd);
    f.dir_fd = -1;
}

void OutputSet::discard() {
    for (OutputFile* f : all_outputs()) discard_one(*f);
}

