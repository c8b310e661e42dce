/*
 * Turns three burns of the same contour lines into warning texts. The work runs in two passes and
 * a summary: the first pass notes, for each contested pixel, which level lost it and which level
 * holds it; the second collects the pixels that the losing levels still hold; the summary compares
 * the two sets. The second pass looks up the losers found by the first, so it must start only
 * after the first has seen the whole grid. Pixels are identified by their index in the whole grid,
 * which lets windows be fed separately and still join up when pieces are counted.
 */
#include "burn_check.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

namespace {

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}


// Whole values print without decimals or exponent: 120.0 gives "120", 120.5 gives "120.5". The
// 1e15 bound keeps the cast to long long in range; NaN and infinities fail the test and go to
// number_text.
std::string whole_text(double v) {
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return number_text(v);
}

// Three items give "10, 20 and 30", two give "10 and 20", one stands alone, and an empty list
// gives "".
std::string and_list(const std::vector<std::string>& items) {
    std::string t;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) t += k + 1 == items.size() ? " and " : ", ";
        t += items[k];
    }
    return t;
}

// The number of 8-connected pieces of a set of pixels of a grid of `cols`
// columns.
int pieces(const std::set<std::size_t>& pixels, std::size_t cols) {
    // Flood fill over a copy: a pixel leaves `left` as soon as it is pushed, so it is stacked once
    // and the loops end.
    std::set<std::size_t> left = pixels;
    int count = 0;
    while (!left.empty()) {
        ++count;
        std::vector<std::size_t> stack{*left.begin()};
        left.erase(left.begin());
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            const long long i = static_cast<long long>(k / cols), j = static_cast<long long>(k % cols);
            for (long long di = -1; di <= 1; ++di) {
                for (long long dj = -1; dj <= 1; ++dj) {
                    if (j + dj < 0 || j + dj >= static_cast<long long>(cols) || i + di < 0) continue;
                    const auto n = static_cast<std::size_t>((i + di) * static_cast<long long>(cols) + j + dj);
                    const auto it = left.find(n);
                    if (it != left.end()) {
                        left.erase(it);
                        stack.push_back(n);
                    }
                }
            }
        }
    }
    return count;
}

constexpr std::size_t max_level_lines = 20;

}  // namespace

void BurnFaults::add(const std::int32_t* final_grid, const std::int32_t* lowest_wins,
                     const std::int32_t* highest_wins, std::size_t count, std::size_t offset) {
    for (std::size_t k = 0; k < count; ++k) {
        present_.insert(final_grid[k]);
        const std::int32_t lo = lowest_wins[k], hi = highest_wins[k];
        // Equal ordered burns mean that no two different levels met here. Otherwise, with lowest
        // 100 and highest 120, a final 120 records 100 as the loser, and a final 110 records both.
        if (lo == hi) continue;
        for (const std::int32_t level : {lo, hi}) {
            if (level != final_grid[k]) {
                lost_[level].insert(offset + k);
                takers_[level].insert(final_grid[k]);
            }
        }
    }
}

// Only levels already in lost_ are kept track of, which spares storing every pixel of the
// undisturbed ones.
void BurnFaults::add_kept(const std::int32_t* final_grid, std::size_t count, std::size_t offset) {
    // The pixels each of the levels that lost some kept.
    for (std::size_t k = 0; k < count; ++k) {
        const auto it = lost_.find(final_grid[k]);
        if (it != lost_.end()) kept_[it->first].insert(offset + k);
    }
}

std::vector<std::string> burnt_line_faults(const std::vector<std::int32_t>& final_grid,
                                           const std::vector<std::int32_t>& lowest_wins,
                                           const std::vector<std::int32_t>& highest_wins, std::size_t cols,
                                           const std::map<double, std::int32_t>& stored,
                                           const std::optional<double>& scale) {
    BurnFaults faults;
    faults.add(final_grid.data(), lowest_wins.data(), highest_wins.data(), final_grid.size(), 0);
    if (faults.lost_levels()) faults.add_kept(final_grid.data(), final_grid.size(), 0);
    return faults.report(cols, stored, scale);
}

std::vector<std::string> BurnFaults::report(std::size_t cols, const std::map<double, std::int32_t>& stored,
                                            const std::optional<double>& scale) const {
    std::vector<std::string> out;
    // Inverts the map from altitude to stored value: 10.2 and 10.4 both stored as 10 form one
    // group of two, which is reported.
    std::map<std::int32_t, std::vector<double>> groups;
    for (const auto& [v, w] : stored) groups[w].push_back(v);
    for (const auto& [w, group] : groups) {
        if (group.size() < 2) continue;
        std::vector<std::string> names;
        for (double v : group) names.push_back(whole_text(v));
        out.push_back("the levels " + and_list(names) + " are " + (group.size() == 2 ? "both" : "all") +
                      " burnt as " + std::to_string(w) + ", one level for the run (the altitudes times the scale " +
                      number_text(scale.value_or(1)) + " are stored as whole numbers: choose a larger --scale)");
    }
    const auto& lost = lost_;
    const auto& takers = takers_;
    const std::set<std::size_t> none;
    // Uses find because report() is const; `none` must outlive the references returned here.
    auto kept_by = [&](std::int32_t level) -> const std::set<std::size_t>& {
        const auto it = kept_.find(level);
        return it == kept_.end() ? none : it->second;
    };
    std::vector<std::pair<std::string, std::size_t>> lines;
    for (const auto& [level, gone] : lost) {
        const std::set<std::size_t>& kept = kept_by(level);
        // The sets are disjoint, as a lost pixel's final value differs from the level and a kept
        // one's equals it, so the sizes add up. Had add_kept() been left out, every losing level
        // would be reported as gone.
        const std::size_t total = kept.size() + gone.size();
        // at() finds an entry for every lost level, because add() fills lost_ and takers_
        // together.
        const std::set<std::int32_t>& taken_by = takers.at(level);
        const std::vector<std::int32_t> by_levels(taken_by.begin(), taken_by.end());
        std::string by;
        if (by_levels.size() > 3) {
            by = std::to_string(by_levels.size()) + " other levels, from " + std::to_string(by_levels.front()) +
                 " to " + std::to_string(by_levels.back());
        } else {
            std::vector<std::string> names;
            for (std::int32_t t : by_levels) names.push_back(std::to_string(t));
            by = (by_levels.size() == 1 ? "level " : "levels ") + and_list(names);
        }
        if (gone.size() == total) {
            lines.emplace_back("level " + std::to_string(level) + " lost all its " + std::to_string(total) +
                                   " pixels to " + by + ": its line is gone",
                               gone.size());
        } else {
            std::set<std::size_t> all = kept;
            all.insert(gone.begin(), gone.end());
            // A row of five pixels that loses its middle one goes from 1 piece to 2 and is
            // reported as cut; losing an end pixel leaves 1 and adds nothing.
            const int before = pieces(all, cols), after = pieces(kept, cols);
            const std::string cut = after > before ? ", its line now in " + std::to_string(after) +
                                                         " pieces instead of " + std::to_string(before)
                                                   : std::string();
            lines.emplace_back("level " + std::to_string(level) + " lost " + std::to_string(gone.size()) +
                                   " of its " + std::to_string(total) + " pixels to " + by + cut,
                               gone.size());
        }
    }
    // A level can also vanish under lines of levels on both sides of it,
    // which the two ordered burns do not single out.
    const std::set<std::int32_t>& present = present_;
    std::set<std::int32_t> wholes;
    for (const auto& [v, w] : stored) wholes.insert(w);
    for (const std::int32_t w : wholes) {
        // Levels in `lost` already have their line above. The count of 0 given here keeps the
        // closing pixel sum unaffected.
        if (present.count(w) == 0 && lost.count(w) == 0) {
            lines.emplace_back("level " + std::to_string(w) +
                                   " holds no pixel of the burnt raster: its lines lie under those of other levels, "
                                   "or outside the grid",
                               0);
        }
    }
    for (std::size_t k = 0; k < lines.size() && k < max_level_lines; ++k) out.push_back(lines[k].first);
    if (lines.size() > max_level_lines) {
        // With 23 lines, 20 are printed and 3 summed. A pixel that two levels lost to a third
        // counts once for each.
        std::size_t pixels = 0;
        for (std::size_t k = max_level_lines; k < lines.size(); ++k) pixels += lines[k].second;
        out.push_back(std::to_string(lines.size() - max_level_lines) + " more levels lost " +
                      std::to_string(pixels) + " pixels in all");
    }
    // Levels merged by the scale do not bring up this explanation on their own, since they are not
    // in `lines`.
    if (!lines.empty()) {
        out.push_back("where contours run closer than a pixel, the line burnt last takes the pixels and the band "
                      "between them is lost to the run; a smaller -tr keeps them apart");
    }
    return out;
}

