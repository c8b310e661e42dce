#include "fileset.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "run.h"

// ---------------------------------------------------------------------------
// Messages

std::string one_line(const std::string& text) {
    constexpr std::size_t longest = 1000, head = 600, tail = 300;
    std::string shown;
    auto add = [&shown](std::string_view part) {
        for (const char ch : part) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7F) {
                static const char hex[] = "0123456789abcdef";
                shown += "\\x";
                shown.push_back(hex[c >> 4]);
                shown.push_back(hex[c & 15]);
            } else {
                shown.push_back(ch);
            }
        }
    };
    const std::string_view all(text);
    if (all.size() <= longest) {
        add(all);
    } else {
        add(all.substr(0, head));
        shown += " [... " + std::to_string(all.size() - head - tail) + " characters ...] ";
        add(all.substr(all.size() - tail));
    }
    return shown;
}

Refusal::Refusal(const std::string& message) : std::runtime_error(one_line(message)) {}

// ---------------------------------------------------------------------------
// Answers

namespace {

bool skip_space(std::istream& in) {
    for (;;) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof()) return false;
        if (!std::isspace(static_cast<unsigned char>(c))) return true;
        in.get();
    }
}

// The rest of the current word, for a message (at most 40 characters).
std::string peek_word(std::istream& in) {
    std::string w;
    while (w.size() < 40) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof() || std::isspace(static_cast<unsigned char>(c))) break;
        w.push_back(static_cast<char>(in.get()));
    }
    return w;
}

enum class IntRead { ok, end, not_a_number, overflow };

// One "%d" item: white space, an optional sign, at least one digit.
IntRead read_int(std::istream& in, int& value) {
    if (!skip_space(in)) return IntRead::end;
    bool negative = false;
    bool signed_ = false;
    int c = in.peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        signed_ = true;
        in.get();
        c = in.peek();
    }
    if (c == std::char_traits<char>::eof() || !std::isdigit(static_cast<unsigned char>(c))) {
        if (signed_) {
            in.clear();
            in.unget();  // so that the message shows the whole word
        }
        return IntRead::not_a_number;
    }
    std::int64_t magnitude = 0;
    bool overflow = false;
    while (c != std::char_traits<char>::eof() && std::isdigit(static_cast<unsigned char>(c))) {
        in.get();
        if (!overflow) {
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > static_cast<std::int64_t>(INT_MAX) + 1) overflow = true;
        }
        c = in.peek();
    }
    const std::int64_t v = negative ? -magnitude : magnitude;
    if (overflow || v > INT_MAX || v < INT_MIN) return IntRead::overflow;
    value = static_cast<int>(v);
    return IntRead::ok;
}

}  // namespace

std::string Answers::word(const char* question) {
    console_.flush();
    if (!skip_space(in_)) {
        throw Refusal(std::string("the answers ended (end of standard input) before the answer to \"") + question +
                      "\"");
    }
    std::string w;
    for (;;) {
        const int c = in_.peek();
        if (c == std::char_traits<char>::eof() || std::isspace(static_cast<unsigned char>(c))) break;
        w.push_back(static_cast<char>(in_.get()));
    }
    return w;
}

int Answers::number(const char* question) {
    console_.flush();
    int value = 0;
    switch (read_int(in_, value)) {
        case IntRead::ok:
            return value;
        case IntRead::end:
            throw Refusal(std::string("the answers ended (end of standard input) before the answer to \"") + question +
                      "\"");
        case IntRead::not_a_number:
            throw Refusal(std::string("the answer to \"") + question + "\" is not a number: '" +
                          peek_word(in_) + "' (a whole number is expected)");
        case IntRead::overflow:
            break;
    }
    throw Refusal(std::string("the answer to \"") + question +
                  "\" is outside the integer range -2147483648 to 2147483647");
}

int read_integers(std::istream& in, int* values, int count, bool& overflow) {
    overflow = false;
    for (int n = 0; n < count; ++n) {
        switch (read_int(in, values[n])) {
            case IntRead::ok:
                break;
            case IntRead::overflow:
                overflow = true;
                return n;
            default:
                return n;
        }
    }
    return count;
}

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
    std::atomic<bool> taken{false};  // reserved by a FileSet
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

std::string error_text(int err) { return std::strerror(err); }
std::string error_text() { return error_text(errno); }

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

FileSet::~FileSet() {
    if (f1 != nullptr) std::fclose(f1);
    f1 = nullptr;
    discard();
}

std::vector<OutputFile*> FileSet::all_outputs() {
    std::vector<OutputFile*> v{&f2, &f3, &f4, &f2d, &f3d, &f4d};
    for (auto& e : extras) v.push_back(e.get());
    return v;
}

bool FileSet::create(OutputFile& file, const std::string& path, const std::string& shown) {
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
    // The replacement keeps the permissions of the file it replaces.
    if (existed) fchmod(fd, st.st_mode & 07777);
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

OutputFile* FileSet::add_extra(const std::string& path) {
    extras.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras.back().get();
    if (!create(*f, path, path)) {
        const int err = errno;
        discard_one(*f);
        extras.pop_back();
        errno = err;
        return nullptr;
    }
    return f;
}

void FileSet::commit() {
    const auto outputs = all_outputs();
    for (OutputFile* f : outputs) {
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

void FileSet::discard_one(OutputFile& f) {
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

void FileSet::discard() {
    for (OutputFile* f : all_outputs()) discard_one(*f);
}

// ---------------------------------------------------------------------------
// The opening dialogue

std::string images_root() {
    const char* env = std::getenv("TALVERON_IMAGES");
    if (env != nullptr && *env != '\0') return env;
    return "images";
}

namespace {

// The root and separator as the dialogue shows them.
constexpr const char* shown_root = "c:\\images\\";

// A typed folder or file name must stay a single name inside its folder.
void check_name_word(const std::string& w, const char* what) {
    const bool bad = w.empty() || w == "." || w == ".." || w.find('/') != std::string::npos ||
                     w.find('\\') != std::string::npos || w.find('\0') != std::string::npos;
    if (bad) {
        throw Refusal(std::string("the ") + what + " '" + w +
                      "' is refused: it must be a plain name, without '/' or '\\', and not '.' or '..'");
    }
}

void banner(Run& run) {
    const std::string stars(62, '*');
    const std::string blank_line = "\n\t*" + std::string(60, ' ') + "*";
    say(run, "\n\n\t%s", stars.c_str());
    say(run, "%s", blank_line.c_str());
    say(run, "\n\t*                        TALVERON                            *");
    for (int n = 0; n < 4; ++n) say(run, "%s", blank_line.c_str());
    say(run, "\n\t*                                            R.-M. VASTEL    *");
    say(run, "\n\t*                                            (Abril 2003)    *");
    for (int n = 0; n < 2; ++n) say(run, "%s", blank_line.c_str());
    say(run, "\n\t%s", stars.c_str());
    say(run, "\n\n\tNueva version del programa Quensar (R.-M. VASTEL, junio 1998)");
    say(run, "\n\tutilizando imagenes de 4 bytes y creando imagenes de 4 y 2 bytes ");
}

std::string dims_text(const Run& run) {
    return std::to_string(run.nb_lig) + " lines x " + std::to_string(run.nb_col) + " columns";
}

// The descriptor's six integers: lines, columns, bytes per pixel, minimum,
// maximum, pixel size.
void read_descriptor(Run& run, std::istream& in, const std::string& path) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    bool overflow = false;
    const int n = read_integers(in, v, 6, overflow);
    if (n < 6) {
        const char* names[6] = {"number of lines", "number of columns", "bytes per pixel",
                                "minimum",         "maximum",           "pixel size"};
        throw Refusal("descriptor " + path + " holds " + std::to_string(n) +
                      (n == 1 ? " readable integer" : " readable integers") + ", 6 expected (lines, columns, bytes per pixel, minimum, "
                      "maximum, pixel size); the " + names[n] +
                      (overflow ? " is outside the integer range" : " is missing or not an integer"));
    }
    run.nb_lig = v[0];
    run.nb_col = v[1];
    run.val = v[2];
    run.taille_pix = v[5];
}

// Refuses dimensions that give no grid, and a raster too short to fill
// them; warns of a longer one.  `source` names where the dimensions came
// from, the subject of `gives`.
void check_raster_size(Run& run, const std::string& source, const char* gives) {
    if (run.nb_lig < 1 || run.nb_col < 1) {
        throw Refusal(source + " " + gives + " " + dims_text(run) + ": both must be at least 1");
    }
    // At most (2^31 - 1)^2 * 4 < 2^64: no overflow.
    const auto needed = static_cast<unsigned long long>(run.nb_lig) *
                        static_cast<unsigned long long>(run.nb_col) * 4ULL;
    const auto have = static_cast<unsigned long long>(run.files.input_bytes);
    if (have < needed) {
        throw Refusal("input raster " + run.files.input_path + " holds " + std::to_string(have) +
                      " bytes, too few: the " + dims_text(run) + " of 4 bytes that " + source + " " + gives +
                      " need " + std::to_string(needed));
    }
    if (have > needed) {
        std::fprintf(stderr,
                     "talveron: warning: input raster %s holds %llu bytes, more than the %llu that "
                     "%s of 4 bytes need; the rest is ignored\n",
                     one_line(run.files.input_path).c_str(), have, needed, dims_text(run).c_str());
    }
}

// Memory the five grids take: 16 bytes a cell (two 2-byte and three 4-byte
// grids), and per line five row pointers and five separately allocated rows,
// each costing the allocator at least 32 bytes.
unsigned long long grid_bytes(int nb_lig, int nb_col) {
    const auto lig = static_cast<unsigned long long>(nb_lig);
    const auto col = static_cast<unsigned long long>(nb_col);
    const unsigned long long row_overhead = 5 * (8 + 32);
    // lig * col < 2^62, so lig * (16 * col + 200) < 2^66 could wrap: saturate.
    const unsigned long long per_line = 16 * col + row_overhead;
    if (lig != 0 && per_line > ULLONG_MAX / lig) return ULLONG_MAX;
    return lig * per_line;
}

}  // namespace

void ouverture(Run& run, Answers& answers) {
    FileSet& fs = run.files;
    fs.root = images_root();
    banner(run);

    say(run, "\n\n Nombre de la carpeta (en C:images) : ");
    const std::string nomdir = answers.word("Nombre de la carpeta");
    check_name_word(nomdir, "folder name");
    const std::string shown_prefix = std::string(shown_root) + nomdir + "\\";
    const std::string disk_prefix = fs.root + "/" + nomdir + "/";

    say(run, "\n\n Nombre del archivo a utilizar (sin extension _c4.raw) ? ");
    const std::string nomfic = answers.word("Nombre del archivo a utilizar");
    check_name_word(nomfic, "input name");
    fs.nomim1 = shown_prefix + nomfic + "_c4.raw";
    fs.nomdescr1 = shown_prefix + nomfic + "_c4.txt";
    fs.input_path = disk_prefix + nomfic + "_c4.raw";
    fs.descriptor_path = disk_prefix + nomfic + "_c4.txt";

    fs.f1 = std::fopen(fs.input_path.c_str(), "rb");
    struct stat st {};
    if (fs.f1 != nullptr && (fstat(fileno(fs.f1), &st) != 0 || !S_ISREG(st.st_mode))) {
        std::fclose(fs.f1);
        fs.f1 = nullptr;
        errno = EISDIR;
    }
    if (fs.f1 == nullptr) {
        const std::string why = error_text();
        say(run, "\n File %s unknown\n", fs.nomim1.c_str());
        throw Refusal("cannot open the input raster " + fs.input_path + ": " + why);
    }
    fs.input_bytes = static_cast<long long>(st.st_size);

    std::ifstream descriptor(fs.descriptor_path);
    if (descriptor.is_open()) {
        read_descriptor(run, descriptor, fs.descriptor_path);
        descriptor.close();
        check_raster_size(run, "descriptor " + fs.descriptor_path, "gives");
    } else {
        say(run, "\n No hay archivo %s \n\n", fs.nomdescr1.c_str());
        say(run, "\n\tNumero de lineas   ? ");
        run.nb_lig = answers.number("Numero de lineas");
        say(run, "\n\tNumero de columnas ? ");
        run.nb_col = answers.number("Numero de columnas");
        say(run, "\n\tTamano del pixel   ? ");
        run.taille_pix = answers.number("Tamano del pixel");
        check_raster_size(run, "the answers to \"Numero de lineas\" and \"Numero de columnas\"", "give");
    }

    say(run, "\n\n    LA IMAGEN TIENE :  \n");
    say(run, "\n            %d LINEAS\n", run.nb_lig);
    say(run, "\n          Y %d COLUMNAS\n", run.nb_col);

    int rep = -1;
    while (rep != 0 && rep != 1) {
        say(run, "\n\n 0 -----> Uso del nombre de origen %s ? ", nomfic.c_str());
        say(run, "\n 1 -----> Creacion de un nuevo nombre ? ");
        rep = answers.number("Uso del nombre de origen / Creacion de un nuevo nombre");
    }
    std::string nomfic1 = nomfic;
    if (rep == 1) {
        say(run, "\n\n Nombre del archivo a crear (sin ninguna extension) ? ");
        nomfic1 = answers.word("Nombre del archivo a crear");
        check_name_word(nomfic1, "output name");
    }

    const std::string shown_out = shown_prefix + nomfic1;
    const std::string disk_out = disk_prefix + nomfic1;
    say(run, "\n IMAGENES Y ARCHIVOS DESCRIPTIVOS CREADOS \n\n");
    say(run, "\n nomim1 %s ", fs.nomim1.c_str());
    say(run, "\n nomim2 %s ", (shown_out + "_m1.raw").c_str());
    say(run, "\n nomim3 %s ", (shown_out + "_m2.raw").c_str());
    say(run, "\n nomim4 %s ", (shown_out + "_m4.raw").c_str());
    say(run, "\n nomdesc1 %s ", fs.nomdescr1.c_str());
    say(run, "\n nomdesc2 %s ", (shown_out + "_m1.txt").c_str());
    say(run, "\n nomdesc3 %s ", (shown_out + "_m2.txt").c_str());
    say(run, "\n nomdesc4 %s \n", (shown_out + "_m4.txt").c_str());

    // The grids are allocated before any output exists, so that a grid too
    // large for this machine is refused without touching a file.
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
    if (too_large || !make_grids(run, lig, col)) {
        throw Refusal("cannot allocate the grids for the " + dims_text(run) + " of " + fs.input_path + " (" +
                      std::to_string(bytes) + " bytes" + (too_large ? ", more than this machine's memory)" : ")"));
    }

    struct Planned {
        OutputFile* file;
        const char* suffix;
        bool descriptor;
    };
    const Planned planned[] = {{&fs.f2, "_m1.raw", false},  {&fs.f3, "_m2.raw", false},
                               {&fs.f4, "_m4.raw", false},  {&fs.f2d, "_m1.txt", true},
                               {&fs.f3d, "_m2.txt", true},  {&fs.f4d, "_m4.txt", true}};
    for (const Planned& p : planned) {
        if (!fs.create(*p.file, disk_out + p.suffix, shown_out + p.suffix)) {
            const std::string why = error_text();
            if (p.descriptor) say(run, "\n No such File %s \n", p.file->shown.c_str());
            throw Refusal("cannot create the output " + disk_out + p.suffix + ": " + why);
        }
    }

    run.val = 1;
    fs.f2d.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, run.val);
    run.val = 2;
    fs.f3d.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, run.val);
    run.val = 4;
    fs.f4d.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, run.val);
}

void read_raster(Run& run) {
    std::FILE* f1 = run.files.f1;
    if (std::fseek(f1, 0, SEEK_SET) != 0) {
        throw Refusal("cannot rewind the input raster " + run.files.input_path + ": " + error_text());
    }
    const auto row_bytes = static_cast<std::size_t>(run.nb_col) * 4;
    for (int i = 0; i < run.nb_lig; ++i) {
        int* row = run.itab[i];
        if (std::fread(row, 1, row_bytes, f1) != row_bytes) {
            throw Refusal("input raster " + run.files.input_path + " ended at line " + std::to_string(i) +
                          " of " + std::to_string(run.nb_lig) + " (was it changed during the run?)");
        }
        if constexpr (std::endian::native == std::endian::big) {
            for (int j = 0; j < run.nb_col; ++j) {
                row[j] = static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(row[j])));
            }
        }
    }
}
