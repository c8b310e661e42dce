#include "grid_options.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "messages.h"

namespace {

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

// The steps are gdal_rasterize's (its CreateOutputDataset): the extent, the
// resolution from -ts when no -tr is given, or the extent snapped outwards
// to multiples of the resolution with -tap; the origin at (xmin, ymax);
// the size rounded to the nearest whole number of cells.  The tests run
// gdal_rasterize on the same options and compare sizes, geotransforms and
// burnt cells.
GridGeometry rasterize_grid(const GridRequest& r, const std::array<double, 4>& layer_extent,
                            const std::string& source) {
    double xmin = layer_extent[0], ymin = layer_extent[1], xmax = layer_extent[2], ymax = layer_extent[3];
    double xres = r.xres, yres = r.yres;
    if (r.extent) {
        xmin = (*r.extent)[0];
        ymin = (*r.extent)[1];
        xmax = (*r.extent)[2];
        ymax = (*r.extent)[3];
    } else if (!r.aligned && xres != 0 && yres != 0) {
        // Half a cell around the layer, so that no line on its border is lost.
        xmin -= xres / 2;
        xmax += xres / 2;
        ymin -= yres / 2;
        ymax += yres / 2;
    }
    if (xres == 0 && yres == 0) {
        xres = (xmax - xmin) / r.width;
        yres = (ymax - ymin) / r.height;
    } else if (r.aligned) {
        xmin = std::floor(xmin / xres) * xres;
        xmax = std::ceil(xmax / xres) * xres;
        ymin = std::floor(ymin / yres) * yres;
        ymax = std::ceil(ymax / yres) * yres;
    }
    double columns = r.width, lines = r.height;
    if (r.width == 0) {
        columns = std::floor(0.5 + (xmax - xmin) / xres);
        lines = std::floor(0.5 + (ymax - ymin) / yres);
    }
    columns += 2.0 * r.margin;
    lines += 2.0 * r.margin;
    const std::string extent =
        number_text(xmin) + " " + number_text(ymin) + " " + number_text(xmax) + " " + number_text(ymax);
    const std::string cell = number_text(xres) + (xres == yres ? "" : " x " + number_text(yres));
    if (!(columns >= 1) || !(lines >= 1)) {
        throw Refusal("the extent " + extent + " of " + source + " gives no cell at -tr " + cell);
    }
    if (columns > std::numeric_limits<int>::max() || lines > std::numeric_limits<int>::max()) {
        throw Refusal("the extent " + extent + " of " + source + " at -tr " + cell + " gives " + number_text(lines) +
                      " lines x " + number_text(columns) + " columns: choose a larger cell size");
    }
    GridGeometry g;
    g.columns = static_cast<int>(columns);
    g.lines = static_cast<int>(lines);
    g.transform = {xmin - r.margin * xres, xres, 0, ymax + r.margin * yres, 0, -yres};
    return g;
}
