// A PNG writer for 8-bit greyscale images with transparency for grey 0.
#ifndef TALVERON_PNG_H
#define TALVERON_PNG_H

#include <functional>

#include "output_set.h"

// Lines of raw image data (a filter byte and the pixels) compressed per
// strip: large enough that the compression lost at the start of each strip
// does not show, small enough to give every thread strips.
inline constexpr std::size_t png_strip_bytes = std::size_t{1} << 20;

// Lines per strip of an image `width` pixels wide and `height` lines high:
// png_strip_bytes of raw data or more (a whole line at least), so that an
// image of very short lines is not cut into many tiny strips.
int png_strip_lines(int width, int height);

// Writes the image whose line i (0 at the top) line(i, out) puts as `width`
// bytes at out, "Up"-filtered (each byte minus the one above) and
// compressed at zlib's fastest level, and starts its writeback.  line is
// called from several threads when `threads`, for every line once and for
// the line above each strip once more.
//
// The image data is one zlib stream cut into strips of whole lines.  Each
// strip is compressed on its own, from an empty history, into deflate blocks
// that end on a byte boundary (a sync flush; the last strip ends the
// stream), as parallel gzip tools do, and the strips' checksums are combined
// in order.  The strips are compressed on several threads and written in
// order as they are done, so the bytes depend on the image alone, never on
// the thread count.  A failing write is a Refusal naming the file.
void write_grey_png(OutputFile& file, int width, int height, bool threads,
                    const std::function<void(int line, unsigned char* out)>& line);

#endif
