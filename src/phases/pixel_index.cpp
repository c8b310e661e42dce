/*
 * Chooses between 32-bit and 64-bit pixel keys, and numbers the cells of a SpanGrids stretch after
 * stretch.
 */
#include "pixel_index.h"

#include <algorithm>
#include <utility>

namespace {
bool g_force_wide = false;
}  // namespace

// Tests force the wide form on small grids to cover it (tests/switches.h).
void gapfill_force_wide_indices(bool on);
void gapfill_force_wide_indices(bool on) { g_force_wide = on; }

bool gapfill::wide_indices(const Run& run) {
    const std::uint64_t cells = static_cast<std::uint64_t>(run.nb_lig) * static_cast<std::uint64_t>(run.nb_col);
    // With exactly UINT32_MAX cells the last key is UINT32_MAX - 1, still below NarrowIndex::none.
    return g_force_wide || cells > UINT32_MAX;
}

gapfill::SpanGrids::SpanGrids(std::vector<std::size_t> line_first, std::vector<Span> spans)
    : line_first_(std::move(line_first)), spans_(std::move(spans)) {
    std::int64_t at = 0;
    for (Span& s : spans_) {
        // Can be negative: a first stretch 5..9 gets base -5, so column 5 is cell 0.
        s.base = at - s.first;
        at += static_cast<std::int64_t>(s.last) - s.first + 1;
    }
    for (Cells* c : {&itab_, &layer_, &grown_}) c->resize(static_cast<std::size_t>(at));
}

const gapfill::SpanGrids::Span* gapfill::SpanGrids::find(const Span* s, const Span* end, int j) {
    // Searching from s + 1 keeps the result at s or later.
    return std::upper_bound(s + 1, end, j, [](int col, const Span& sp) { return col < sp.first; }) - 1;
}
