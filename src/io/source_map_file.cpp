#include "source_map_file.h"

#include <cstdio>
#include <string>
#include <vector>

#include "messages.h"
#include "output_set.h"
#include "run.h"

std::string source_map_path(const OutputSet& outputs) { return outputs.base() + "_source.raw"; }

void write_source_map(const Run& run, OutputSet& outputs, SourceCensus& census) {
    for (auto& n : census.pixels) n = 0;
    const auto n = static_cast<std::size_t>(run.nb_col);
    std::vector<unsigned char> line(n);
    // The map is an addition to the six outputs: the run goes on without it
    // when it cannot be created.
    OutputFile* raw = outputs.add_optional(source_map_path(outputs), "the source map");
    for (int i = 0; i < run.nb_lig; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const unsigned short c = run.itab3[i][j];
            line[j] = static_cast<unsigned char>(c);
            ++census.pixels[c < source_codes ? c : 0];
        }
        if (raw != nullptr) raw->write(line.data(), n);
    }
}

void print_source_summary(const Run& run, const SourceCensus& census) {
    const double total = static_cast<double>(run.nb_lig) * static_cast<double>(run.nb_col);
    const char* names[source_codes] = {"still empty",
                                       "contour pixels (input)",
                                       "interpolated between two contours",
                                       "stamped by the dilation",
                                       "filled by the averaging",
                                       "interpolated in a mixed zone"};
    auto share = [&](std::int64_t n) { return total > 0 ? 100.0 * static_cast<double>(n) / total : 0.0; };
    std::fprintf(stderr, "talveron: where the %lld pixels of the surface come from:\n",
                 static_cast<long long>(total));
    for (int code : {1, 2, 5, 3, 4, 0}) {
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
    if (share(census.mixed_pixels) > 5.0) {
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f%%", share(census.mixed_pixels));
        warn(std::string("mixed zones cover ") + pct +
             " of the pixels: each is interpolated between its band's two contours only, although other contours "
             "border it; usual causes: a frame of empty pixels around the lines, lines overwritten where contours "
             "run closer than a pixel, missing contours");
    }
}
