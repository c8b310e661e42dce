// A PNG writer for 8-bit greyscale images with transparency for grey 0,
// written line by line into an output file.
#ifndef TALVERON_PNG_H
#define TALVERON_PNG_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "messages.h"
#include "output_set.h"

// An 8-bit greyscale PNG, written line by line: the IDAT data is one zlib
// stream, cut into chunks as it comes out of the compressor.
class PngWriter {
public:
    PngWriter(OutputFile& file, int width, int height) : file_(file), row_(static_cast<std::size_t>(width) + 1) {
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        file_.write(signature, sizeof signature);
        unsigned char ihdr[13];
        put32(ihdr, static_cast<std::uint32_t>(width));
        put32(ihdr + 4, static_cast<std::uint32_t>(height));
        ihdr[8] = 8;   // bits per sample
        ihdr[9] = 0;   // greyscale
        ihdr[10] = 0;  // deflate
        ihdr[11] = 0;  // adaptive filtering, one filter byte per line
        ihdr[12] = 0;  // not interlaced
        chunk("IHDR", ihdr, sizeof ihdr);
        const unsigned char transparent_grey[2] = {0, 0};  // 0 marks empty pixels
        chunk("tRNS", transparent_grey, sizeof transparent_grey);
        // Fastest compression, with the "Up" filter: on a shaded 3000 x 4000
        // surface, 0.19 s and 4.1 MB where the default level takes 0.97 s for
        // 3.4 MB (unfiltered lines: 4.4 MB in the same time).
        if (deflateInit(&zs_, Z_BEST_SPEED) != Z_OK) throw Refusal("cannot start compressing " + file_.path);
        started_ = true;
        idat_.resize(1 << 18);
    }
    ~PngWriter() {
        if (started_) deflateEnd(&zs_);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // One image line, with the "Up" filter (each byte minus the one above).
    void line(const unsigned char* pixels) {
        row_[0] = 2;
        for (std::size_t j = 0; j + 1 < row_.size(); ++j) {
            row_[j + 1] = static_cast<unsigned char>(pixels[j] - (previous_.empty() ? 0 : previous_[j]));
        }
        previous_.assign(pixels, pixels + row_.size() - 1);
        compress(row_.data(), row_.size(), Z_NO_FLUSH);
    }

    void finish() {
        compress(nullptr, 0, Z_FINISH);
        chunk("IEND", nullptr, 0);
    }

private:
    static void put32(unsigned char* p, std::uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }

    void chunk(const char* type, const unsigned char* data, std::size_t size) {
        unsigned char head[8];
        put32(head, static_cast<std::uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0L, head + 4, 4);
        if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
        unsigned char tail[4];
        put32(tail, static_cast<std::uint32_t>(crc));
        file_.write(head, sizeof head);
        file_.write(data, size);
        file_.write(tail, sizeof tail);
    }

    void compress(const unsigned char* data, std::size_t size, int flush) {
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(size);  // a line of at most 2^31 bytes
        for (;;) {
            zs_.next_out = idat_.data() + used_;
            zs_.avail_out = static_cast<uInt>(idat_.size() - used_);
            const int r = deflate(&zs_, flush);
            if (r == Z_STREAM_ERROR) throw Refusal("cannot compress " + file_.path);
            used_ = idat_.size() - zs_.avail_out;
            if (used_ == idat_.size() || (r == Z_STREAM_END && used_ > 0)) {
                chunk("IDAT", idat_.data(), used_);
                used_ = 0;
            }
            if (r == Z_STREAM_END) return;
            if (flush != Z_FINISH && zs_.avail_in == 0 && zs_.avail_out > 0) return;
        }
    }

    OutputFile& file_;
    z_stream zs_{};
    bool started_ = false;
    std::vector<unsigned char> row_, previous_, idat_;
    std::size_t used_ = 0;
};

#endif
