// The chunks of lines every burn of the program (the contours, the check's
// burns, a polygon mask) is cut into.
//
// GDAL's rasterizer burns a raster a chunk of lines at a time, with the
// lines' points moved by the chunk's first line; where a line runs through
// a pixel's centre, where a chunk starts decides on which side the pixel
// falls.  Left to itself it cuts its chunks from its cache (GDAL_CACHEMAX,
// a share of the machine's memory), so that machines of different memory
// gave different grids for the same lines.  Every burn here is given its
// chunks instead (CHUNKYSIZE): those a cache of burn_chunk_cache bytes
// would give, whatever the machine; a window of a grid not held whole is one
// of them.  (Tests give another size in TALVERON_BURN_CHUNK_BYTES, for
// chunks of a few lines on small grids.)
#ifndef TALVERON_BURN_CHUNKS_H
#define TALVERON_BURN_CHUNKS_H

#include <algorithm>
#include <cstdlib>

inline constexpr unsigned long long burn_chunk_cache = 64ULL << 20;

// The lines of the chunks GDALRasterizeLayers cuts a raster of `lines` x
// `columns` cells of `cell_bytes` into, with a cache of `cache` bytes: the
// cache over a line, at least a line, at most the raster.
inline int rasterizer_chunk_lines(unsigned long long cache, int lines, int columns, int cell_bytes) {
    // As GDALRasterizeLayers reckons it: a scanline's bytes as an int.
    const int line_bytes = columns * cell_bytes;
    return static_cast<int>(
        std::clamp<long long>(static_cast<long long>(cache / static_cast<unsigned long long>(line_bytes)), 1, lines));
}

// The chunks' height of a burn of `lines` x `columns` cells of `cell_bytes`.
inline int burn_chunk_lines(int lines, int columns, int cell_bytes) {
    unsigned long long bytes = burn_chunk_cache;
    if (const char* v = std::getenv("TALVERON_BURN_CHUNK_BYTES"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (*end == '\0' && n > 0) bytes = n;
    }
    return rasterizer_chunk_lines(bytes, lines, columns, cell_bytes);
}

// The bytes of one chunk of a burn of the contours (doubles).
inline unsigned long long burn_chunk_bytes_of(long long lines, long long columns) {
    const int chunk = burn_chunk_lines(static_cast<int>(std::min<long long>(lines, 2147483647)),
                                       static_cast<int>(std::min<long long>(columns, 2147483647 / 8)), 8);
    return static_cast<unsigned long long>(chunk) * static_cast<unsigned long long>(columns) * 8ULL;
}

#endif
