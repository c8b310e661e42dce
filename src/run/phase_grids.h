// Who owns which grid when: the grids each phase borrows from the run, under
// the names of what they hold for that phase.
//
// A run has five grids (run.h): tab and itab3 of 16-bit cells, itab, itab1
// and itab2 of 32-bit cells, whose meaning changes from phase to phase.  A
// phase is handed only the grids it works on, as a structure of views
// (GridView, grid_view.h) named for their roles; a grid it only reads is
// lent as a GridView<const T>, so writing to it does not compile.  Each
// structure's roles() is the owner table's row for that phase: which grid
// each role is, and whether the phase writes it.  lend<G>(run) builds the
// views from it, and checks, when it is compiled, that
//   - a role is lent the grid of its cell type (no zone map as altitudes),
//   - no grid is lent twice to one phase (no two roles alias one grid),
//   - a phase that writes is not lent the grids of a run it may only read.
//
// The views hold the run's row pointers: no cell is copied, and
// grids.altitudes[i][j] is run.itab[i][j].  A tiled run may lend a phase
// grids of its own, of the same form, instead of the run's.  The driver
// lends each phase its structure; lent_grids.cpp holds the phases' forms on
// a run alone, which lend the run's grids the same way.
#ifndef TALVERON_PHASE_GRIDS_H
#define TALVERON_PHASE_GRIDS_H

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "grid_view.h"
#include "run.h"

// The run's five grids.
enum class GridSlot { tab, itab, itab1, itab2, itab3 };

template <GridSlot S>
struct SlotCell;
template <>
struct SlotCell<GridSlot::tab> {
    using type = zone_t;
};
template <>
struct SlotCell<GridSlot::itab> {
    using type = int;
};
template <>
struct SlotCell<GridSlot::itab1> {
    using type = int;
};
template <>
struct SlotCell<GridSlot::itab2> {
    using type = int;
};
template <>
struct SlotCell<GridSlot::itab3> {
    using type = unsigned short;
};
template <GridSlot S>
using slot_cell_t = typename SlotCell<S>::type;

template <GridSlot S>
slot_cell_t<S>** slot_rows(const Run& run) {
    if constexpr (S == GridSlot::tab) return run.tab;
    if constexpr (S == GridSlot::itab) return run.itab;
    if constexpr (S == GridSlot::itab1) return run.itab1;
    if constexpr (S == GridSlot::itab2) return run.itab2;
    if constexpr (S == GridSlot::itab3) return run.itab3;
}

// One row of the owner table: the run's grid S lent to a phase as its role
// `member` of the phase's structure G; written by the phase unless T is
// const.
template <GridSlot S, class G, class T>
struct Lent {
    GridView<T> G::*member;
    static constexpr GridSlot slot = S;
    static constexpr bool writes = !std::is_const_v<T>;
};

template <GridSlot S, class G, class T>
constexpr Lent<S, G, T> lent(GridView<T> G::*member) {
    static_assert(std::is_same_v<std::remove_const_t<T>, slot_cell_t<S>>,
                  "a role is lent a grid whose cells are of another type");
    return {member};
}

namespace phase_grids_detail {

template <class... L>
constexpr bool distinct_slots(const std::tuple<L...>&) {
    constexpr GridSlot slots[] = {L::slot...};
    for (std::size_t a = 0; a < sizeof...(L); ++a) {
        for (std::size_t b = a + 1; b < sizeof...(L); ++b) {
            if (slots[a] == slots[b]) return false;
        }
    }
    return true;
}

template <class... L>
constexpr bool writes_any(const std::tuple<L...>&) {
    return (L::writes || ...);
}

template <class G>
G lend_rows(const Run& run) {
    constexpr auto roles = G::roles();
    static_assert(distinct_slots(roles), "one grid lent to two roles of a phase");
    G grids;
    std::apply(
        [&](auto... role) {
            ((grids.*(role.member) = {slot_rows<decltype(role)::slot>(run), run.nb_lig, run.nb_col}), ...);
        },
        roles);
    return grids;
}

}  // namespace phase_grids_detail

// The run's grids as phase structure G holds them.
template <class G>
G lend(Run& run) {
    return phase_grids_detail::lend_rows<G>(run);
}
// The same for a phase that only reads.
template <class G>
G lend(const Run& run) {
    static_assert(!phase_grids_detail::writes_any(G::roles()), "a phase that writes lent a run it may only read");
    return phase_grids_detail::lend_rows<G>(run);
}

// ---------------------------------------------------------------------------
// The phases' structures, in the order of a run (driver.cpp).

// The first read (the front end's read_input) writes the input raster into
// itab whole, and the output (the front end's write_results) reads the
// final grid and the source map; both take them from the run themselves.

// The contour levels and the checks of the answers against them, and the
// hull of the contours: the input raster, read.
struct InputReadGrids {
    GridView<const int> input;  // itab
    static constexpr auto roles() { return std::tuple{lent<GridSlot::itab>(&InputReadGrids::input)}; }
};

// Zone labelling (zones.h): the input, whose labelled pixels it marks with
// their band, and the zone map it fills (0 or the band of each pixel).
struct LabellingGrids {
    GridView<int> input;     // itab
    GridView<zone_t> zones;  // tab
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&LabellingGrids::input), lent<GridSlot::tab>(&LabellingGrids::zones)};
    }
};

// The markers undone (zones.h): the input made the raster again from the
// zone map, which is kept.
struct UnmarkingGrids {
    GridView<int> input;           // itab
    GridView<const zone_t> zones;  // tab
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&UnmarkingGrids::input), lent<GridSlot::tab>(&UnmarkingGrids::zones)};
    }
};

// The source map's codes given after a phase (sourcemap.h): from the
// altitudes, into the source map, which lives in itab3 from here to the
// output.
struct SourceMarkingGrids {
    GridView<const int> altitudes;          // itab
    GridView<unsigned short> source_map;    // itab3
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&SourceMarkingGrids::altitudes),
                          lent<GridSlot::itab3>(&SourceMarkingGrids::source_map)};
    }
};

// Band interpolation (interpolation.h): the input raster in altitudes,
// which ends holding the merged grid; each pixel's contour number in
// contour_numbers (scratch, of no use after); the bands merged into merged;
// the zone map, into which the lower contours are stamped.
struct InterpolationGrids {
    GridView<int> altitudes;        // itab
    GridView<int> contour_numbers;  // itab1
    GridView<int> merged;           // itab2
    GridView<zone_t> zones;         // tab
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&InterpolationGrids::altitudes),
                          lent<GridSlot::itab1>(&InterpolationGrids::contour_numbers),
                          lent<GridSlot::itab2>(&InterpolationGrids::merged),
                          lent<GridSlot::tab>(&InterpolationGrids::zones)};
    }
};

// The census of the band zones (sourcemap.h): the interpolated altitudes
// and the zone map read; the mixed zones' pixels coded in the source map.
struct ZoneCensusGrids {
    GridView<const int> altitudes;        // itab
    GridView<const zone_t> zones;         // tab
    GridView<unsigned short> source_map;  // itab3
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&ZoneCensusGrids::altitudes),
                          lent<GridSlot::tab>(&ZoneCensusGrids::zones),
                          lent<GridSlot::itab3>(&ZoneCensusGrids::source_map)};
    }
};

// The census of the areas left empty (sourcemap.h): the altitudes, read.
struct AreaCensusGrids {
    GridView<const int> altitudes;  // itab
    static constexpr auto roles() { return std::tuple{lent<GridSlot::itab>(&AreaCensusGrids::altitudes)}; }
};

// Dilation (dilation.h): the altitudes, whose empty pixels it stamps; the
// pass that grew each pixel and the grown surface, its working grids (left
// holding working data).
struct DilationGrids {
    GridView<int> altitudes;  // itab
    GridView<int> layers;     // itab1
    GridView<int> grown;      // itab2
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&DilationGrids::altitudes),
                          lent<GridSlot::itab1>(&DilationGrids::layers),
                          lent<GridSlot::itab2>(&DilationGrids::grown)};
    }
};

// Residual averaging (averaging.h): the altitudes, filled in place.
struct AveragingGrids {
    GridView<int> altitudes;  // itab
    static constexpr auto roles() { return std::tuple{lent<GridSlot::itab>(&AveragingGrids::altitudes)}; }
};

// The refined surface (refined.h): the filled altitudes, into which the
// integer refined surface is written back; the contour field's levels and
// area numbers, then (curved bands) the curved bands' edges and band
// numbers, as working grids; the zone map, read; the source map, given the
// refined codes.
struct RefinedGrids {
    GridView<int> altitudes;              // itab
    GridView<int> levels;                 // itab1
    GridView<int> areas;                  // itab2
    GridView<const zone_t> zones;         // tab
    GridView<unsigned short> source_map;  // itab3
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&RefinedGrids::altitudes), lent<GridSlot::itab1>(&RefinedGrids::levels),
                          lent<GridSlot::itab2>(&RefinedGrids::areas), lent<GridSlot::tab>(&RefinedGrids::zones),
                          lent<GridSlot::itab3>(&RefinedGrids::source_map)};
    }
};

// The refined surface from the contour lines (line_surface.h), in place of
// the refined surface above: the filled altitudes, into which the integer
// surface is written back, and the source map, given the refined codes.
struct LineSurfaceGrids {
    GridView<int> altitudes;              // itab
    GridView<unsigned short> source_map;  // itab3
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&LineSurfaceGrids::altitudes),
                          lent<GridSlot::itab3>(&LineSurfaceGrids::source_map)};
    }
};

// The source map read (kept, counted, written out).
struct SourceMapGrids {
    GridView<const unsigned short> source_map;  // itab3
    static constexpr auto roles() { return std::tuple{lent<GridSlot::itab3>(&SourceMapGrids::source_map)}; }
};

// The hand-over (driver.cpp) and the smoothing (smoothing.h): the filled
// grid, read, and the final grid, which they write (a copy of the filled
// one, then the smoothed grid).
struct SmoothingGrids {
    GridView<const int> filled;  // itab
    GridView<int> final_grid;    // itab1
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&SmoothingGrids::filled),
                          lent<GridSlot::itab1>(&SmoothingGrids::final_grid)};
    }
};

// The refined smoothing (refined.h): the same, and the source map read
// (contour pixels keep their altitude).
struct RefinedSmoothingGrids {
    GridView<const int> filled;                 // itab
    GridView<int> final_grid;                   // itab1
    GridView<const unsigned short> source_map;  // itab3
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab>(&RefinedSmoothingGrids::filled),
                          lent<GridSlot::itab1>(&RefinedSmoothingGrids::final_grid),
                          lent<GridSlot::itab3>(&RefinedSmoothingGrids::source_map)};
    }
};

// The output (encodings.h, the result writers): the final grid and the
// source map, read.  The encodings read the final grid through it; the
// writers of the front ends take them from the run.
struct OutputGrids {
    GridView<const int> final_grid;             // itab1
    GridView<const unsigned short> source_map;  // itab3
    static constexpr auto roles() {
        return std::tuple{lent<GridSlot::itab1>(&OutputGrids::final_grid),
                          lent<GridSlot::itab3>(&OutputGrids::source_map)};
    }
};

#endif
