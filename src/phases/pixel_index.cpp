#include "pixel_index.h"

namespace {
bool g_force_wide = false;
}  // namespace

// Tests force the wide form on small grids to cover it (tests/switches.h).
void gapfill_force_wide_indices(bool on);
void gapfill_force_wide_indices(bool on) { g_force_wide = on; }

bool gapfill::wide_indices(const Run& run) {
    const std::uint64_t cells = static_cast<std::uint64_t>(run.nb_lig) * static_cast<std::uint64_t>(run.nb_col);
    return g_force_wide || cells > UINT32_MAX;
}
