#include "burn_only.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_line_files.h"
#include "command_line_input.h"
#include "georef.h"
#include "levels.h"
#include "messages.h"
#include "name_tails.h"
#include "output_set.h"
#include "run.h"

void write_contour_files(const CommandLineOptions& o, const Run& run, const LoadedInput& in, OutputSet& outputs) {
    const std::string base = without(o.output, "_c4.raw") + "_c4";
    std::vector<const int*> rows(static_cast<std::size_t>(run.nb_lig));
    for (int i = 0; i < run.nb_lig; ++i) rows[i] = in.grid.values.data() + static_cast<std::size_t>(i) * run.nb_col;
    const ContourLevels present = contour_levels(rows.data(), run.nb_lig, run.nb_col);
    if (present.empty()) {
        throw Refusal(o.input + ": no contour pixel in the result: check the attribute, the cell size and the extent");
    }
    // The folder is made when missing, as the import helper makes it.
    const std::filesystem::path folder = std::filesystem::path(base).parent_path();
    std::error_code made;
    if (!folder.empty() && !std::filesystem::is_directory(folder, made)) {
        std::filesystem::create_directories(folder, made);
        if (made) throw Refusal("cannot create the folder " + folder.string() + ": " + made.message());
    }
    claim_command_line_outputs(o, outputs);
    OutputFile& raw = required_output(outputs, base + ".raw");
    OutputFile& txt = required_output(outputs, base + ".txt");
    OutputFile& hdr = required_output(outputs, base + ".hdr");
    OutputFile* prj = in.placement.wkt.empty() ? nullptr : &required_output(outputs, base + ".prj");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(run.nb_col) * 4);
    for (const int* row : rows) {
        for (int j = 0; j < run.nb_col; ++j) {
            const auto v = static_cast<std::uint32_t>(row[j]);
            for (int b = 0; b < 4; ++b) bytes[4 * static_cast<std::size_t>(j) + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        raw.write(bytes.data(), bytes.size());
    }
    txt.print("%d\n%d\n4\n%d\n%d\n%d\n", run.nb_lig, run.nb_col, present.lowest(), present.highest(), run.taille_pix);
    Georeference g = default_georeference(run.nb_lig, in.cell);
    if (in.placement.has_transform) {
        const auto& t = in.placement.transform;
        g.xdim = t[1];
        g.ydim = -t[5];
        g.ulxmap = t[0] + t[1] / 2;
        g.ulymap = t[3] + t[5] / 2;
    }
    const std::string header = raster_header(run.nb_lig, run.nb_col, 4, g);
    hdr.write(header.data(), header.size());
    if (prj != nullptr) prj->write(in.placement.wkt.data(), in.placement.wkt.size());
    outputs.commit();
    if (!quiet()) {
        if (run.taille_pix != in.cell) {
            char cell[32];
            std::snprintf(cell, sizeof cell, "%g", in.cell);
            complain("note: " + base + ".txt holds whole pixel sizes: " + std::to_string(run.taille_pix) + " for " +
                     cell + " (" + base + ".hdr keeps the exact cell size)");
        }
        complain(base + ".raw: " + std::to_string(run.nb_lig) + " lines x " + std::to_string(run.nb_col) +
                 " columns, pixel size " + std::to_string(run.taille_pix) + "; the contours hold " +
                 std::to_string(present.levels.size()) + " levels from " + std::to_string(present.lowest()) +
                 " to " + std::to_string(present.highest()) + ", interval " +
                 std::to_string(present.suggested_interval()));
    }
}
