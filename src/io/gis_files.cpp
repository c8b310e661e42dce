#include "gis_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "georef.h"
#include "messages.h"
#include "output_set.h"
#include "png.h"
#include "raster_input.h"
#include "relief.h"
#include "run.h"
#include "source_map_file.h"

namespace {

std::string without_suffix(const std::string& s, std::string_view suffix) {
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return s.substr(0, s.size() - suffix.size());
    }
    return s;
}

enum class SmallFile { missing, ok, unreadable, too_large, not_regular };

// A header or projection file is a few hundred bytes; anything beyond this
// is not one.
constexpr std::size_t max_side_file = 1 << 20;

// Opened without waiting: a FIFO of that name is skipped, not waited for.
SmallFile read_small_file(const std::string& path, std::string& text) {
    int fd = -1;
    switch (open_regular_file(path, fd)) {
        case Opened::ok:
            break;
        case Opened::missing:
            return SmallFile::missing;
        case Opened::not_regular:
            return SmallFile::not_regular;
        case Opened::failed:
            return SmallFile::unreadable;
    }
    if (!read_opened_file(fd, max_side_file + 1, text)) return SmallFile::unreadable;
    return text.size() > max_side_file ? SmallFile::too_large : SmallFile::ok;
}

// These files are additions to the six outputs: one that cannot be created
// is skipped with a warning and the run goes on (see add_optional).
void write_extra(OutputSet& outputs, const std::string& path, const std::string& text) {
    if (OutputFile* f = outputs.add_optional(path, "")) f->write(text.data(), text.size());
}

void write_relief(const Run& run, OutputSet& outputs, const std::string& path, double cell) {
    if (OutputFile* f = outputs.add_optional(path, "the relief preview")) write_relief_png(run, *f, cell);
}

}  // namespace

void write_relief_png(const Run& run, OutputFile& file, double cell) {
    // Each line is shaded from the grid alone, on any thread.
    write_grey_png(file, run.nb_col, run.nb_lig, worth_threads(run), [&](int i, unsigned char* out) {
        relief_line(run.itab1, run.nb_lig, run.nb_col, cell, i, out);
    });
}

void write_relief_png_by_lines(OutputFile& file, int nb_lig, int nb_col, double cell, bool threads,
                               const std::function<void(int first, int count, int* values)>& lines) {
    write_grey_png(file, nb_col, nb_lig, threads, [&](int i, unsigned char* out) {
        // Line i with the lines above and below it that the grid has, as
        // relief_line sees them in the whole grid.
        const int first = std::max(0, i - 1);
        const int last = std::min(nb_lig - 1, i + 1);
        const int count = last - first + 1;
        const auto cols = static_cast<std::size_t>(nb_col);
        std::vector<int> values(static_cast<std::size_t>(count) * cols);
        lines(first, count, values.data());
        const int* rows[3];
        for (int k = 0; k < count; ++k) rows[k] = values.data() + static_cast<std::size_t>(k) * cols;
        relief_line(rows, count, nb_col, cell, i - first, out);
    });
}


void write_gis_files(const Run& run, const InputRaster& input, OutputSet& outputs) {
    const std::string out_base = outputs.base();
    const std::string in_base = without_suffix(input.input_path, ".raw");

    double cell = run.taille_pix;
    if (run.taille_pix <= 0) {
        std::error_code ec;
        const std::string source = std::filesystem::exists(input.descriptor_path, ec)
                                       ? "descriptor " + input.descriptor_path
                                       : std::string("the answer to \"Tamano del pixel\"");
        warn("the pixel size " + std::to_string(run.taille_pix) + " in " + source +
             " is not above 0: the relief preview, and the GIS headers unless " + in_base +
             ".hdr gives a cell size, use a cell size of 1");
        cell = 1;
    }

    Georeference geo = default_georeference(run.nb_lig, cell);
    const std::string header_path = in_base + ".hdr";
    std::string text;
    switch (read_small_file(header_path, text)) {
        case SmallFile::missing:
            break;
        case SmallFile::unreadable:
            warn("cannot read the input header " + header_path + " (" + error_text() +
                 "): ignored, the outputs get the default georeference");
            break;
        case SmallFile::too_large:
            warn("the input header " + header_path + " is larger than 1 MiB, not an ESRI .hdr: ignored, the "
                 "outputs get the default georeference");
            break;
        case SmallFile::not_regular:
            warn("the input header " + header_path + " is " + kind_of(header_path) +
                 ": ignored, the outputs get the default georeference");
            break;
        case SmallFile::ok: {
            std::istringstream in(text);
            const std::string problem = read_input_header(in, run.nb_lig, run.nb_col, geo);
            if (!problem.empty()) {
                warn("the input header " + header_path + " is malformed (" + problem +
                     "): ignored, the outputs get the default georeference");
            }
            break;
        }
    }

    struct Raster {
        const char* suffix;
        int bytes;
    };
    std::vector<Raster> rasters = {{"_m1", 1}, {"_m2", 2}, {"_m4", 4}};
    // The source map is an addition that may have been skipped.
    if (outputs.has_optional(source_map_path(outputs))) rasters.push_back({"_source", 1});
    for (const auto& r : rasters) {
        write_extra(outputs, out_base + r.suffix + ".hdr", raster_header(run.nb_lig, run.nb_col, r.bytes, geo));
    }

    const std::string prj_path = in_base + ".prj";
    std::string prj;
    switch (read_small_file(prj_path, prj)) {
        case SmallFile::missing:
            break;
        case SmallFile::unreadable:
        case SmallFile::too_large:
            warn("cannot copy the projection " + prj_path + " (unreadable or larger than 1 MiB): the outputs get "
                 "no .prj");
            break;
        case SmallFile::not_regular:
            warn("the projection " + prj_path + " is " + kind_of(prj_path) + ": skipped, the outputs get no .prj");
            break;
        case SmallFile::ok:
            for (const auto& r : rasters) write_extra(outputs, out_base + r.suffix + ".prj", prj);
            break;
    }

    write_relief(run, outputs, out_base + "_relief.png", cell);
}
