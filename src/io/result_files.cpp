/*
 * Writes the final grid as 1-, 2- and 4-byte rasters, then the closing lines of their descriptors.
 * With the grid in memory, write_results sends itab1 out directly on a little-endian machine while
 * write_encoded has the caller's encoder make the two smaller rasters strip by strip. With a grid
 * delivered a line at a time, write_results_by_lines does the encoding itself on the calling
 * thread, in batches. The first route takes min_al and max_al from Run as already set; the second
 * works them out and stores them there.
 */
#include "result_files.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "encodings.h"
#include "messages.h"
#include "output_set.h"
#include "parallel.h"
#include "run.h"

namespace {

// Pixels per strip of the 1- and 2-byte rasters.
constexpr std::size_t strip_pixels = std::size_t{1} << 18;

// Lines first .. first + count - 1 of the grid as 32-bit little-endian
// values.
[[maybe_unused]] void put_four(const Run& run, int first, int count, std::vector<unsigned char>& bytes) {
    const auto n = static_cast<std::size_t>(run.nb_col);
    bytes.resize(static_cast<std::size_t>(count) * n * 4);
    for (int k = 0; k < count; ++k) {
        const int* z = run.itab1[first + k];
        unsigned char* f = bytes.data() + static_cast<std::size_t>(k) * n * 4;
        for (std::size_t j = 0; j < n; ++j) {
            // Going through an unsigned value keeps the bits of a negative altitude: -2 becomes
            // 0xFFFFFFFE and is stored as FE FF FF FF, low byte first whatever the machine's own
            // order.
            const auto v = static_cast<std::uint32_t>(z[j]);
            f[4 * j] = static_cast<unsigned char>(v);
            f[4 * j + 1] = static_cast<unsigned char>(v >> 8);
            f[4 * j + 2] = static_cast<unsigned char>(v >> 16);
            f[4 * j + 3] = static_cast<unsigned char>(v >> 24);
        }
    }
}

// The 1- and 2-byte rasters (and on a big-endian machine the 4-byte one),
// strip after strip; the first failure, or null.  No strip after a failure
// is written.
std::exception_ptr write_encoded(const Run& run, const ResultFiles& files, const LineEncoder& encode) {
    constexpr bool little = std::endian::native == std::endian::little;
    const auto n = static_cast<std::size_t>(run.nb_col);
    // These buffers carry a strip from the encoding step to the writing step; four stays empty on
    // a little-endian machine, where write_results sends that raster itself.
    struct Bytes {
        std::vector<unsigned char> one, two, four;
    };
    return ordered_strips<Bytes>(
        run.nb_lig, strip_lines_for(strip_pixels, run.nb_col, run.nb_lig), worth_threads(run),
        [&](Bytes& b, int, int first, int count) {
            // The encoder gets bare pointers, so both buffers must have their full size before it
            // is called.
            b.one.resize(static_cast<std::size_t>(count) * n);
            b.two.resize(static_cast<std::size_t>(count) * n * 2);
            encode(first, count, b.one.data(), b.two.data());
            if constexpr (!little) put_four(run, first, count, b.four);
        },
        [&](Bytes& b, int, int, int) {
            // No offset is passed to write, so the order in which strips arrive here decides the
            // order of the lines in the file.
            files.m1_raster.write(b.one.data(), b.one.size());
            if constexpr (!little) files.m4_raster.write(b.four.data(), b.four.size());
            files.m2_raster.write(b.two.data(), b.two.size());
        },
        [](Bytes&) {});
}

}  // namespace

ResultFiles result_files(OutputSet& outputs) {
    // The values are matched to the members of ResultFiles by position alone, and all have the
    // same type: a swapped pair would compile and send data to the wrong file.
    return {outputs.m1_raster,     outputs.m2_raster,     outputs.m4_raster,
            outputs.m1_descriptor, outputs.m2_descriptor, outputs.m4_descriptor};
}

void write_results(const Run& run, OutputSet& outputs, const LineEncoder& encode,
                   const std::function<void()>& meanwhile) {
    const ResultFiles files = result_files(outputs);
    constexpr bool little = std::endian::native == std::endian::little;
    const auto n = static_cast<std::size_t>(run.nb_col);
    // The grid's lines are the 4-byte raster's bytes on a little-endian
    // machine: they go out on a thread of their own while the others are
    // encoded and written, and `meanwhile` runs.
    std::exception_ptr four_failure;
    auto write_four = [&] {
        // An exception leaving a thread's function would end the program, so it is kept in
        // four_failure for the calling thread to rethrow.
        try {
            // Lines that follow each other in memory go out in one write,
            // up to `run_bytes` at a time.
            constexpr std::size_t run_bytes = std::size_t{1} << 23;
            for (int i = 0; i < run.nb_lig;) {
                int e = i + 1;
                // The run of lines i .. e - 1 grows while the next row starts right where the last
                // one ends and the total stays within 8 MiB. With 1000 columns in one block that
                // is 2097 lines, 8388000 bytes. As e starts at i + 1, a single row goes out even
                // when it is longer than the limit.
                while (e < run.nb_lig && run.itab1[e] == run.itab1[e - 1] + n &&
                       static_cast<std::size_t>(e - i + 1) * n * 4 <= run_bytes) {
                    ++e;
                }
                files.m4_raster.write(run.itab1[i], static_cast<std::size_t>(e - i) * n * 4);
                i = e;
            }
            files.m4_raster.start_writeback();
        } catch (...) {
            four_failure = std::current_exception();
        }
    };
    std::thread four_writer;
    bool four_inline = false;  // no thread to be had: written here, after the others
    if constexpr (little) {
        try {
            four_writer = std::thread(write_four);
        } catch (const std::system_error&) {
            four_inline = true;
        }
    }
    std::exception_ptr failure;
    try {
        failure = write_encoded(run, files, encode);
        // After a failed strip neither the writeback nor `meanwhile` is started.
        if (!failure) {
            files.m1_raster.start_writeback();
            files.m2_raster.start_writeback();
            if constexpr (!little) files.m4_raster.start_writeback();
            if (meanwhile) meanwhile();
        }
    } catch (...) {
        // The thread uses this function's locals by reference, and destroying a thread that is
        // still joinable ends the program, so it is joined before the exception goes on.
        if (four_writer.joinable()) four_writer.join();
        throw;
    }
    // Until this join the other thread may still set four_failure, so it must not be read earlier.
    if (four_writer.joinable()) four_writer.join();
    if (four_inline && !failure) write_four();
    // When both sides failed, the failure of the encoded rasters is the one reported. Either one
    // leaves before the descriptors get their last lines.
    if (failure) std::rethrow_exception(failure);
    if (four_failure) std::rethrow_exception(four_failure);

    files.m1_descriptor.print("%d\n%d\n%d\n", 0, 255, run.taille_pix);
    // The division drops the remainder towards zero: 1234 gives 123 and -15 gives -1.
    files.m2_descriptor.print("%d\n%d\n%d\n", run.min_al / 10, run.max_al / 10, run.taille_pix);
    files.m4_descriptor.print("%d\n%d\n%d\n", run.min_al, run.max_al, run.taille_pix);
}

void write_results_by_lines(Run& run, OutputSet& outputs, const std::function<const int*(int)>& line) {
    const ResultFiles files = result_files(outputs);
    const auto n = static_cast<std::size_t>(run.nb_col);
    // The range as find_range widens it, from 1000000 and -1000000.
    int lo = 1000000, hi = -1000000;
    // stretch_byte needs the final lo and hi for the very first pixel, hence a full pass over the
    // lines before the encoding starts.
    for (int i = 0; i < run.nb_lig; ++i) {
        const int* z = line(i);
        for (std::size_t j = 0; j < n; ++j) {
            lo = std::min(lo, z[j]);
            hi = std::max(hi, z[j]);
        }
    }
    run.min_al = lo;
    run.max_al = hi;
    // Lines gathered into writes of some strip_pixels cells.
    const int batch = std::max(1, static_cast<int>(strip_pixels / std::max<std::size_t>(1, n)));
    std::vector<unsigned char> one, two, four;
    for (int first = 0; first < run.nb_lig; first += batch) {
        const int count = std::min(batch, run.nb_lig - first);
        // The sizes change only for the first batch and a shorter last one, so the same memory
        // serves from batch to batch.
        one.resize(static_cast<std::size_t>(count) * n);
        two.resize(static_cast<std::size_t>(count) * n * 2);
        four.resize(static_cast<std::size_t>(count) * n * 4);
        for (int k = 0; k < count; ++k) {
            // The pointer holds only until the next call of line, so all three encodings of a line
            // are made before the next one is asked for.
            const int* z = line(first + k);
            unsigned char* o = one.data() + static_cast<std::size_t>(k) * n;
            unsigned char* t = two.data() + static_cast<std::size_t>(k) * n * 2;
            unsigned char* f = four.data() + static_cast<std::size_t>(k) * n * 4;
            for (std::size_t j = 0; j < n; ++j) {
                o[j] = stretch_byte(z[j], lo, hi);
                const unsigned v = tenth_word(z[j]);
                // The shifts put the low byte first on any machine: a v of 300, 0x012C, is stored
                // as 2C 01.
                t[2 * j] = static_cast<unsigned char>(v);
                t[2 * j + 1] = static_cast<unsigned char>(v >> 8);
                const auto w = static_cast<std::uint32_t>(z[j]);
                f[4 * j] = static_cast<unsigned char>(w);
                f[4 * j + 1] = static_cast<unsigned char>(w >> 8);
                f[4 * j + 2] = static_cast<unsigned char>(w >> 16);
                f[4 * j + 3] = static_cast<unsigned char>(w >> 24);
            }
        }
        files.m1_raster.write(one.data(), one.size());
        files.m2_raster.write(two.data(), two.size());
        files.m4_raster.write(four.data(), four.size());
    }
    // The rasters are complete here; an exception thrown earlier leaves the descriptors without
    // their last lines.
    files.m1_raster.start_writeback();
    files.m2_raster.start_writeback();
    files.m4_raster.start_writeback();
    files.m1_descriptor.print("%d\n%d\n%d\n", 0, 255, run.taille_pix);
    files.m2_descriptor.print("%d\n%d\n%d\n", run.min_al / 10, run.max_al / 10, run.taille_pix);
    files.m4_descriptor.print("%d\n%d\n%d\n", run.min_al, run.max_al, run.taille_pix);
}
