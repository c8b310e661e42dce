#include "raster_input.h"

#include <sys/stat.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "integers.h"
#include "messages.h"
#include "run.h"

InputRaster::~InputRaster() {
    if (f1 != nullptr) std::fclose(f1);
}

bool open_input_raster(InputRaster& input) {
    input.f1 = std::fopen(input.input_path.c_str(), "rb");
    struct stat st {};
    if (input.f1 != nullptr && (fstat(fileno(input.f1), &st) != 0 || !S_ISREG(st.st_mode))) {
        std::fclose(input.f1);
        input.f1 = nullptr;
        errno = EISDIR;
    }
    if (input.f1 == nullptr) return false;
    input.input_bytes = static_cast<long long>(st.st_size);
    return true;
}

namespace {

std::string dims_text(const Run& run) {
    return std::to_string(run.nb_lig) + " lines x " + std::to_string(run.nb_col) + " columns";
}

}  // namespace

bool read_input_descriptor(const InputRaster& input, Run& run) {
    std::ifstream in(input.descriptor_path);
    if (!in.is_open()) return false;
    const std::string& path = input.descriptor_path;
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
    if (v[2] != 4) {
        throw Refusal("descriptor " + path + " gives bytes per pixel " + std::to_string(v[2]) +
                      ": the input raster must hold 4-byte altitudes (bytes per pixel 4)");
    }
    // "%d" stops at a decimal point: the pixel size 20.5 is read as 20.
    if (const int c = in.peek(); c != std::char_traits<char>::eof() && !std::isspace(c)) {
        std::string rest;
        while (rest.size() < 40 && in.peek() != std::char_traits<char>::eof() && !std::isspace(in.peek())) {
            rest.push_back(static_cast<char>(in.get()));
        }
        warn("the pixel size " + std::to_string(v[5]) + rest + " in descriptor " + path +
             " is not a whole number: it is read as " + std::to_string(v[5]));
    }
    run.nb_lig = v[0];
    run.nb_col = v[1];
    run.taille_pix = v[5];
    return true;
}

void check_raster_size(const InputRaster& input, const Run& run, const std::string& source, const char* gives) {
    if (run.nb_lig < 1 || run.nb_col < 1) {
        throw Refusal(source + " " + gives + " " + dims_text(run) + ": both must be at least 1");
    }
    // At most (2^31 - 1)^2 * 4 < 2^64: no overflow.
    const auto needed = static_cast<unsigned long long>(run.nb_lig) *
                        static_cast<unsigned long long>(run.nb_col) * 4ULL;
    const auto have = static_cast<unsigned long long>(input.input_bytes);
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
    std::FILE* f1 = input.f1;
    if (std::fseek(f1, 0, SEEK_SET) != 0) {
        throw Refusal("cannot rewind the input raster " + input.input_path + ": " + error_text());
    }
    const auto row_bytes = static_cast<std::size_t>(run.nb_col) * 4;
    for (int i = 0; i < run.nb_lig; ++i) {
        int* row = run.itab[i];
        if (std::fread(row, 1, row_bytes, f1) != row_bytes) {
            throw Refusal("input raster " + input.input_path + " ended at line " + std::to_string(i) + " of " +
                          std::to_string(run.nb_lig) + " (was it changed during the run?)");
        }
        if constexpr (std::endian::native == std::endian::big) {
            for (int j = 0; j < run.nb_col; ++j) {
                row[j] = static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(row[j])));
            }
        }
    }
}
