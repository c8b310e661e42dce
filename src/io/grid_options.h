// The grid of a vector burn from the options of gdal_rasterize, with their
// meaning there: -te XMIN YMIN XMAX YMAX as given, -tr XRES YRES, -ts WIDTH
// HEIGHT, -tap, and --margin cells around.
#ifndef TALVERON_GRID_OPTIONS_H
#define TALVERON_GRID_OPTIONS_H

#include <array>
#include <optional>
#include <string>

struct GridRequest {
    std::optional<std::array<double, 4>> extent;  // -te; else the layer's
    double xres = 0, yres = 0;                    // -tr, or 0 with -ts
    int width = 0, height = 0;                    // -ts, or 0 with -tr
    bool aligned = false;                         // -tap
    int margin = 0;                               // empty cells on every side
};

struct GridGeometry {
    int columns = 0, lines = 0;
    std::array<double, 6> transform{};  // GDAL's geotransform, north up
};

// The grid gdal_rasterize creates for the same options over `layer_extent`
// (xmin ymin xmax ymax, the layer's exact envelope), widened by `margin`
// cells.  Without -te and -tap, gdal_rasterize widens the layer's extent by
// half a cell on every side, and so does this.  A Refusal naming `source`
// when the grid has no cell or more than 2147483647 in one direction.
GridGeometry rasterize_grid(const GridRequest& request, const std::array<double, 4>& layer_extent,
                            const std::string& source);

#endif
