// Uses of the owner table that must not compile, one per value of MISUSE;
// ctest compiles each and expects the compiler's refusal, naming the rule
// broken (CMakeLists.txt).  MISUSE 0 is the same file without a misuse,
// which must compile: the refusals are then the misuses', not the file's.
#include "phase_grids.h"

#if MISUSE == 1
// A role lent a grid of another cell type: the zone map as altitudes.
struct ZonesAsAltitudes {
    GridView<int> altitudes;
    static constexpr auto roles() { return std::tuple{lent<GridSlot::tab>(&ZonesAsAltitudes::altitudes)}; }
};
#elif MISUSE == 2
// One grid under two roles of a phase: the merged grid over the altitudes.
struct MergedOverAltitudes {
    GridView<int> altitudes;
    GridView<int> merged;
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&MergedOverAltitudes::altitudes),
                          lent<GridSlot::itab>(&MergedOverAltitudes::merged)};
    }
};
#endif

void misuse(Run& run) {
    const Run& read_only = run;
#if MISUSE == 0
    const DilationGrids d = lend<DilationGrids>(run);
    const OutputGrids o = lend<OutputGrids>(read_only);
    d.altitudes[0][0] = o.final_grid[0][0];
#elif MISUSE == 1
    (void)lend<ZonesAsAltitudes>(run);
#elif MISUSE == 2
    (void)lend<MergedOverAltitudes>(run);
#elif MISUSE == 3
    // A phase that writes, lent the grids of a run it may only read.
    (void)lend<DilationGrids>(read_only);
#elif MISUSE == 4
    // A cell of a grid the phase only reads, written.
    lend<OutputGrids>(read_only).final_grid[0][0] = 1;
#endif
    (void)read_only;
}
