// The GeoTIFF writers over whole grids, in terms of the writers fed line
// by line: one writer for the run in one piece and the run in strips.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "gdal_raster.h"

void write_dem_geotiff(const std::string& path, const int* const* grid, int lines, int columns,
                       const GridPlacement& placement, const GeoTiffOptions& options,
                       const std::function<void(double)>& progress) {
    write_dem_geotiff_lines(path, [grid](int i) { return grid[i]; }, lines, columns, placement, options, progress);
}

void write_codes_geotiff(const std::string& path, const unsigned short* const* codes, int lines, int columns,
                         const GridPlacement& placement, int threads) {
    std::vector<unsigned char> line(static_cast<std::size_t>(std::max(0, columns)));
    write_codes_geotiff_lines(
        path,
        [&](int i) {
            std::transform(codes[i], codes[i] + columns, line.begin(),
                           [](unsigned short c) { return static_cast<unsigned char>(c); });
            return static_cast<const unsigned char*>(line.data());
        },
        lines, columns, placement, threads);
}
