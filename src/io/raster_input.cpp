/*
 * Opens the input raster and its optional descriptor, checks that the dimensions fit the raster's
 * size, and fills integer grids from it. Both files pass through open_regular_file; the descriptor
 * is then read as text, parsed and closed, while the raster stays open behind f1 until its
 * InputRaster is destroyed. The size noted by open_input_raster is what check_raster_size compares
 * with the dimensions in Run, so it needs both to be set. The two readers take f1 as open and
 * reach each line by its offset, so that check belongs before them.
 */
#include "raster_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>

#include "integers.h"
#include "messages.h"
#include "run.h"

InputRaster::~InputRaster() {
    // The stream owns the file descriptor handed to fdopen, so this one call releases both; an
    // object whose raster was never opened has nothing to close.
    if (f1 != nullptr) std::fclose(f1);
}

Opened open_regular_file(const std::string& path, int& fd) {
    // O_NONBLOCK lets the open of a FIFO with no writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the type test below then turns both away.
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // ENOTDIR means that a part of the path before the last is not a folder, so the file cannot
    // exist there: it counts as missing, like ENOENT.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Opened::missing : Opened::failed;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // close may change errno, so the cause of the failed fstat is put aside and restored for
        // the caller's message.
        const int err = errno;
        close(fd);
        fd = -1;
        errno = err;
        return Opened::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        // No call has failed here, so errno is set by hand to give the caller a reason as the
        // other failures do.
        errno = EINVAL;
        return Opened::not_regular;
    }
    // Only the non-blocking bit is cleared; the other status flags are read back and kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Opened::ok;
}

bool read_opened_file(int fd, std::size_t limit, std::string& text) {
    // text gets the full limit first so that read can fill it in place, and is cut to the bytes
    // received at the end. A file longer than the limit is cut there without an error.
    text.assign(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        // One read may return fewer bytes than asked, so each pass continues at got; an
        // interruption by a signal is retried, and 0 means the end of the file.
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    close(fd);
    return true;
}

std::string kind_of(const std::string& path) {
    struct stat st {};
    // The path is looked up again, since open_regular_file has closed its descriptor by now; if
    // the file has vanished in between, the general wording is used.
    if (stat(path.c_str(), &st) != 0) return "not a regular file";
    if (S_ISFIFO(st.st_mode)) return "not a regular file but a FIFO";
    if (S_ISDIR(st.st_mode)) return "not a regular file but a folder";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "not a regular file but a device";
    if (S_ISSOCK(st.st_mode)) return "not a regular file but a socket";
    return "not a regular file";
}

bool open_input_raster(InputRaster& input) {
    int fd = -1;
    switch (open_regular_file(input.input_path, fd)) {
        case Opened::ok:
            break;
        case Opened::not_regular:
            throw Refusal("the input raster " + input.input_path + " is " + kind_of(input.input_path));
        default:
            return false;
    }
    struct stat st {};
    fstat(fd, &st);
    // Once this succeeds the stream owns fd and the destructor closes it; if it fails, fd still
    // belongs to this function and is closed by hand.
    input.f1 = fdopen(fd, "rb");
    if (input.f1 == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    input.input_bytes = static_cast<long long>(st.st_size);
    return true;
}

namespace {

std::string dims_text(const Run& run) {
    return std::to_string(run.nb_lig) + " lines x " + std::to_string(run.nb_col) + " columns";
}

}  // namespace

bool read_input_descriptor(const InputRaster& input, Run& run) {
    const std::string& path = input.descriptor_path;
    int fd = -1;
    switch (open_regular_file(path, fd)) {
        case Opened::ok:
            break;
        case Opened::not_regular:
            throw Refusal("the descriptor " + path + " is " + kind_of(path));
        default:
            return false;  // the questions replace it
    }
    // Six integers take a few dozen bytes; a descriptor is read up to 1 MiB.
    std::string text;
    if (!read_opened_file(fd, std::size_t{1} << 20, text)) {
        throw Refusal("cannot read the descriptor " + path + ": " + error_text());
    }
    std::istringstream in(text);
    int v[6] = {0, 0, 0, 0, 0, 0};
    bool overflow = false;
    const int n = read_integers(in, v, 6, overflow);
    if (n < 6) {
        const char* names[6] = {"number of lines", "number of columns", "bytes per pixel",
                                "minimum",         "maximum",           "pixel size"};
        // n counts the integers read, so names[n] is the first one not obtained: with "300 400" n
        // is 2 and the message names the bytes per pixel.
        throw Refusal("descriptor " + path + " holds " + std::to_string(n) +
                      (n == 1 ? " readable integer" : " readable integers") + ", 6 expected (lines, columns, bytes per pixel, minimum, "
                      "maximum, pixel size); the " + names[n] +
                      (overflow ? " is outside the integer range" : " is missing or not an integer"));
    }
    if (v[2] != 4) {
        throw Refusal("descriptor " + path + " gives bytes per pixel " + std::to_string(v[2]) +
                      ": the input raster must hold 4-byte altitudes (bytes per pixel 4)");
    }
    // "%d" stops at a decimal point: the pixel size 20.5 is read as 20.
    if (const int c = in.peek(); c != std::char_traits<char>::eof() && !std::isspace(c)) {
        std::string rest;
        // The rest of the word is gathered for the warning alone: after 20.5, v[5] is 20 and rest
        // is ".5", so the message shows 20.5 read as 20. The limit of 40 characters keeps a long
        // word from swelling the message.
        while (rest.size() < 40 && in.peek() != std::char_traits<char>::eof() && !std::isspace(in.peek())) {
            rest.push_back(static_cast<char>(in.get()));
        }
        warn("the pixel size " + std::to_string(v[5]) + rest + " in descriptor " + path +
             " is not a whole number: it is read as " + std::to_string(v[5]));
    }
    // run is changed only once the tests have passed, so a Refusal leaves it as it was. The
    // minimum and maximum, v[3] and v[4], must be present but are not kept.
    run.nb_lig = v[0];
    run.nb_col = v[1];
    run.taille_pix = v[5];
    return true;
}

void check_raster_size(const InputRaster& input, const Run& run, const std::string& source, const char* gives) {
    // This test comes first because a negative dimension would turn into a huge value in the
    // unsigned product below.
    if (run.nb_lig < 1 || run.nb_col < 1) {
        throw Refusal(source + " " + gives + " " + dims_text(run) + ": both must be at least 1");
    }
    // At most (2^31 - 1)^2 * 4 < 2^64: no overflow.
    const auto needed = static_cast<unsigned long long>(run.nb_lig) *
                        static_cast<unsigned long long>(run.nb_col) * 4ULL;
    const auto have = static_cast<unsigned long long>(input.input_bytes);
    // For 100 lines x 200 columns, needed is 80000: a file of 79999 bytes is refused, one of 80001
    // goes on with a warning, since the surplus lies after the last line.
    if (have < needed) {
        throw Refusal("input raster " + input.input_path + " holds " + std::to_string(have) +
                      " bytes, too few: the " + dims_text(run) + " of 4 bytes that " + source + " " + gives +
                      " need " + std::to_string(needed));
    }
    if (have > needed) {
        warn("input raster " + input.input_path + " holds " + std::to_string(have) + " bytes, more than the " +
             std::to_string(needed) + " that " + dims_text(run) + " of 4 bytes need; the rest is ignored");
    }
}

void read_raster(const InputRaster& input, Run& run) {
    // Strips of lines are read on several threads, each line from its place
    // in the file (the file position is not used).  The first line that
    // cannot be read whole is the one reported.
    const int fd = fileno(input.f1);
    const auto row_bytes = static_cast<std::size_t>(run.nb_col) * 4;
    constexpr std::size_t strip_bytes = std::size_t{1} << 22;
    // A strip is about 4 MiB, but at least one line and at most the whole grid. With 1000 columns
    // a line takes 4000 bytes and a strip 1048 lines; 5000 lines then make 5 strips, the last of
    // 808. Both dimensions must be at least 1: no columns would divide by zero, and no lines would
    // give clamp reversed bounds.
    const int strip_lines = static_cast<int>(std::clamp<std::size_t>(strip_bytes / row_bytes, 1, static_cast<std::size_t>(run.nb_lig)));
    const int strips = static_cast<int>((static_cast<std::int64_t>(run.nb_lig) + strip_lines - 1) / strip_lines);
    int short_line = run.nb_lig;  // the first line not read whole
    int error = 0;                // errno of a failed read there, 0 for the end of the file
#pragma omp parallel for schedule(dynamic, 1) if (worth_threads(run))
    // An exception may not leave an OpenMP loop, so a failure is noted in short_line and error and
    // thrown after the loop.
    for (int s = 0; s < strips; ++s) {
        const int end = std::min(run.nb_lig, (s + 1) * strip_lines);
        for (int i = s * strip_lines; i < end; ++i) {
            // The bytes go straight into the grid, so itab[i] must already have room for nb_col
            // values.
            auto* row = reinterpret_cast<unsigned char*>(run.itab[i]);
            std::size_t done = 0;
            int err = 0;
            while (done < row_bytes) {
                // The offset is worked out in 64 bits, as line number times line length passes the
                // int range in a raster of more than 2 GiB.
                const auto at = static_cast<off_t>(static_cast<std::uint64_t>(i) * row_bytes + done);
                const ssize_t got = pread(fd, row + done, row_bytes - done, at);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    // pread gives 0 at the end of the file without setting errno, so err 0 tells a
                    // file that is too short from a read that failed.
                    err = got < 0 ? errno : 0;
                    break;
                }
                done += static_cast<std::size_t>(got);
            }
            if (done < row_bytes) {
#pragma omp critical
                // Strips finish in no fixed order; keeping the smallest line together with its own
                // err settles which failure is reported.
                if (i < short_line) {
                    short_line = i;
                    error = err;
                }
                // The later lines of this strip have higher numbers and could not be the first
                // short one, so they are skipped; the other strips go on.
                break;
            }
            if constexpr (std::endian::native == std::endian::big) {
                int* values = run.itab[i];
                for (int j = 0; j < run.nb_col; ++j) {
                    // The file's bytes 01 00 00 00 load as 0x01000000 on a big-endian machine;
                    // swapping them gives 1.
                    values[j] = static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(values[j])));
                }
            }
        }
    }
    if (short_line < run.nb_lig) {
        throw Refusal("input raster " + input.input_path + " ended at line " + std::to_string(short_line) + " of " +
                      std::to_string(run.nb_lig) +
                      (error != 0 ? ": " + error_text(error) : std::string(" (was it changed during the run?)")));
    }
}

void read_raster_lines(const InputRaster& input, int nb_col, int nb_lig, int first, int count, int* out) {
    const int fd = fileno(input.f1);
    const auto row_bytes = static_cast<std::size_t>(nb_col) * 4;
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    // The lines are read as one block, so out must hold them without gaps between rows; nb_lig
    // serves only the message.
    const std::size_t want = row_bytes * static_cast<std::size_t>(count);
    std::size_t done = 0;
    int err = 0;
    while (done < want) {
        const auto at = static_cast<off_t>(static_cast<std::uint64_t>(first) * row_bytes + done);
        const ssize_t got = pread(fd, bytes + done, want - done, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            err = got < 0 ? errno : 0;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    if (done < want) {
        const int short_line = first + static_cast<int>(done / row_bytes);
        throw Refusal("input raster " + input.input_path + " ended at line " + std::to_string(short_line) + " of " +
                      std::to_string(nb_lig) +
                      (err != 0 ? ": " + error_text(err) : std::string(" (was it changed during the run?)")));
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(count) * nb_col; ++k) {
            out[k] = static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(out[k])));
        }
    }
}
