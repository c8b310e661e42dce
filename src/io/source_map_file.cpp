/*
 * Tallies the source code of each pixel in run.itab3, saves the codes as one byte per pixel and
 * reports their shares on stderr. write_source_map fills census.pixels, which both summaries read,
 * so it has to run before either of them. The zone and empty-area figures of the census are only
 * read here and must be set beforehand. Both summaries end with the same check on mixed zones.
 */
#include "source_map_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "messages.h"
#include "output_set.h"
#include "parallel.h"
#include "run.h"

std::string source_map_path(const OutputSet& outputs) { return outputs.base() + "_source.raw"; }

void write_source_map(const Run& run, OutputSet& outputs, SourceCensus& census) {
    // Cleared so that a second call does not add to the first one's counts; the other figures of
    // the census stay as they were.
    for (auto& n : census.pixels) n = 0;
    const auto n = static_cast<std::size_t>(run.nb_col);
    // The map is an addition to the six outputs: the run goes on without it
    // when it cannot be created.
    OutputFile* raw = outputs.add_optional(source_map_path(outputs), "the source map");
    // Strips of lines are coded and counted on several threads and written
    // in order; the counts are sums, the same for any split.
    struct Coded {
        // The coding step adds to these without clearing them, so a Coded that serves several
        // strips carries their total and must be merged into the census once, not once per strip.
        std::int64_t counts[source_codes] = {};
        std::vector<unsigned char> bytes;
    };
    const std::exception_ptr error = ordered_strips<Coded>(
        run.nb_lig, strip_lines_for(std::size_t{1} << 20, run.nb_col, run.nb_lig), worth_threads(run),
        [&](Coded& c, int, int first, int count) {
            // The line count is widened before the product, so the size is not computed in int.
            // The loop below fills every byte, so what a reused buffer held does not matter.
            c.bytes.resize(static_cast<std::size_t>(count) * n);
            for (int k = 0; k < count; ++k) {
                const unsigned short* codes = run.itab3[first + k];
                unsigned char* line = c.bytes.data() + static_cast<std::size_t>(k) * n;
                for (std::size_t j = 0; j < n; ++j) {
                    const unsigned short code = codes[j];
                    line[j] = static_cast<unsigned char>(code);
                    // A code not below source_codes is counted as 0, which keeps the index inside
                    // counts and the sum equal to the number of pixels; the byte in the file still
                    // holds the code's low eight bits.
                    ++c.counts[code < source_codes ? code : 0];
                }
            }
        },
        [&](Coded& c, int, int, int) {
            // Without a file only this write is left out: the strips are still coded and counted,
            // so the summaries work either way.
            if (raw != nullptr) raw->write(c.bytes.data(), c.bytes.size());
        },
        [&](Coded& c) {
            for (int code = 0; code < source_codes; ++code) census.pixels[code] += c.counts[code];
        });
    // A failure in a strip comes back as a value and is thrown again here, before the writeback is
    // started.
    if (error) std::rethrow_exception(error);
    if (raw != nullptr) raw->start_writeback();
}

namespace {

// The limit is strict: of 1,000,000 pixels, 50,000 in mixed zones give exactly 5.0 and no warning,
// while 50,001 give one, printed as 5.0%.
void warn_of_mixed_zones(const Run& run, const SourceCensus& census) {
    const double total = static_cast<double>(run.nb_lig) * static_cast<double>(run.nb_col);
    // An empty grid gives 0 instead of a division by zero.
    auto share = [&](std::int64_t n) { return total > 0 ? 100.0 * static_cast<double>(n) / total : 0.0; };
    if (share(census.mixed_pixels) > 5.0) {
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f%%", share(census.mixed_pixels));
        warn(std::string("mixed zones cover ") + pct +
             " of the pixels: each is interpolated between its band's two contours only, although other contours "
             "border it; usual causes: a frame of empty pixels around the lines, lines overwritten where contours "
             "run closer than a pixel, missing contours");
    }
}

}  // namespace

void print_source_summary(const Run& run, const SourceCensus& census) {
    const double total = static_cast<double>(run.nb_lig) * static_cast<double>(run.nb_col);
    // Indexed by code, so a new code needs its name at the matching position.
    const char* names[source_codes] = {"still empty",
                                       "contour pixels (input)",
                                       "interpolated between two contours",
                                       "stamped by the dilation",
                                       "filled by the averaging",
                                       "interpolated in a mixed zone",
                                       "refined: band zone, with fractions",
                                       "refined: mixed zone, per pixel",
                                       "refined: summit or pit, shaped",
                                       "refined: edge area, shaped",
                                       "refined: first line or column",
                                       "refined: band zone, curved"};
    auto share = [&](std::int64_t n) { return total > 0 ? 100.0 * static_cast<double>(n) / total : 0.0; };
    std::fprintf(stderr, "talveron: where the %lld pixels of the surface come from:\n",
                 static_cast<long long>(total));
    // Listed by kind rather than by number: 11 follows 6 because both are band zones, and the
    // empty pixels come last. Codes 0 to 5 are printed even when their count is zero.
    for (int code : {1, 2, 5, 3, 4, 6, 11, 7, 8, 9, 10, 0}) {
        if (code >= 6 && census.pixels[code] == 0) continue;  // the refined steps, when they gave pixels
        std::fprintf(stderr, "talveron:   %d %-34s %12lld  %5.1f%%\n", code, names[code],
                     static_cast<long long>(census.pixels[code]), share(census.pixels[code]));
    }
    std::fprintf(stderr, "talveron:   band zones labelled: %lld\n", static_cast<long long>(census.band_zones));
    std::fprintf(stderr,
                 "talveron:   mixed zones (boundary holds other contours): %lld, %lld pixels, the largest %lld "
                 "pixels with %lld levels on its boundary\n",
                 static_cast<long long>(census.mixed_zones), static_cast<long long>(census.mixed_pixels),
                 static_cast<long long>(census.largest_mixed_zone),
                 static_cast<long long>(census.largest_mixed_levels));
    std::fprintf(stderr, "talveron:   areas left to the gap filling: %lld, the largest %lld pixels\n",
                 static_cast<long long>(census.empty_areas), static_cast<long long>(census.largest_empty_area));
    warn_of_mixed_zones(run, census);
}

void print_short_source_summary(const Run& run, const SourceCensus& census) {
    const double total = static_cast<double>(run.nb_lig) * static_cast<double>(run.nb_col);
    auto share = [&](std::int64_t n) { return total > 0 ? 100.0 * static_cast<double>(n) / total : 0.0; };
    const auto& p = census.pixels;
    // Each code from 0 to 11 falls in exactly one of the five shares printed, so they add up to
    // 100% apart from rounding; a new code has to join one of these sums.
    const std::int64_t between = p[2] + p[6] + p[10] + p[11];
    const std::int64_t mixed = p[5] + p[7];
    const std::int64_t filled = p[3] + p[4] + p[8] + p[9];
    std::fprintf(stderr,
                 "talveron: %d x %d cells: %.1f%% contours, %.1f%% between two contours, %.1f%% in mixed zones, "
                 "%.1f%% gap filled, %.1f%% empty (-v for the whole table)\n",
                 run.nb_col, run.nb_lig, share(p[1]), share(between), share(mixed), share(filled), share(p[0]));
    warn_of_mixed_zones(run, census);
}
