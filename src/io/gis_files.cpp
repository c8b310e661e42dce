/*
 * Writes the headers, projection copies and hillshade preview that go with the result rasters.
 * write_gis_files settles the cell size first, since both the default georeference and the shading
 * take it, then reads the input's side files and writes one header per raster, plus a .prj for
 * each when the input has one. The preview comes last and uses the pixel size, not the cell size
 * of an input header. Both preview writers hand write_grey_png a callback that shades one line per
 * call: one reads the run's whole grid, the other fetches at most three lines at a time.
 */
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

// These files are additions to the six outputs: one that cannot be created
// is skipped with a warning and the run goes on (see add_optional).
void write_extra(OutputSet& outputs, const std::string& path, const std::string& text) {
    if (OutputFile* f = outputs.add_optional(path, "")) f->write(text.data(), text.size());
}

// The shading is computed only once the file has been added, so a preview that cannot be created
// costs no work.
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
        // The buffer belongs to this one call, so threads shading different lines do not share it.
        std::vector<int> values(static_cast<std::size_t>(count) * cols);
        lines(first, count, values.data());
        const int* rows[3];
        for (int k = 0; k < count; ++k) rows[k] = values.data() + static_cast<std::size_t>(k) * cols;
        // The last index is the line's place inside the window: 0 for the grid's first line, 1 for
        // the others. Only `count` row pointers are set, so the window's height is passed in place
        // of the grid's.
        relief_line(rows, count, nb_col, cell, i - first, out);
    });
}


void write_gis_files(const Run& run, const InputRaster& input, OutputSet& outputs) {
    const std::string out_base = outputs.base();
    const std::string in_base = without_suffix(input.input_path, ".raw");

    double cell = run.taille_pix;
    if (run.taille_pix <= 0) {
        // The error code keeps exists() from throwing. A check that fails counts as no descriptor,
        // and the warning then names the dialogue's question.
        std::error_code ec;
        const std::string source = std::filesystem::exists(input.descriptor_path, ec)
                                       ? "descriptor " + input.descriptor_path
                                       : std::string("the answer to \"Tamano del pixel\"");
        warn("the pixel size " + std::to_string(run.taille_pix) + " in " + source +
             " is not above 0: the relief preview, and the GIS headers unless " + in_base +
             ".hdr gives a cell size, use a cell size of 1");
        // Replaced before the side files are read and the relief is drawn, so that both get a cell
        // size above 0.
        cell = 1;
    }

    // The side files' problems in the dialogue's words: the run goes on
    // with the default georeference, or without a .prj.
    const InputSideFiles side = read_input_side_files(
        in_base, run.nb_lig, run.nb_col, cell,
        [](SideFileProblem problem, bool header, const std::string& path, const std::string& why) {
            if (header) {
                switch (problem) {
                    case SideFileProblem::unreadable:
                        warn("cannot read the input header " + path + " (" + error_text() +
                             "): ignored, the outputs get the default georeference");
                        break;
                    case SideFileProblem::too_large:
                        warn("the input header " + path + " is larger than 1 MiB, not an ESRI .hdr: ignored, the "
                             "outputs get the default georeference");
                        break;
                    case SideFileProblem::not_regular:
                        warn("the input header " + path + " is " + kind_of(path) +
                             ": ignored, the outputs get the default georeference");
                        break;
                    case SideFileProblem::malformed:
                        warn("the input header " + path + " is malformed (" + why +
                             "): ignored, the outputs get the default georeference");
                        break;
                }
                // Header problems end here; what follows words those of the projection.
                return;
            }
            if (problem == SideFileProblem::not_regular) {
                warn("the projection " + path + " is " + kind_of(path) + ": skipped, the outputs get no .prj");
            } else {
                warn("cannot copy the projection " + path + " (unreadable or larger than 1 MiB): the outputs get "
                     "no .prj");
            }
        });
    const Georeference& geo = side.geo;

    struct Raster {
        const char* suffix;
        int bytes;
    };
    // One list drives both the headers and the projections, so they cover the same rasters. The
    // byte count also picks the pixel type in raster_header, where 4 means signed with NODATA.
    std::vector<Raster> rasters = {{"_m1", 1}, {"_m2", 2}, {"_m4", 4}};
    // The source map is an addition that may have been skipped.
    if (outputs.has_optional(source_map_path(outputs))) rasters.push_back({"_source", 1});
    for (const auto& r : rasters) {
        write_extra(outputs, out_base + r.suffix + ".hdr", raster_header(run.nb_lig, run.nb_col, r.bytes, geo));
    }

    // Tests that a projection was read, not that its text is non-empty.
    if (side.prj) {
        for (const auto& r : rasters) write_extra(outputs, out_base + r.suffix + ".prj", *side.prj);
    }

    write_relief(run, outputs, out_base + "_relief.png", cell);
}
