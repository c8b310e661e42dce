// The owner table of the run's grids as the code states it (phase_grids.h):
// each phase's structure lends the grids the table gives it, under their
// roles, writable only where the phase writes; a phase takes only its own
// structure.  What must not compile is shown here by static_assert on
// concepts, and by the misuse cases of tests/misuse, which ctest compiles
// and expects to be refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "averaging.h"
#include "dilation.h"
#include "grid_view.h"
#include "interpolation.h"
#include "line_surface.h"
#include "phase_grids.h"
#include "refined.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"
#include "zones.h"

namespace {

// --- What the compiler refuses --------------------------------------------

// A read-only role gives rows of const cells; a written one, of cells.
template <class G, class T>
constexpr bool writable(GridView<T> G::*) {
    return std::is_assignable_v<decltype(std::declval<GridView<T>>()[0][0]), int>;
}
static_assert(!writable(&OutputGrids::final_grid) && !writable(&OutputGrids::source_map));
static_assert(!writable(&SmoothingGrids::filled) && writable(&SmoothingGrids::final_grid));
static_assert(!writable(&ZoneCensusGrids::zones) && writable(&ZoneCensusGrids::source_map));
static_assert(writable(&InterpolationGrids::zones) && !writable(&UnmarkingGrids::zones));

// A writable view lends itself read-only, not the other way round.
static_assert(std::is_convertible_v<GridView<int>, GridView<const int>>);
static_assert(!std::is_convertible_v<GridView<const int>, GridView<int>>);
static_assert(!std::is_convertible_v<GridView<int>, GridView<unsigned short>>);

// A phase takes its own structure and no other.
template <class G>
concept dilation_takes = requires(Run& r, const G& g) { dilation_phase(r, g); };
template <class G>
concept averaging_takes = requires(Run& r, const G& g) { residual_averaging(r, g); };
template <class G>
concept smoothing_takes = requires(Run& r, const G& g) { smoothing_phase(r, g, 3); };
template <class G>
concept interpolation_takes = requires(Run& r, const G& g) { interpolate_bands(r, g); };
template <class G>
concept marking_takes = requires(Run& r, const G& g) { mark_filled_pixels(r, g, source_dilation); };
static_assert(dilation_takes<DilationGrids> && !dilation_takes<InterpolationGrids> && !dilation_takes<AveragingGrids>);
static_assert(averaging_takes<AveragingGrids> && !averaging_takes<DilationGrids> && !averaging_takes<AreaCensusGrids>);
static_assert(smoothing_takes<SmoothingGrids> && !smoothing_takes<OutputGrids> &&
              !smoothing_takes<RefinedSmoothingGrids>);
static_assert(interpolation_takes<InterpolationGrids> && !interpolation_takes<DilationGrids>);
static_assert(marking_takes<SourceMarkingGrids> && !marking_takes<ZoneCensusGrids>);

// The checks lend makes when it is compiled, on the structures as they are.
template <class G>
constexpr bool lends_each_grid_once() {
    return phase_grids_detail::distinct_slots(G::roles());
}
template <class G>
constexpr bool only_reads() {
    return !phase_grids_detail::writes_any(G::roles());
}
static_assert(lends_each_grid_once<InterpolationGrids>() && lends_each_grid_once<RefinedGrids>() &&
              lends_each_grid_once<DilationGrids>() && lends_each_grid_once<RefinedSmoothingGrids>());
static_assert(only_reads<OutputGrids>() && only_reads<AreaCensusGrids>() && only_reads<SourceMapGrids>() &&
              only_reads<InputReadGrids>());
static_assert(!only_reads<SmoothingGrids>() && !only_reads<ZoneCensusGrids>() && !only_reads<UnmarkingGrids>());

// --- The table --------------------------------------------------------------

// The run's grid a slot names, found without the code under test.
const void* rows_of(const Run& run, GridSlot slot) {
    switch (slot) {
        case GridSlot::tab:
            return run.tab;
        case GridSlot::itab:
            return run.itab;
        case GridSlot::itab1:
            return run.itab1;
        case GridSlot::itab2:
            return run.itab2;
        case GridSlot::itab3:
            return run.itab3;
    }
    return nullptr;
}

// One row of the owner table: a phase's structure, one of its roles, the
// grid it is and whether the phase writes it.  check() lends the structure
// from the run and says what differs ("" when nothing).
struct Row {
    std::string phase, role;
    GridSlot slot;
    bool writes;
    std::size_t roles_of_phase;  // how many roles the structure lends
    std::function<std::string(Run&)> check;
};

template <class G, class T>
Row row(const char* phase, const char* role, GridView<T> G::*member, GridSlot slot, bool writes) {
    Row r{phase, role, slot, writes, std::tuple_size_v<decltype(G::roles())>, {}};
    r.check = [member, slot, writes](Run& run) -> std::string {
        const G lent = lend<G>(run);
        const GridView<T>& view = lent.*member;
        std::string what;
        if (static_cast<const void*>(view.rows()) != rows_of(run, slot)) what += " not the grid of its slot;";
        if (view.lines() != run.nb_lig || view.columns() != run.nb_col) what += " not the run's size;";
        if (std::is_const_v<T> == writes) what += writes ? " read-only, but written;" : " writable, but only read;";
        return what;
    };
    return r;
}

using S = GridSlot;
const std::vector<Row>& owner_table() {
    static const std::vector<Row> table = {
        row("levels read", "input", &InputReadGrids::input, S::itab, false),
        row("zone labelling", "input", &LabellingGrids::input, S::itab, true),
        row("zone labelling", "zones", &LabellingGrids::zones, S::tab, true),
        row("markers undone", "input", &UnmarkingGrids::input, S::itab, true),
        row("markers undone", "zones", &UnmarkingGrids::zones, S::tab, false),
        row("source codes", "altitudes", &SourceMarkingGrids::altitudes, S::itab, false),
        row("source codes", "source_map", &SourceMarkingGrids::source_map, S::itab3, true),
        row("band interpolation", "altitudes", &InterpolationGrids::altitudes, S::itab, true),
        row("band interpolation", "contour_numbers", &InterpolationGrids::contour_numbers, S::itab1, true),
        row("band interpolation", "merged", &InterpolationGrids::merged, S::itab2, true),
        row("band interpolation", "zones", &InterpolationGrids::zones, S::tab, true),
        row("census of zones", "altitudes", &ZoneCensusGrids::altitudes, S::itab, false),
        row("census of zones", "zones", &ZoneCensusGrids::zones, S::tab, false),
        row("census of zones", "source_map", &ZoneCensusGrids::source_map, S::itab3, true),
        row("census of areas", "altitudes", &AreaCensusGrids::altitudes, S::itab, false),
        row("dilation", "altitudes", &DilationGrids::altitudes, S::itab, true),
        row("dilation", "layers", &DilationGrids::layers, S::itab1, true),
        row("dilation", "grown", &DilationGrids::grown, S::itab2, true),
        row("averaging", "altitudes", &AveragingGrids::altitudes, S::itab, true),
        row("refined surface", "altitudes", &RefinedGrids::altitudes, S::itab, true),
        row("refined surface", "levels", &RefinedGrids::levels, S::itab1, true),
        row("refined surface", "areas", &RefinedGrids::areas, S::itab2, true),
        row("refined surface", "zones", &RefinedGrids::zones, S::tab, false),
        row("refined surface", "source_map", &RefinedGrids::source_map, S::itab3, true),
        row("surface from lines", "altitudes", &LineSurfaceGrids::altitudes, S::itab, true),
        row("surface from lines", "source_map", &LineSurfaceGrids::source_map, S::itab3, true),
        row("source map read", "source_map", &SourceMapGrids::source_map, S::itab3, false),
        row("hand-over, smoothing", "filled", &SmoothingGrids::filled, S::itab, false),
        row("hand-over, smoothing", "final_grid", &SmoothingGrids::final_grid, S::itab1, true),
        row("refined smoothing", "filled", &RefinedSmoothingGrids::filled, S::itab, false),
        row("refined smoothing", "final_grid", &RefinedSmoothingGrids::final_grid, S::itab1, true),
        row("refined smoothing", "source_map", &RefinedSmoothingGrids::source_map, S::itab3, false),
        row("output", "final_grid", &OutputGrids::final_grid, S::itab1, false),
        row("output", "source_map", &OutputGrids::source_map, S::itab3, false),
    };
    return table;
}

TEST(PhaseGrids, EachPhaseIsLentTheGridsOfItsRowUnderItsRoles) {
    ::Run run;
    ASSERT_TRUE(make_grids(run, 3, 5));
    std::size_t rows_of_phase = 0;
    for (std::size_t k = 0; k < owner_table().size(); ++k) {
        const Row& r = owner_table()[k];
        EXPECT_EQ(r.check(run), "") << r.phase << ": " << r.role;
        // Every role a structure lends has its row, its rows side by side.
        rows_of_phase = k > 0 && owner_table()[k - 1].phase == r.phase ? rows_of_phase + 1 : 1;
        const bool last_of_phase = k + 1 == owner_table().size() || owner_table()[k + 1].phase != r.phase;
        if (last_of_phase) {
            EXPECT_EQ(rows_of_phase, r.roles_of_phase) << r.phase << ": roles without a row";
        }
    }
    release_grids(run);
}

// The views are the run's rows: a cell written through one is the run's
// cell, and a view of a grid whose lines do not follow one another (a tiled
// run's window) reads its own rows.
TEST(PhaseGrids, ViewsReachTheCellsOfTheirRows) {
    ::Run run;
    ASSERT_TRUE(make_grids(run, 4, 3));
    const InterpolationGrids g = lend<InterpolationGrids>(run);
    g.merged[3][2] = 17;
    g.zones[1][0] = 5;
    EXPECT_EQ(run.itab2[3][2], 17);
    EXPECT_EQ(run.tab[1][0], 5);
    const OutputGrids out = lend<OutputGrids>(static_cast<const ::Run&>(run));
    run.itab1[2][1] = -4;
    EXPECT_EQ(out.final_grid[2][1], -4);
    EXPECT_EQ(out.final_grid.line_span(2).size(), 3u);
    EXPECT_EQ(out.final_grid.line_span(2).data(), run.itab1[2]);
    EXPECT_EQ(out.final_grid.data(), run.itab1[0]);
    release_grids(run);

    std::vector<int> a(3, 1), b(3, 2);
    int* rows[] = {b.data(), a.data()};
    const GridView<int> v(rows, 2, 3);
    const GridView<const int> r = v;
    v[0][1] = 9;
    EXPECT_EQ(b[1], 9);
    EXPECT_EQ(r[1][2], 1);
    EXPECT_EQ(r.lines(), 2);
    EXPECT_EQ(r.columns(), 3);
    EXPECT_TRUE(GridView<int>().empty());
    EXPECT_EQ(GridView<int>().data(), nullptr);
}

}  // namespace
