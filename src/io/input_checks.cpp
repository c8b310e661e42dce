/*
 * Judges whether an input looks like something other than contour lines, and gives the reason as
 * text, empty when there is no objection. Attributes are judged by their values and, separately,
 * by the field's name. Rasters are judged by two counts that dem_like_problem gathers and
 * dem_like_verdict weighs, so a caller with its own counts gets the same answer.
 */
#include "input_checks.h"

#include <cctype>
#include <cstdio>
#include <numeric>

namespace {

constexpr std::int32_t empty_marker = 10000000;

std::string percent(std::int64_t part, std::int64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buf;
}

}  // namespace

std::string feature_number_problem(const std::vector<std::int32_t>& values, std::int64_t lines) {
    if (lines < 4 || static_cast<std::int64_t>(values.size()) != lines) return "";
    std::int64_t divisor = 0;
    // gcd(0, d) is d, so the first difference starts the divisor. Values 10, 20, 30, 40 end at 10
    // and pass; 3, 4, 7, 9 end at 1 and are reported.
    for (std::size_t k = 1; k < values.size(); ++k) {
        divisor = std::gcd(divisor, static_cast<std::int64_t>(values[k]) - values[k - 1]);
    }
    if (divisor != 1) return "";
    return "its " + std::to_string(values.size()) + " values (" + std::to_string(values.front()) + " to " +
           std::to_string(values.back()) +
           ") are all different, one per line, with no common interval, as feature "
           "numbers are";
}

bool is_identifier_name(const std::string& name) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* id : {"id", "fid", "gid", "oid", "objectid", "ogc_fid"}) {
        if (n == id) return true;
    }
    // A bare "_id" does not count, but "road_id" and "id_road" do.
    return (n.size() > 3 && n.compare(n.size() - 3, 3, "_id") == 0) || n.rfind("id_", 0) == 0;
}

std::string dem_like_problem(const std::int32_t* z, int lines, int columns) {
    const auto cols = static_cast<std::int64_t>(columns);
    const std::int64_t cells = static_cast<std::int64_t>(lines) * cols;
    if (cells < 16) return "";
    // First the share of values alone: contour rasters stop here.
    std::int64_t filled = 0;
#pragma omp parallel for schedule(static) reduction(+ : filled) if (cells > (std::int64_t{1} << 20))
    for (std::int64_t k = 0; k < cells; ++k) filled += z[k] != empty_marker;
    // Exactly half filled still passes: of 16 cells, 8 stop here and 9 go on to the neighbour
    // count.
    if (2 * filled <= cells) return "";
    std::int64_t solid = 0;
#pragma omp parallel for schedule(static) reduction(+ : solid) if (cells > (std::int64_t{1} << 20))
    // The border is left out because its pixels lack a neighbour. A full 10 x 10 raster has 100
    // filled and 64 solid pixels, and 128 > 100 reports it.
    for (int i = 1; i < lines - 1; ++i) {
        const std::int32_t* row = z + i * cols;
        for (int j = 1; j < columns - 1; ++j) {
            solid += row[j] != empty_marker && row[j - 1] != empty_marker && row[j + 1] != empty_marker &&
                     row[j - cols] != empty_marker && row[j + cols] != empty_marker;
        }
    }
    return dem_like_verdict(cells, filled, solid);
}

std::string dem_like_verdict(std::int64_t cells, std::int64_t filled, std::int64_t solid) {
    // These tests also ensure that `filled` is above 0 before percent divides by it.
    if (cells < 16 || 2 * filled <= cells || 2 * solid <= filled) return "";
    return percent(filled, cells) + " of its pixels hold a value, " + percent(solid, filled) +
           " of them inside solid areas, where contour lines are one pixel wide on an empty background";
}
