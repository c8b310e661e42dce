#include "levels.h"

#include <algorithm>
#include <numeric>
#include <string>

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

namespace {

std::string count_of(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

AnswerCheck check_answers(const ContourLevels& levels, const Run& run) {
    AnswerCheck check;
    if (levels.empty()) {
        check.warnings.push_back("the input raster holds no contour pixel: every pixel of the results stays "
                                 "empty (10000000)");
        return check;
    }
    const std::int64_t lower = run.mit[1], upper = run.upper_value, interval = run.interval;
    const std::string answers =
        std::to_string(lower) + ", " + std::to_string(upper) + " and " + std::to_string(interval);
    if (levels.levels.size() == 1) {
        check.levels_line = "the contours hold 1 level, " + std::to_string(levels.lowest()) +
                            "; a band needs contours of two levels";
    } else {
        check.levels_line = "the contours hold " + std::to_string(levels.levels.size()) + " levels from " +
                            std::to_string(levels.lowest()) + " to " + std::to_string(levels.highest()) +
                            "; answers " + std::to_string(levels.lowest()) + ", " +
                            std::to_string(levels.highest()) + " and " +
                            std::to_string(levels.suggested_interval()) + " would fit them";
    }

    // The zone labelling takes a band only when its interval is positive;
    // the table then holds the values lower + n * interval, n = 0 .. nbplage.
    const bool upward = interval > 0 && run.nbplage >= 1;
    auto table_index = [&](std::int64_t v) -> std::int64_t {
        if (!upward || v < lower || (v - lower) % interval != 0) return -1;
        const std::int64_t n = (v - lower) / interval;
        return n <= run.nbplage ? n : -1;
    };
    auto present = [&](std::int64_t v) {
        const auto it = std::lower_bound(levels.levels.begin(), levels.levels.end(), v,
                                         [](const ContourLevel& l, std::int64_t x) { return l.value < x; });
        return it != levels.levels.end() && it->value == v;
    };

    if (lower > upper) {
        check.warnings.push_back("the lowest contour altitude answered, " + std::to_string(lower) +
                                 ", is above the highest, " + std::to_string(upper) + ": no band can be labelled");
    }
    if (interval < 0) {
        check.warnings.push_back("the contour interval answered, " + std::to_string(interval) +
                                 ", is negative: the bands run upward from the lowest altitude, so no band can be "
                                 "labelled");
    }
    if (lower <= upper && interval > 0) {
        bool labellable = false;
        for (const auto& l : levels.levels) {
            const std::int64_t n = table_index(l.value);
            if (n >= 0 && n < run.nbplage && present(l.value + interval)) {
                labellable = true;
                break;
            }
        }
        if (!labellable) {
            check.warnings.push_back("the answers " + answers +
                                     " give no band whose two contours are both in the raster: no band zone can "
                                     "be labelled, and the gap filling alone will fill every empty pixel");
        }
    }
    if (upward) {
        std::int64_t pixels = 0, values = 0;
        std::vector<int> examples;
        for (const auto& l : levels.levels) {
            if (table_index(l.value) >= 0) continue;
            pixels += l.pixels;
            ++values;
            if (examples.size() < 2) examples.push_back(l.value);
        }
        if (values > 0) {
            std::string e = std::to_string(examples[0]);
            if (examples.size() > 1) e = "for example " + e + " and " + std::to_string(examples[1]);
            check.warnings.push_back(count_of(pixels, "contour pixel holds ", "contour pixels hold ") +
                                     count_of(values, "value", "values") + " not on the band table of the answers " +
                                     answers + " (" + e + "): those lines bound no band");
        }
    }
    return check;
}
