/*
 * Turns a contour grid into a raw raster with its text, header and, where a coordinate system is
 * known, projection files. One function does the writing and takes its lines through a callback,
 * so the whole grid need not be in memory; the other adapts a loaded grid to it. The level summary
 * must be ready beforehand, because an empty one is refused before a folder or file is made. The
 * files get their final names together, at the commit.
 */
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

void write_contour_lines(const CommandLineOptions& o, const Run& run, const GridLines& line,
                         const ContourLevels& present, const GridPlacement& placement, double cell,
                         OutputSet& outputs) {
    const std::string base = without(o.output, "_c4.raw") + "_c4";
    if (present.empty()) {
        throw Refusal(o.input + ": no contour pixel in the result: check the attribute, the cell size and the extent");
    }
    // The folder is made when missing, as the import helper makes it.
    const std::filesystem::path folder = std::filesystem::path(base).parent_path();
    // The error code left by the directory test is not looked at: a missing folder is the normal
    // case, and only a failed creation refuses the run.
    std::error_code made;
    if (!folder.empty() && !std::filesystem::is_directory(folder, made)) {
        std::filesystem::create_directories(folder, made);
        if (made) throw Refusal("cannot create the folder " + folder.string() + ": " + made.message());
    }
    claim_command_line_outputs(o, outputs);
    OutputFile& raw = required_output(outputs, base + ".raw");
    OutputFile& txt = required_output(outputs, base + ".txt");
    OutputFile& hdr = required_output(outputs, base + ".hdr");
    OutputFile* prj = placement.wkt.empty() ? nullptr : &required_output(outputs, base + ".prj");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(run.nb_col) * 4);
    for (int i = 0; i < run.nb_lig; ++i) {
        const int* row = line(i);
        for (int j = 0; j < run.nb_col; ++j) {
            const auto v = static_cast<std::uint32_t>(row[j]);
            // Shifting the unsigned value gives the same byte order on every host, negatives
            // included: 300 becomes 2C 01 00 00 and -1 becomes FF FF FF FF.
            for (int b = 0; b < 4; ++b) bytes[4 * static_cast<std::size_t>(j) + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        raw.write(bytes.data(), bytes.size());
    }
    txt.print("%d\n%d\n4\n%d\n%d\n%d\n", run.nb_lig, run.nb_col, present.lowest(), present.highest(), run.taille_pix);
    Georeference g = default_georeference(run.nb_lig, cell);
    // The transform's origin is the outer corner of the first cell, while the header wants that
    // cell's centre, hence the half steps. With t[0] = 1000, t[1] = 10, t[3] = 5000 and t[5] =
    // -10, the centre is (1005, 4995) and ydim is 10.
    if (placement.has_transform) {
        const auto& t = placement.transform;
        g.xdim = t[1];
        g.ydim = -t[5];
        g.ulxmap = t[0] + t[1] / 2;
        g.ulymap = t[3] + t[5] / 2;
    }
    const std::string header = raster_header(run.nb_lig, run.nb_col, 4, g);
    hdr.write(header.data(), header.size());
    if (prj != nullptr) prj->write(placement.wkt.data(), placement.wkt.size());
    outputs.commit();
    if (!quiet()) {
        if (run.taille_pix != cell) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", cell);
            complain("note: " + base + ".txt holds whole pixel sizes: " + std::to_string(run.taille_pix) + " for " +
                     text + " (" + base + ".hdr keeps the exact cell size)");
        }
        complain(base + ".raw: " + std::to_string(run.nb_lig) + " lines x " + std::to_string(run.nb_col) +
                 " columns, pixel size " + std::to_string(run.taille_pix) + "; the contours hold " +
                 std::to_string(present.levels.size()) + " levels from " + std::to_string(present.lowest()) +
                 " to " + std::to_string(present.highest()) + ", interval " +
                 std::to_string(present.suggested_interval()));
    }
}

void write_contour_files(const CommandLineOptions& o, const Run& run, const LoadedInput& in, OutputSet& outputs) {
    std::vector<const int*> rows(static_cast<std::size_t>(run.nb_lig));
    // Widened before multiplying, since an offset such as 50000 x 50000 would overflow an int.
    for (int i = 0; i < run.nb_lig; ++i) rows[i] = in.grid.values.data() + static_cast<std::size_t>(i) * run.nb_col;
    write_contour_lines(o, run, [&rows](int i) { return rows[static_cast<std::size_t>(i)]; },
                        contour_levels(rows.data(), run.nb_lig, run.nb_col), in.placement, in.cell, outputs);
}
