#include "dem_output.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "command_line_files.h"
#include "dem_formats.h"
#include "messages.h"
#include "output_set.h"
#include "usage_after_parse.h"

DemPlan plan_dem(const CommandLineOptions& o) {
    DemPlan p;
    if (o.format == OutputFormat::raw || o.burn_only) return p;
    try {
        p.driver = dem_driver(o.driver, o.output, o.data_type);
    } catch (const Refusal& r) {
        throw UsageError(r.what());
    }
    const bool default_type = o.data_type.empty() || o.data_type == "Int32" || o.data_type == "Float32";
    p.through_driver = p.driver != "GTiff" || !default_type || o.assigned_nodata.has_value();
    const bool float_default = o.float32.value_or(o.scale.has_value() && *o.scale != 1);
    p.type = !o.data_type.empty() ? o.data_type : float_default ? "Float32" : "Int32";
    return p;
}

namespace {

// The DEM through a GDAL driver: written in a private folder beside it
// under its own name (drivers name their side files after it: a .prj, an
// .aux.xml), then every file moved onto a temporary of the output set, to
// be committed with the others.
// In a small side file (a text header), every mention of `written_as`
// replaced by `as_given`.
void name_the_output_as_given(const std::string& side, const std::string& written_as, const std::string& as_given) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(side, ec);
    if (ec || size > (1u << 20)) return;
    std::string text;
    {
        std::ifstream in(side, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) return;
    }
    if (text.find(written_as) == std::string::npos) return;
    for (std::size_t at = 0; (at = text.find(written_as, at)) != std::string::npos; at += as_given.size()) {
        text.replace(at, written_as.size(), as_given);
    }
    std::ofstream out(side, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw Refusal("cannot write the output " + side + ": " + error_text());
}

void write_dem_through_driver(OutputSet& outputs, OutputFile& dem, const GridLines& grid, int lines, int columns,
                              const GridPlacement& placement, const DemFormatOptions& format,
                              const std::function<void(double)>& progress) {
    const std::filesystem::path final_path(dem.path);
    const std::filesystem::path folder = final_path.parent_path().empty() ? "." : final_path.parent_path();
    std::string hidden(1, '.');  // built in steps: GCC 12 takes "." + name for an overlapping copy
    hidden += final_path.filename().string();
    hidden += ".gdal-XXXXXX";
    std::string tmpl = (folder / hidden).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw Refusal("cannot create the output " + dem.path + ": " + error_text());
    }
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{tmpl};
    const std::string name = final_path.filename().string();
    for (const std::string& written :
         write_dem_raster_lines(tmpl, name, grid, lines, columns, placement, format, progress)) {
        const std::string from = tmpl + "/" + written;
        std::string to = dem.temp_path;
        if (written != name) {
            // A header that names the raster (ENVI's description) names it
            // as given, not in the private folder, which is gone after the
            // commit.
            name_the_output_as_given(from, tmpl + "/" + name, dem.path);
            const std::string side = (folder / written).string();
            OutputFile* f = outputs.add_required(final_path.parent_path().empty() ? written : side);
            if (f == nullptr) throw Refusal("cannot create the output " + side + ": " + error_text());
            OutputSet::write_elsewhere(*f);
            to = f->temp_path;
        }
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            throw Refusal("cannot create the output " + dem.path + ": " + error_text());
        }
    }
}

}  // namespace

void write_dem(const CommandLineOptions& o, const DemPlan& dem, OutputSet& outputs, OutputFile& file,
               const GridLines& grid, int lines, int columns, const GridPlacement& placement, int threads,
               const float* surface, const std::function<void(double)>& progress, bool windowed_only) {
    if (dem.through_driver) {
        DemFormatOptions f;
        f.driver = dem.driver;
        f.type = dem.type;
        f.has_nodata = o.assigned_nodata.has_value();
        f.nodata = o.assigned_nodata.value_or(0);
        f.creation = o.creation_options;
        f.threads = threads;
        f.scale = o.scale.value_or(1);
        f.surface = surface;
        f.windowed_only = windowed_only;
        write_dem_through_driver(outputs, file, grid, lines, columns, placement, f, progress);
        return;
    }
    GeoTiffOptions g;
    g.float32 = o.float32.value_or(o.scale.has_value() && *o.scale != 1);
    g.scale = o.scale.value_or(1);
    g.creation = o.creation_options;
    g.threads = threads;
    // --refined -ot Float32: the surface with its fractions, of which
    // itab1 is the rounded form.
    if (g.float32) g.surface = surface;
    write_through_gdal(outputs, file, [&](const std::string& temp) {
        write_dem_geotiff_lines(temp, grid, lines, columns, placement, g, progress);
    });
}
