// One whole run of talveron, in memory, on an input side given as bytes:
// the descriptor text, the answer stream and the raster.  The fuzz target
// feeds it arbitrary bytes; the tests replay the corpus it found and run the
// corner cases through it.
//
// After the run it checks what must hold for every input:
// - the exit status is 0 or 1, and stderr holds only lines "talveron: ...";
// - a refused run (status 1) has left the folder as it was: the inputs and
//   the six earlier outputs, byte for byte, and no temporary file;
// - a completed run (status 0) has left exactly six new outputs and no
//   temporary file; their sizes and descriptor heads match the dimensions
//   the dialogue reported, the descriptor tails the range of the 4-byte
//   raster, and the 1- and 2-byte rasters the encodings of its values.
#ifndef TALVERON_FUZZ_ENTRY_H
#define TALVERON_FUZZ_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz_entry {

// The input side of a run.  The files are written as folder "d", input
// name "v": d/v_c4.raw, and d/v_c4.txt, d/v_c4.hdr, d/v_c4.prj when given.
struct Input {
    std::optional<std::string> descriptor;
    std::string answers;
    std::string raster;
    std::optional<std::string> header = std::nullopt;      // v_c4.hdr
    std::optional<std::string> projection = std::nullopt;  // v_c4.prj
};

// Fuzz bytes: descriptor, NUL, answers, NUL, raster.  An empty descriptor
// part means no descriptor file; missing parts are empty.  The answers part
// may go on with \x01 and the text of v_c4.hdr, then \x01 and that of
// v_c4.prj (an empty text is an empty file).
//
// A raster part beginning with "GRID" is a pattern, so that short inputs
// reach large grids: two little-endian 16-bit numbers, lines and columns
// (cut so that the raster stays within max_raster_bytes), then records of
// one byte n and a little-endian int32 value, each giving n + 1 pixels of
// that value; the records repeat until the raster is full (without records,
// every pixel is empty).
Input split(const std::uint8_t* data, std::size_t size);
std::string join(const Input& input);
// The raster a "GRID" pattern gives (the pattern itself when it is not one).
std::string expand_raster(const std::string& part);
std::string grid_pattern(int lines, int cols, const std::vector<std::pair<int, std::int32_t>>& runs);

// Inputs whose raster is larger than this are not run (the run refuses a
// raster shorter than its dimensions, so this bounds the grids too).
inline constexpr std::size_t max_raster_bytes = 256 * 1024;
// The pattern's grid, at most this many pixels (130 x 140 and more reach
// the threaded loops).
inline constexpr std::size_t max_pattern_pixels = 40000;

struct Outcome {
    bool ran = false;  // false when the input was over the size bounds
    int status = -1;
    std::string out, err;
    std::string name;  // output name, for a completed run
    // The files of a completed run (empty otherwise).
    std::string m1, m2, m4, d1, d2, d4;
    // What did not hold, or empty.
    std::string problem;
};

// Runs the input in a scratch images root (made once per process), after
// placing six earlier outputs named v_m1.raw ... v_m4.txt beside it.
// stderr is captured unless TALVERON_FUZZ_STDERR is set (useful when
// replaying a crash, so that the sanitizer's report shows).
Outcome run(const Input& input);

// The command line on a GDAL input: fuzz bytes "CLI:T" followed by a
// GeoTIFF, or "CLI:J" followed by GeoJSON contour lines (field "alt", read
// at -tr 1).  The file is written as c.tif or c.geojson beside an earlier
// DEM, and `talveron -q INPUT dem.tif` (with -a alt -tr 1 for GeoJSON) runs
// in this process.  Inputs whose grid would exceed max_command_line_pixels
// are not run.  After the run:
// - the exit status is 0, 1 or 2, and stderr holds only lines "talveron: ...";
// - the input is unchanged and no temporary file is left;
// - a refused run (1, 2) has left the earlier DEM as it was; a completed one
//   has replaced it with a GeoTIFF of the input's size.
inline constexpr std::size_t max_command_line_pixels = 250000;
bool is_command_line_input(const std::uint8_t* data, std::size_t size);
Outcome run_command_line(const std::uint8_t* data, std::size_t size);

// Either entry, by the bytes' first characters.
Outcome run_bytes(const std::uint8_t* data, std::size_t size);

// Little-endian int32 raster bytes, and back.
std::string raster_of(const std::vector<std::int32_t>& values);
std::vector<std::int32_t> values_of(const std::string& raster);

}  // namespace fuzz_entry

#endif
