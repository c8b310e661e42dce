// The input of a run: the contour raster NAME_c4.raw (32-bit little-endian
// altitudes, line by line, no header) and its optional descriptor
// NAME_c4.txt (six integers: lines, columns, bytes per pixel, minimum,
// maximum, pixel size).
#ifndef TALVERON_RASTER_INPUT_H
#define TALVERON_RASTER_INPUT_H

#include <cstddef>
#include <cstdio>
#include <string>

struct Run;

struct InputRaster {
    InputRaster() = default;
    InputRaster(const InputRaster&) = delete;
    InputRaster& operator=(const InputRaster&) = delete;
    ~InputRaster();

    // Names on disk, and as the dialogue shows them.
    std::string input_path, descriptor_path;
    std::string nomim1, nomdescr1;
    std::FILE* f1 = nullptr;
    long long input_bytes = 0;
};

// Every input is opened without waiting (a FIFO or a device would block
// the run, or never end) and must be a regular file; a symbolic link to
// one is followed.
enum class Opened { ok, missing, not_regular, failed };
// Opens `path` for reading into fd (blocking reads again once it is known to
// be a regular file).  On failure fd is -1 and errno tells why.
Opened open_regular_file(const std::string& path, int& fd);
// "not a regular file but a FIFO" (a folder, a device...), for a message.
std::string kind_of(const std::string& path);
// Reads at most `limit` bytes of a regular file opened by open_regular_file
// into text, and closes it.  False (errno set) on a read error.
bool read_opened_file(int fd, std::size_t limit, std::string& text);

// Opens input_path for binary reading; false, with errno telling why, when
// it cannot be opened; a Refusal when it is not a regular file.
bool open_input_raster(InputRaster& input);

// Reads descriptor_path into run.nb_lig, run.nb_col and run.taille_pix.
// False when there is no descriptor to open; a Refusal naming the file when
// it is not a regular file, holds fewer than six readable integers, or does
// not give 4 bytes per pixel.
bool read_input_descriptor(const InputRaster& input, Run& run);

// Refuses dimensions that give no grid, and a raster too short to fill
// them; warns of a longer one.  `source` names where the dimensions came
// from, the subject of `gives`.
void check_raster_size(const InputRaster& input, const Run& run, const std::string& source, const char* gives);

// Reads the whole input raster, from its first byte, into itab.
void read_raster(const InputRaster& input, Run& run);
// Reads lines first .. first + count - 1 of a raster of nb_lig x nb_col
// into out (count x nb_col values), as read_raster reads them.
void read_raster_lines(const InputRaster& input, int nb_col, int nb_lig, int first, int count, int* out);

#endif
