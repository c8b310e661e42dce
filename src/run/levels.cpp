/*
 * Counts the pixels of each altitude in a contour grid, then uses that table to judge the levels a
 * user answered or to supply the ones left out. The counting gives a list sorted by value with no
 * duplicates, and the merging, the interval, the look-ups and the derived bounds all rely on that
 * order. Grids read in parts are counted part by part and joined with add_levels before the list
 * is used. check_answers only returns text for the caller to show, whereas derive_levels throws a
 * Refusal when a missing level cannot be worked out.
 */
#include "levels.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <utility>

#include "line_masks.h"
#include "messages.h"
#include "phase_grids.h"
#include "run.h"

// The greatest common divisor of the gaps between neighbouring levels: 100, 120 and 150 give gaps
// 20 and 30, hence 10. Since gcd(0, x) is x, the first gap starts the chain, and fewer than two
// levels give 0. The subtraction is done in 64 bits because a gap between two ints can exceed an
// int.
std::int64_t ContourLevels::suggested_interval() const {
    std::int64_t g = 0;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        g = std::gcd(g, static_cast<std::int64_t>(levels[k].value) - levels[k - 1].value);
    }
    return g;
}

namespace {

// Pixel counts by value, in an open-addressed table (linear probing, kept
// at most half full); a free slot holds the empty marker, which no counted
// pixel holds.
class ValueCounts {
public:
    ValueCounts() { slots_.assign(std::size_t{1} << (64 - shift_), {empty_value, 0}); }
    // Finds the count of v, entering it at 0 when it is new. The reference points into slots_, so
    // it must be used before the next insertion, which may move the table. v must not be
    // empty_value, which would match a free slot.
    std::int64_t& operator[](int v) {
        std::size_t at = slot(v);
        if (slots_[at].value == v) return slots_[at].pixels;
        // Tested only for a new value: with 256 slots, the 129th distinct value doubles the table.
        // The free slots this keeps are also what ends the probing loop in slot(). Growing moves
        // the entries, so the slot is looked up again.
        if (2 * (used_ + 1) > slots_.size()) {
            grow();
            at = slot(v);
        }
        slots_[at].value = v;
        ++used_;
        return slots_[at].pixels;
    }
    template <typename F>
    void each(F&& f) const {
        for (const ContourLevel& s : slots_) {
            if (s.value != empty_value) f(s);
        }
    }
    std::size_t size() const { return used_; }

private:
    // The slot holding v, or the free one where it would go: from the top
    // bits of v times 2^64 / phi.
    std::size_t slot(int v) const {
        const std::size_t mask = slots_.size() - 1;
        // The cast to 32 unsigned bits keeps a negative altitude from being sign-extended. The
        // shift leaves just enough bits for an index inside the table, 8 of them for 256 slots.
        std::size_t at = static_cast<std::size_t>((static_cast<std::uint32_t>(v) * std::uint64_t{0x9E3779B97F4A7C15}) >> shift_);
        while (slots_[at].value != v && slots_[at].value != empty_value) at = (at + 1) & mask;
        return at;
    }
    void grow() {
        std::vector<ContourLevel> old(2 * slots_.size(), {empty_value, 0});
        old.swap(slots_);
        // Must come before the reinsertion, since slot() needs the shift that matches the doubled
        // size. The old values are distinct, so each one lands in a free slot with its count
        // intact.
        --shift_;
        for (const ContourLevel& s : old) {
            if (s.value != empty_value) slots_[slot(s.value)] = s;
        }
    }
    int shift_ = 64 - 8;  // 64 - log2 of the slots
    std::vector<ContourLevel> slots_;
    std::size_t used_ = 0;
};

}  // namespace

ContourLevels contour_levels(const int* const* grid, int nb_lig, int nb_col) {
    // Each thread counts the values of its lines in a table of its own
    // (contour pixels come in runs of one value, so a run is counted first
    // and added in one look-up); the counts are then summed by value and
    // sorted, so the result does not depend on the number of threads.
    std::vector<std::vector<ContourLevel>> parts;
    // The product is taken in 64 bits, as lines times columns can overflow an int.
    const bool threads = static_cast<std::int64_t>(nb_lig) * nb_col >= parallel_cells;
#pragma omp parallel if (threads)
    {
        ValueCounts counts;
#pragma omp for schedule(static) nowait
        for (int i = 0; i < nb_lig; ++i) {
            const int* row = grid[i];
            // No counted pixel equals this start value, so the first one found always opens a new
            // run; the run length is still 0 then, and nothing is added for the marker.
            int last = empty_value;
            // The non-empty pixels found 64 at a time from a mask.
            std::int64_t run = 0;  // pixels of value `last` not yet added
            for (int base = 0; base < nb_col; base += 64) {
                std::uint64_t filled = ~empty_mask(row + base, std::min(64, nb_col - base));
                // In the last block of a line, bits past the final column are cleared, or the loop
                // would read beyond the row. With 70 columns the second block keeps 6 bits. The
                // test also avoids a shift by 64, which is undefined.
                if (nb_col - base < 64) filled &= (std::uint64_t{1} << (nb_col - base)) - 1;
                while (filled != 0) {
                    const int v = row[base + __builtin_ctzll(filled)];
                    filled &= filled - 1;
                    // Empty pixels between two equal values do not end a run: 100, 100, empty,
                    // 100, 200 adds 3 to the count of 100 in one look-up.
                    if (v != last) {
                        if (run > 0) counts[last] += run;
                        last = v;
                        run = 0;
                    }
                    ++run;
                }
            }
            if (run > 0) counts[last] += run;
        }
        std::vector<ContourLevel> part;
        part.reserve(counts.size());
        counts.each([&](const ContourLevel& l) { part.push_back(l); });
#pragma omp critical(contour_levels_parts)
        // The threads arrive here in no fixed order, one at a time because they share the vector.
        parts.push_back(std::move(part));
    }
    std::vector<ContourLevel> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    std::sort(all.begin(), all.end(), [](const ContourLevel& a, const ContourLevel& b) { return a.value < b.value; });
    ContourLevels out;
    for (const auto& l : all) {
        out.contour_pixels += l.pixels;
        // The same value counted by several threads is now adjacent, so comparing with the last
        // level written is enough to join them.
        if (!out.levels.empty() && out.levels.back().value == l.value) {
            out.levels.back().pixels += l.pixels;
        } else {
            out.levels.push_back(l);
        }
    }
    return out;
}

ContourLevels contour_levels(const Run& run) {
    return contour_levels(lend<InputReadGrids>(run).input.rows(), run.nb_lig, run.nb_col);
}

// Merges two ascending lists in one pass, adding the counts of shared values: 100 (5 pixels), 120
// (2) with 120 (3), 150 (1) gives 100 (5), 120 (5), 150 (1). Both lists must be sorted without
// duplicates, and the result is too.
void add_levels(ContourLevels& into, const ContourLevels& part) {
    std::vector<ContourLevel> merged;
    merged.reserve(into.levels.size() + part.levels.size());
    auto a = into.levels.cbegin();
    auto b = part.levels.cbegin();
    while (a != into.levels.cend() || b != part.levels.cend()) {
        // The end tests come first in each condition, so an exhausted list is never dereferenced.
        if (b == part.levels.cend() || (a != into.levels.cend() && a->value < b->value)) {
            merged.push_back(*a++);
        } else if (a == into.levels.cend() || b->value < a->value) {
            merged.push_back(*b++);
        } else {
            merged.push_back({a->value, a->pixels + b->pixels});
            ++a;
            ++b;
        }
    }
    into.levels = std::move(merged);
    into.contour_pixels += part.contour_pixels;
}

namespace {

// A level in the user's units: the run's whole number divided by the scale
// that made it whole.
std::string level_text(std::int64_t v, double scale) {
    if (scale == 1) return std::to_string(v);
    char buf[64];
    // Fifteen significant digits hide the binary rounding of the division: 1255 at scale 10 prints
    // as 125.5.
    std::snprintf(buf, sizeof buf, "%.15g", static_cast<double>(v) / scale);
    return buf;
}

std::string count_of(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

AnswerCheck check_answers(const ContourLevels& levels, const Run& run, double scale) {
    AnswerCheck check;
    if (levels.empty()) {
        check.warnings.push_back("the input raster holds no contour pixel: every pixel of the results stays "
                                 "empty (10000000)");
        return check;
    }
    // Held in 64 bits so that the sums and differences below cannot overflow.
    const std::int64_t lower = run.mit[1], upper = run.upper_value, interval = run.interval;
    const std::string answers =
        level_text(lower, scale) + ", " + level_text(upper, scale) + " and " + level_text(interval, scale);
    if (levels.levels.size() == 1) {
        check.levels_line = "the contours hold 1 level, " + level_text(levels.lowest(), scale) +
                            "; a band needs contours of two levels";
    } else {
        check.levels_line = "the contours hold " + std::to_string(levels.levels.size()) + " levels from " +
                            level_text(levels.lowest(), scale) + " to " + level_text(levels.highest(), scale) +
                            "; answers " + level_text(levels.lowest(), scale) + ", " +
                            level_text(levels.highest(), scale) + " and " +
                            level_text(levels.suggested_interval(), scale) + " would fit them";
    }

    // The zone labelling takes a band only when its interval is positive;
    // the table then holds the values lower + n * interval, n = 0 .. nbplage.
    const bool upward = interval > 0 && run.nbplage >= 1;
    // The place of v on the band table, or -1 when it is not on it. With lower 100, interval 20
    // and nbplage 3, 140 gives 2, while 150 and 180 give -1. Testing `upward` first keeps a zero
    // interval away from the remainder.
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
        check.warnings.push_back("the lowest contour altitude answered, " + level_text(lower, scale) +
                                 ", is above the highest, " + level_text(upper, scale) + ": no band can be labelled");
    }
    if (interval < 0) {
        check.warnings.push_back("the contour interval answered, " + level_text(interval, scale) +
                                 ", is negative: the bands run upward from the lowest altitude, so no band can be "
                                 "labelled");
    }
    if (lower <= upper && interval > 0) {
        bool labellable = false;
        for (const auto& l : levels.levels) {
            const std::int64_t n = table_index(l.value);
            // Band n lies between table values n and n + 1, so the topmost value starts no band.
            // Contours at 100, 140 and 180 with interval 20 are all on the table, yet no two are
            // neighbours and the warning is given.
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
            // Levels come in ascending order, so the examples quoted are the two lowest values off
            // the table.
            if (examples.size() < 2) examples.push_back(l.value);
        }
        if (values > 0) {
            std::string e = level_text(examples[0], scale);
            if (examples.size() > 1) e = "for example " + e + " and " + level_text(examples[1], scale);
            check.warnings.push_back(count_of(pixels, "contour pixel holds ", "contour pixels hold ") +
                                     count_of(values, "value", "values") + " not on the band table of the answers " +
                                     answers + " (" + e + "): those lines bound no band");
        }
    }
    return check;
}

// Given levels are taken as they are, without being compared with the contours or each other; that
// is left to other checks. The derived flags record which levels came from the raster.
RunLevels derive_levels(const ContourLevels& present, std::optional<int> lowest, std::optional<int> highest,
                        std::optional<int> interval, const std::string& source, double scale) {
    RunLevels l;
    // Has to precede the calls to lowest() and highest(), which need at least one level. An empty
    // raster is accepted when all three levels are given.
    if (present.empty() && (!lowest || !highest || !interval)) {
        throw Refusal(source + " holds no contour pixel (every pixel is empty), so the levels cannot be derived "
                      "from it: give --lowest, --highest and --interval");
    }
    l.derived_lowest = !lowest;
    l.derived_highest = !highest;
    l.derived_interval = !interval;
    l.lowest = lowest ? *lowest : present.lowest();
    l.highest = highest ? *highest : present.highest();
    if (interval) {
        l.interval = *interval;
    } else {
        const std::int64_t g = present.suggested_interval();
        // Distinct levels have gaps above zero, so 0 here means a single value. A given lowest or
        // highest plays no part in the interval, which comes from the contours alone.
        if (g == 0) {
            throw Refusal(source + " holds a single contour value (" + level_text(present.lowest(), scale) +
                          "), so no interval can be derived from it: give --interval");
        }
        // Differences of two values that are not empty_value: below 2^32,
        // and their divisor is at most one of them; values near the empty
        // marker are refused on input, so it fits an int.
        l.interval = static_cast<int>(std::min<std::int64_t>(g, 2147483647));
    }
    return l;
}
