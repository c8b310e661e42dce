/*
 * Derives contour levels and the areas between contours from the raster by plain scans, then picks
 * the pixels that refinement steps are to work on. contour_field numbers the distinct contour
 * values, floods the remaining pixels into areas, classifies each area by the levels it touches
 * and lists the contour pixels around it. take_band_pixels reads such a field together with the
 * run's band tables, and either settles a pixel at once or lists it under its area. Area numbers
 * index areas, boundary and the returned lists alike.
 */
#include "literal_contour_field.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "refined.h"
#include "run.h"
#include "sourcemap.h"

namespace literal {

ContourField contour_field(const Run& run) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
    ContourField f;
    // A contour pixel is known by its source mark in itab3, not by its value in itab.
    const auto contour = [&](int i, int j) { return run.itab3[i][j] == source_contour; };
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j)
            if (contour(i, j)) f.values.push_back(run.itab[i][j]);
    // Sorted and without duplicates, the values make a level number rise with altitude: contours
    // at 120, 100 and 120 give values 100, 120, so 100 is level 0 and 120 level 1.
    std::sort(f.values.begin(), f.values.end());
    f.values.erase(std::unique(f.values.begin(), f.values.end()), f.values.end());
    f.level.assign(lines, std::vector<int>(cols, -1));
    f.of_level.assign(f.values.size(), {});
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            if (!contour(i, j)) continue;
            // Every contour value was collected above, so exactly one entry matches and the level
            // is a valid index below.
            for (std::size_t l = 0; l < f.values.size(); ++l) {
                if (f.values[l] == run.itab[i][j]) f.level[i][j] = static_cast<int>(l);
            }
            f.of_level[f.level[i][j]].push_back(static_cast<std::int64_t>(i) * cols + j);
        }
    }
    // Contour pixels keep -1 here; the flood gives every other pixel an area number.
    f.area.assign(lines, std::vector<int>(cols, -1));
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            if (contour(i, j) || f.area[i][j] >= 0) continue;
            const int id = static_cast<int>(f.areas.size());
            f.areas.emplace_back();
            Area& a = f.areas.back();
            a.box = Rect{i, i, j, j};
            std::vector<std::pair<int, int>> stack{{i, j}};
            // A pixel is numbered when it is pushed, not when it is popped, so none enters the
            // stack twice.
            f.area[i][j] = id;
            while (!stack.empty()) {
                const auto [y, x] = stack.back();
                stack.pop_back();
                a.box.line_lo = std::min(a.box.line_lo, y);
                a.box.line_hi = std::max(a.box.line_hi, y);
                a.box.col_lo = std::min(a.box.col_lo, x);
                a.box.col_hi = std::max(a.box.col_hi, x);
                if (y == 0 || y == lines - 1 || x == 0 || x == cols - 1) a.reaches_edge = true;
                // Only the four side neighbours count, so an area does not leak between two
                // contour pixels that touch at a corner.
                const int dy[4] = {-1, 0, 0, 1};
                const int dx[4] = {0, -1, 1, 0};
                for (int d = 0; d < 4; ++d) {
                    const int ny = y + dy[d];
                    const int nx = x + dx[d];
                    if (ny < 0 || nx < 0 || ny >= lines || nx >= cols) continue;
                    if (contour(ny, nx)) {
                        const int l = f.level[ny][nx];
                        // Inserting at the lower bound keeps levels sorted and free of duplicates,
                        // so levels[0] is the lower contour of a two-level area.
                        if (!a.bounded_by(l)) a.levels.insert(std::lower_bound(a.levels.begin(), a.levels.end(), l), l);
                    } else if (f.area[ny][nx] < 0) {
                        f.area[ny][nx] = id;
                        stack.push_back({ny, nx});
                    }
                }
            }
        }
    }
    for (Area& a : f.areas) {
        if (a.levels.size() == 1) {
            a.kind = a.reaches_edge ? AreaKind::edge : AreaKind::summit;
        } else if (a.levels.size() == 2) {
            // With interval 20 or -20, levels 100 and 120 make a band, while 100 and 140 make a
            // mixed area. The difference is taken in long long because that of two ints may
            // overflow.
            const long long gap = static_cast<long long>(f.values[a.levels[1]]) - f.values[a.levels[0]];
            a.kind = gap == std::llabs(run.interval) ? AreaKind::band : AreaKind::mixed;
        } else if (a.levels.size() > 2) {
            a.kind = AreaKind::mixed;
        }
    }
    f.boundary.assign(f.areas.size(), {});
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            if (!contour(i, j)) continue;
            // Neighbours that are contours add -1, which matches no area. Searching once per area
            // lists a pixel a single time even when the area touches several of its sides.
            std::vector<int> beside;
            if (i > 0) beside.push_back(f.area[i - 1][j]);
            if (j > 0) beside.push_back(f.area[i][j - 1]);
            if (j + 1 < cols) beside.push_back(f.area[i][j + 1]);
            if (i + 1 < lines) beside.push_back(f.area[i + 1][j]);
            for (std::size_t a = 0; a < f.areas.size(); ++a) {
                if (std::find(beside.begin(), beside.end(), static_cast<int>(a)) != beside.end()) {
                    f.boundary[a].push_back(static_cast<std::int64_t>(i) * cols + j);
                }
            }
        }
    }
    return f;
}

// On entry z holds fractions if with_fractions is set; on return it holds an altitude for every
// pixel. The result has one list per area, in scan order, of the pixels still to be computed.
std::vector<std::vector<std::int64_t>> take_band_pixels(Run& run, const ::ContourField& f, std::vector<float>& z,
                                                        bool with_fractions) {
    const RefinedSteps& steps = run.refined;
    std::vector<std::vector<std::int64_t>> listed(f.areas.size());
    for (int i = 0; i < run.nb_lig; ++i) {
        for (int j = 0; j < run.nb_col; ++j) {
            const std::size_t p = static_cast<std::size_t>(i) * run.nb_col + j;
            // The fraction must be read before the next statement overwrites it with the integer
            // altitude.
            const float fraction = with_fractions ? z[p] : 0.0f;
            z[p] = static_cast<float>(run.itab[i][j]);
            const int a = f.area[i][j];
            if (a < 0) continue;
            const ::Area& area = f.areas[a];
            const bool first = i == 0 || j == 0;
            bool wanted = false;
            switch (area.kind) {
                case AreaKind::band:
                    // On the first line or column a band pixel depends on first_line_column alone;
                    // elsewhere either of the other two steps is enough.
                    wanted = first ? steps.first_line_column : steps.fractions || steps.curved_bands;
                    break;
                case AreaKind::mixed:
                    wanted = steps.mixed_zones && (!first || steps.first_line_column);
                    break;
                case AreaKind::summit:
                case AreaKind::edge:
                    wanted = steps.shaped_ends;
                    break;
                case AreaKind::none:
                    break;
            }
            if (!wanted) continue;
            // A NaN fraction means there is none to keep, so the pixel goes to the list.
            if (area.kind == AreaKind::band && !first && with_fractions && !std::isnan(fraction)) {
                const int lower = f.values[area.levels[0]];
                const int upper = f.values[area.levels[1]];
                const int k = run.tab[i][j];
                // Bands count from 1, and k is checked before it indexes mit and mat. The fraction
                // is kept only if the pixel's band has the same two bounds as its area: between
                // 100 and 120, an integer of 107 with fraction 0.25 gives 107.25.
                if (k >= 1 && k <= run.nbplage && run.mit[k] == lower && run.mat[k] == upper) {
                    const float kept = static_cast<float>(static_cast<double>(run.itab[i][j]) + fraction);
                    z[p] = kept;
                    run.itab[i][j] = refined_integer(kept, steps.fractions);
                    run.itab3[i][j] = source_refined_band;
                    continue;
                }
            }
            // Listed pixels keep their integer altitude in z, and their itab and itab3 entries are
            // unchanged.
            listed[a].push_back(static_cast<std::int64_t>(p));
        }
    }
    return listed;
}

}  // namespace literal
