#include "png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "messages.h"
#include "parallel.h"

namespace {

void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One chunk: length, type, data, and the CRC of type and data.
void chunk(OutputFile& file, const char* type, const unsigned char* data, std::size_t size) {
    unsigned char head[8];
    put32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    unsigned char tail[4];
    put32(tail, static_cast<std::uint32_t>(crc));
    file.write(head, sizeof head);
    file.write(data, size);
    file.write(tail, sizeof tail);
}

// zlib counts its buffers in 32 bits, and a chunk holds less than 2^31
// bytes: larger pieces go in several steps.
constexpr std::size_t piece = std::size_t{1} << 30;

// One strip of the stream, compressed on one thread.
struct Strip {
    std::vector<unsigned char> raw;     // filter bytes and filtered lines
    std::vector<unsigned char> packed;  // its deflate blocks
    std::size_t used = 0;               // bytes of packed in use
    uLong adler = 0;                    // checksum of raw
};

// Compresses s.raw into s.packed from an empty history: deflate blocks
// ending on a byte boundary, or the end of the stream for the last strip.
// The first strip leaves room for the zlib header.
bool compress_strip(z_stream& zs, Strip& s, bool first, bool last) {
    s.adler = adler32_z(1L, s.raw.data(), s.raw.size());
    if (deflateReset(&zs) != Z_OK) return false;
    const std::size_t lead = first ? 2 : 0;
    s.packed.resize(lead + deflateBound(&zs, static_cast<uLong>(s.raw.size())) + 64);
    s.used = lead;
    std::size_t in_at = 0;
    for (;;) {
        if (s.packed.size() - s.used < 64) s.packed.resize(2 * s.packed.size());
        const std::size_t take = std::min(s.raw.size() - in_at, piece);
        const bool final_piece = in_at + take == s.raw.size();
        const int flush = !final_piece ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        zs.next_in = s.raw.data() + in_at;
        zs.avail_in = static_cast<uInt>(take);
        zs.next_out = s.packed.data() + s.used;
        zs.avail_out = static_cast<uInt>(std::min(s.packed.size() - s.used, piece));
        const int r = deflate(&zs, flush);
        if (r == Z_STREAM_ERROR) return false;
        in_at += take - zs.avail_in;
        s.used = static_cast<std::size_t>(zs.next_out - s.packed.data());
        if (r == Z_STREAM_END) return true;
        if (flush == Z_SYNC_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) return true;
    }
}

// One thread's compressor: a raw deflate stream, a strip and two lines.
// The fastest level with run-length matching only: on the shaded
// 4000 x 4000 benchmark terrain 4.1 MB in 0.09 s of one thread, where the
// default matching gives 4.9 MB in 0.11 s.
struct Compressor {
    z_stream zs{};
    bool started = deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK;
    Strip strip;
    std::vector<unsigned char> above, here;
    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() {
        if (started) deflateEnd(&zs);
    }
};

}  // namespace

int png_strip_lines(int width, int height) {
    const std::size_t row = static_cast<std::size_t>(width) + 1;  // filter byte and pixels
    const std::size_t lines = (png_strip_bytes + row - 1) / row;
    return static_cast<int>(std::clamp<std::size_t>(lines, 1, static_cast<std::size_t>(height)));
}

void write_grey_png(OutputFile& file, int width, int height, bool threads,
                    const std::function<void(int line, unsigned char* out)>& line) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.write(signature, sizeof signature);
    unsigned char ihdr[13];
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr + 4, static_cast<std::uint32_t>(height));
    ihdr[8] = 8;   // bits per sample
    ihdr[9] = 0;   // greyscale
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering, one filter byte per line
    ihdr[12] = 0;  // not interlaced
    chunk(file, "IHDR", ihdr, sizeof ihdr);
    const unsigned char transparent_grey[2] = {0, 0};  // 0 marks empty pixels
    chunk(file, "tRNS", transparent_grey, sizeof transparent_grey);

    const auto w = static_cast<std::size_t>(width);
    const std::size_t row = w + 1;  // filter byte and pixels
    const int strip_lines = png_strip_lines(width, height);
    const int strips = static_cast<int>((static_cast<std::int64_t>(height) + strip_lines - 1) / strip_lines);
    uLong adler = adler32(0L, Z_NULL, 0);
    const std::exception_ptr error = ordered_strips<Compressor>(
        height, strip_lines, threads,
        [&](Compressor& c, int k, int first, int count) {
            if (!c.started) throw Refusal("cannot start compressing " + file.path);
            c.above.resize(w);
            c.here.resize(w);
            Strip& s = c.strip;
            s.raw.resize(static_cast<std::size_t>(count) * row);
            if (first > 0) {
                line(first - 1, c.above.data());
            } else {
                std::fill(c.above.begin(), c.above.end(), 0);
            }
            for (int n = 0; n < count; ++n) {
                line(first + n, c.here.data());
                unsigned char* out = s.raw.data() + static_cast<std::size_t>(n) * row;
                out[0] = 2;  // "Up"
                for (std::size_t j = 0; j < w; ++j) out[j + 1] = static_cast<unsigned char>(c.here[j] - c.above[j]);
                std::swap(c.above, c.here);
            }
            if (!compress_strip(c.zs, s, k == 0, k + 1 == strips)) throw Refusal("cannot compress " + file.path);
        },
        [&](Compressor& c, int k, int, int) {
            Strip& s = c.strip;
            adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.raw.size()));
            if (k == 0) {
                s.packed[0] = 0x78;  // deflate with a 32 KiB window
                s.packed[1] = 0x01;  // fastest level, no dictionary
            }
            if (k + 1 == strips) {
                s.packed.resize(s.used + 4);
                put32(s.packed.data() + s.used, static_cast<std::uint32_t>(adler));
                s.used += 4;
            }
            for (std::size_t at = 0; at < s.used; at += piece) {
                chunk(file, "IDAT", s.packed.data() + at, std::min(s.used - at, piece));
            }
        },
        [](Compressor&) {});
    if (error) std::rethrow_exception(error);
    chunk(file, "IEND", nullptr, 0);
    file.start_writeback();
}
