#include "fileset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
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

#include "run.h"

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
    int c = in.peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        in.get();
        c = in.peek();
    }
    if (c == std::char_traits<char>::eof() || !std::isdigit(static_cast<unsigned char>(c))) {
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
    if (!skip_space(in_)) {
        throw Refusal(std::string("input ended before the answer to \"") + question + "\"");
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
    int value = 0;
    switch (read_int(in_, value)) {
        case IntRead::ok:
            return value;
        case IntRead::end:
            throw Refusal(std::string("input ended before the answer to \"") + question + "\"");
        case IntRead::not_a_number:
            throw Refusal(std::string("the answer to \"") + question + "\" is not a number: '" +
                          peek_word(in_) + "'");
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

namespace {

// Paths the signal handler removes; slots are filled before a file exists
// and cleared once it has been renamed or removed.
constexpr int max_temp_files = 64;
char* g_temp_paths[max_temp_files];
std::atomic<int> g_temp_count{0};
bool g_handlers_installed = false;

extern "C" void remove_temps_and_die(int sig) {
    const int n = g_temp_count.load();
    for (int i = 0; i < n; ++i) {
        if (g_temp_paths[i] != nullptr) unlink(g_temp_paths[i]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_handlers() {
    if (g_handlers_installed) return;
    g_handlers_installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction sa {};
        sa.sa_handler = remove_temps_and_die;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
}

int register_temp(const std::string& path) {
    const int slot = g_temp_count.load();
    if (slot >= max_temp_files) return -1;
    g_temp_paths[slot] = strdup(path.c_str());
    g_temp_count.store(slot + 1);
    return slot;
}

void forget_temp(const std::string& path) {
    const int n = g_temp_count.load();
    for (int i = 0; i < n; ++i) {
        if (g_temp_paths[i] != nullptr && path == g_temp_paths[i]) {
            char* p = g_temp_paths[i];
            g_temp_paths[i] = nullptr;
            std::free(p);
        }
    }
}

std::string error_text() { return std::strerror(errno); }

}  // namespace

void OutputFile::write(const void* data, std::size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, fp) != size) {
        throw Refusal("cannot write " + path + ": " + error_text());
    }
}

void OutputFile::print(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vfprintf(fp, fmt, args);
    va_end(args);
    if (n < 0) throw Refusal("cannot write " + path + ": " + error_text());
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
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string templ = dir + "." + base + ".tmp-XXXXXX";
    const int slot = register_temp(templ);  // reserve the slot before the file exists
    const int fd = mkstemp(templ.data());
    if (fd < 0) {
        if (slot >= 0) forget_temp(dir + "." + base + ".tmp-XXXXXX");
        return false;
    }
    if (slot >= 0) {
        // The real name, now that mkstemp has chosen it.
        std::free(g_temp_paths[slot]);
        g_temp_paths[slot] = strdup(templ.c_str());
    }
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file.temp_path = templ;
    file.fp = fdopen(fd, "wb");
    if (file.fp == nullptr) {
        close(fd);
        unlink(templ.c_str());
        forget_temp(templ);
        file.temp_path.clear();
        return false;
    }
    return true;
}

OutputFile* FileSet::add_extra(const std::string& path) {
    extras.push_back(std::make_unique<OutputFile>());
    OutputFile* f = extras.back().get();
    if (!create(*f, path, path)) {
        extras.pop_back();
        return nullptr;
    }
    return f;
}

void FileSet::commit() {
    auto outputs = all_outputs();
    for (OutputFile* f : outputs) {
        if (f->fp == nullptr) continue;
        std::FILE* fp = f->fp;
        f->fp = nullptr;
        const bool flushed = std::fflush(fp) == 0;
        const int saved = errno;
        const bool synced = flushed && (fsync(fileno(fp)) == 0 || errno == EINVAL || errno == EROFS);
        const bool closed = std::fclose(fp) == 0;
        if (!flushed || !synced || !closed) {
            errno = flushed ? errno : saved;
            throw Refusal("cannot write " + f->path + ": " + error_text());
        }
    }
    for (OutputFile* f : outputs) {
        if (f->temp_path.empty()) continue;
        if (std::rename(f->temp_path.c_str(), f->path.c_str()) != 0) {
            throw Refusal("cannot move the finished output into " + f->path + ": " + error_text());
        }
        forget_temp(f->temp_path);
        f->temp_path.clear();
    }
}

void FileSet::discard() {
    for (OutputFile* f : all_outputs()) {
        if (f->fp != nullptr) std::fclose(f->fp);
        f->fp = nullptr;
        if (!f->temp_path.empty()) {
            unlink(f->temp_path.c_str());
            forget_temp(f->temp_path);
            f->temp_path.clear();
        }
    }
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
                      " readable integers, 6 expected (lines, columns, bytes per pixel, minimum, "
                      "maximum, pixel size); the " + names[n] +
                      (overflow ? " is outside the integer range" : " is missing or not an integer"));
    }
    run.nb_lig = v[0];
    run.nb_col = v[1];
    run.val = v[2];
    run.taille_pix = v[5];
}

// Refuses dimensions that give no grid, and a raster too short to fill
// them; warns of a longer one.
void check_raster_size(Run& run, const std::string& source) {
    if (run.nb_lig < 1 || run.nb_col < 1) {
        throw Refusal(source + " gives " + dims_text(run) + ": both must be at least 1");
    }
    const auto needed = static_cast<unsigned long long>(run.nb_lig) *
                        static_cast<unsigned long long>(run.nb_col) * 4ULL;
    const auto have = static_cast<unsigned long long>(run.files.input_bytes);
    if (have < needed) {
        throw Refusal("input raster " + run.files.input_path + " holds " + std::to_string(have) +
                      " bytes; " + dims_text(run) + " of 4 bytes need " + std::to_string(needed));
    }
    if (have > needed) {
        std::fprintf(stderr,
                     "talveron: warning: input raster %s holds %llu bytes, more than the %llu that "
                     "%s of 4 bytes need; the rest is ignored\n",
                     run.files.input_path.c_str(), have, needed, dims_text(run).c_str());
    }
}

}  // namespace

void ouverture(Run& run, Answers& answers) {
    FileSet& fs = run.files;
    fs.root = images_root();
    banner(run);

    const char* q_folder = "\n\n Nombre de la carpeta (en C:images) : ";
    say(run, "%s", q_folder);
    run.out->flush();
    const std::string nomdir = answers.word("Nombre de la carpeta");
    check_name_word(nomdir, "folder name");
    const std::string shown_prefix = std::string(shown_root) + nomdir + "\\";
    const std::string disk_prefix = fs.root + "/" + nomdir + "/";

    say(run, "\n\n Nombre del archivo a utilizar (sin extension _c4.raw) ? ");
    run.out->flush();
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
        check_raster_size(run, "descriptor " + fs.descriptor_path);
    } else {
        say(run, "\n No hay archivo %s \n\n", fs.nomdescr1.c_str());
        say(run, "\n\tNumero de lineas   ? ");
        run.out->flush();
        run.nb_lig = answers.number("Numero de lineas");
        say(run, "\n\tNumero de columnas ? ");
        run.out->flush();
        run.nb_col = answers.number("Numero de columnas");
        say(run, "\n\tTamano del pixel   ? ");
        run.out->flush();
        run.taille_pix = answers.number("Tamano del pixel");
        check_raster_size(run, "the answers to \"Numero de lineas\" and \"Numero de columnas\"");
    }

    say(run, "\n\n    LA IMAGEN TIENE :  \n");
    say(run, "\n            %d LINEAS\n", run.nb_lig);
    say(run, "\n          Y %d COLUMNAS\n", run.nb_col);

    int rep = -1;
    while (rep != 0 && rep != 1) {
        say(run, "\n\n 0 -----> Uso del nombre de origen %s ? ", nomfic.c_str());
        say(run, "\n 1 -----> Creacion de un nuevo nombre ? ");
        run.out->flush();
        rep = answers.number("Uso del nombre de origen / Creacion de un nuevo nombre");
    }
    std::string nomfic1 = nomfic;
    if (rep == 1) {
        say(run, "\n\n Nombre del archivo a crear (sin ninguna extension) ? ");
        run.out->flush();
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
    const auto bytes = static_cast<unsigned long long>(lig) * static_cast<unsigned long long>(col) * 16ULL;
    // The allocator hands out address space freely and the process would be
    // killed only once the grids are touched: refuse sizes beyond the
    // machine's memory here, while nothing has been written.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const bool too_large = pages > 0 && page_size > 0 &&
                           bytes > static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    if (too_large || !make_grids(run, lig, col)) {
        throw Refusal("cannot allocate the grids for the " + dims_text(run) + " of " + fs.input_path +
                      " (" + std::to_string(bytes) + " bytes)");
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
