#include "levels.h"

#include <algorithm>
#include <numeric>

#include "run.h"

std::int64_t ContourLevels::suggested_interval() const {
    std::int64_t g = 0;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        g = std::gcd(g, static_cast<std::int64_t>(levels[k].value) - levels[k - 1].value);
    }
    return g;
}

ContourLevels contour_levels(const int* const* grid, int nb_lig, int nb_col) {
    std::vector<int> values;
    for (int i = 0; i < nb_lig; ++i) {
        const int* row = grid[i];
        for (int j = 0; j < nb_col; ++j) {
            if (row[j] != empty_value) values.push_back(row[j]);
        }
    }
    std::sort(values.begin(), values.end());
    ContourLevels out;
    out.contour_pixels = static_cast<std::int64_t>(values.size());
    for (std::size_t k = 0; k < values.size();) {
        std::size_t m = k;
        while (m < values.size() && values[m] == values[k]) ++m;
        out.levels.push_back({values[k], static_cast<std::int64_t>(m - k)});
        k = m;
    }
    return out;
}

ContourLevels contour_levels(const Run& run) { return contour_levels(run.itab, run.nb_lig, run.nb_col); }
