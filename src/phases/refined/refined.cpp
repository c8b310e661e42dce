#include "refined.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <omp.h>

#include "contour_field.h"
#include "refined_steps.h"
#include "run.h"
#include "smoothing.h"
#include "sourcemap.h"

void centred_smoothing(Run& run, const RefinedSurface& in, int n, SurfaceValues& out);

RefinedSteps refined_steps_from_environment() {
    const char* v = std::getenv("TALVERON_REFINED");
    return v != nullptr && std::strcmp(v, "1") == 0 ? RefinedSteps::all() : RefinedSteps{};
}

RefinedWriter::RefinedWriter(Run& run, RefinedSurface& surface)
    : run_(run), surface_(surface), nearest_(run.refined.fractions) {}

void prepare_refined_interpolation(Run& run) {
    run.band_fractions.release();
    run.band_widths.release();
    if (!run.refined.fractions && !run.refined.curved_bands) return;
    const std::size_t n = static_cast<std::size_t>(run.nb_lig) * run.nb_col;
    // Unfilled: the band interpolation writes every cell, NaN where it
    // gives no altitude.
    run.band_fractions.allocate(n);
    if (run.refined.curved_bands) run.band_widths.allocate(n);
}

namespace {

// Which step, if any, takes a pixel of an area of this kind here; band
// pixels the standard interpolation gave are taken on the spot.
bool wanted(const RefinedSteps& steps, AreaKind kind, bool first) {
    switch (kind) {
        case AreaKind::band:
            return first ? steps.first_line_column : steps.fractions || steps.curved_bands;
        case AreaKind::mixed:
            return steps.mixed_zones && (!first || steps.first_line_column);
        case AreaKind::summit:
        case AreaKind::edge:
            return steps.shaped_ends;
        case AreaKind::none:
            break;
    }
    return false;
}

void refine_area(const Run& run, const ContourField& f, int a, const std::vector<std::int64_t>& pixels,
                 RefinedWriter& out) {
    switch (f.areas[a].kind) {
        case AreaKind::band: {
            std::vector<std::int64_t> first;
            std::vector<std::int64_t> inner;
            for (const std::int64_t p : pixels) {
                (first_line_column_pixel(static_cast<int>(p / f.cols), static_cast<int>(p % f.cols)) ? first : inner)
                    .push_back(p);
            }
            if (!inner.empty()) band_by_distance(f, a, inner, source_refined_band, out);
            if (!first.empty()) band_by_distance(f, a, first, source_refined_first_line, out);
            break;
        }
        case AreaKind::mixed:
            mixed_zone(f, a, pixels, run.interval, out);
            break;
        case AreaKind::summit:
        case AreaKind::edge:
            shaped_end(f, a, pixels, run.interval, out);
            break;
        case AreaKind::none:
            break;
    }
}

}  // namespace

void refine_surface(Run& run, RefinedSurface& s) {
    s = RefinedSurface{};
    const RefinedSteps& steps = run.refined;
    if (!steps.any()) return;
    s.lines = run.nb_lig;
    s.cols = run.nb_col;
    const std::size_t cells = static_cast<std::size_t>(s.lines) * s.cols;
    const bool with_fractions =
        (steps.fractions || steps.curved_bands) && run.band_fractions.values.size() == cells;
    // The surface takes over the fractions' grid: the pass below reads each
    // pixel's fraction before it writes the pixel's value there.
    if (with_fractions) {
        s.z.swap(run.band_fractions.values);
    } else {
        s.z.resize(cells);
    }
    const bool threads = worth_threads(run);
    const auto copy_line = [&](int i) {
        float* z = s.z.data() + static_cast<std::size_t>(i) * s.cols;
        for (int j = 0; j < s.cols; ++j) z[j] = static_cast<float>(run.itab[i][j]);
    };
    if (!(steps.mixed_zones || steps.shaped_ends || steps.first_line_column || steps.fractions || steps.curved_bands)) {
#pragma omp parallel for schedule(static) if (threads)
        for (int i = 0; i < s.lines; ++i) copy_line(i);
        return;
    }

    ContourField f;
    build_contour_field(run, f);
    RefinedWriter out(run, s);

    // What the pass below asks of each area, at hand.
    struct AtGlance {
        bool first = false;  // a step wants its pixels of line 0 and column 0
        bool inner = false;  // and its other pixels
        bool band = false;
        int lower = 0;  // a band's two altitudes
        int upper = 0;
    };
    std::vector<AtGlance> glance(f.areas.size());
    for (std::size_t a = 0; a < f.areas.size(); ++a) {
        const Area& area = f.areas[a];
        AtGlance& g = glance[a];
        g.first = wanted(steps, area.kind, true);
        g.inner = wanted(steps, area.kind, false);
        g.band = area.kind == AreaKind::band;
        if (g.band) {
            g.lower = f.values[static_cast<std::size_t>(area.levels[0])];
            g.upper = f.values[static_cast<std::size_t>(area.levels[1])];
        }
    }
    // Band pixels of the standard interpolation at once; every other pixel
    // a step wants, listed by area in scan order.
    const int blocks = threads ? std::max(1, omp_get_max_threads()) : 1;
    std::vector<std::vector<std::int64_t>> listed(static_cast<std::size_t>(blocks));
    // How many pixels each block lists of each area.
    std::vector<std::vector<std::size_t>> counts(static_cast<std::size_t>(blocks),
                                                 std::vector<std::size_t>(f.areas.size(), 0));
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        const int i0 = static_cast<int>(static_cast<std::int64_t>(s.lines) * b / blocks);
        const int i1 = static_cast<int>(static_cast<std::int64_t>(s.lines) * (b + 1) / blocks);
        for (int i = i0; i < i1; ++i) {
            float* const line = s.z.data() + static_cast<std::size_t>(i) * s.cols;
            const int* const standard = run.itab[i];
            for (int j = 0; j < s.cols; ++j) {
                const float fraction = with_fractions ? line[j] : 0.0f;
                line[j] = static_cast<float>(standard[j]);  // the standard surface, where no step writes
                const int a = f.area[i][j];
                if (a < 0) continue;
                const AtGlance& g = glance[static_cast<std::size_t>(a)];
                const bool first = first_line_column_pixel(i, j);
                if (!(first ? g.first : g.inner)) continue;
                double z = 0;
                if (g.band && !first && with_fractions &&
                    band_pixel_with_fraction(run, g.lower, g.upper, i, j, fraction, z)) {
                    out.put(i, j, z, source_refined_band);
                    continue;
                }
                listed[static_cast<std::size_t>(b)].push_back(static_cast<std::int64_t>(i) * s.cols + j);
                ++counts[static_cast<std::size_t>(b)][static_cast<std::size_t>(a)];
            }
        }
    }
    std::vector<std::size_t> start(f.areas.size() + 1, 0);
    for (const auto& c : counts) {
        for (std::size_t a = 0; a < f.areas.size(); ++a) start[a + 1] += c[a];
    }
    for (std::size_t a = 0; a < f.areas.size(); ++a) start[a + 1] += start[a];
    // Each block's pixels of an area go after the earlier blocks' ones: the
    // areas' lists stay in scan order, whatever the blocks.
    for (std::size_t a = 0, at = 0; a < f.areas.size(); ++a, at = 0) {
        for (auto& c : counts) {
            const std::size_t n = c[a];
            c[a] = start[a] + at;
            at += n;
        }
    }
    std::unique_ptr<std::int64_t[]> by_area(new std::int64_t[start.back()]);
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        std::vector<std::size_t>& at = counts[static_cast<std::size_t>(b)];
        for (const std::int64_t p : listed[static_cast<std::size_t>(b)]) {
            by_area[at[static_cast<std::size_t>(f.area[p / s.cols][p % s.cols])]++] = p;
        }
    }
    listed.clear();

    std::vector<char> wanted_areas(f.areas.size(), 0);
    for (std::size_t a = 0; a < f.areas.size(); ++a) wanted_areas[a] = start[a + 1] > start[a];
    collect_boundaries(run, f, wanted_areas);

    // Large areas one by one, each on all threads; the others side by side.
    // An area with few pixels in a large box is searched pixel by pixel
    // (boundary_distances), on one thread: it goes with the others.
    std::vector<int> large;
    std::vector<int> small;
    for (std::size_t a = 0; a < f.areas.size(); ++a) {
        const std::size_t listed_here = start[a + 1] - start[a];
        if (listed_here == 0) continue;
        const std::int64_t cells = f.areas[a].box.cells();
        const bool alone =
            cells >= (std::int64_t{1} << 18) && static_cast<double>(listed_here) * 64 >= static_cast<double>(cells);
        (alone ? large : small).push_back(static_cast<int>(a));
    }
    const auto pixels_of = [&](int a) {
        return std::vector<std::int64_t>(by_area.get() + start[a], by_area.get() + start[a + 1]);
    };
    for (const int a : large) refine_area(run, f, a, pixels_of(a), out);
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (std::size_t n = 0; n < small.size(); ++n) refine_area(run, f, small[n], pixels_of(small[n]), out);

    if (steps.curved_bands && !run.band_widths.empty()) curve_bands(run, s);
    // The fractions and widths are in the surface now; the widths' grid is
    // kept for the centred smoothing's output (refined_smoothing_phase).
    run.band_fractions.release();
}

namespace {

// Whether the surface holds an empty cell (a grid without any altitude).
bool surface_has_empty(const Run& run, const RefinedSurface& s) {
    const float none = static_cast<float>(empty_value);
    const std::int64_t n = static_cast<std::int64_t>(s.z.size());
    const float* const z = s.z.data();
    // Every cell looked at, without a branch, so that the loop vectorises.
    unsigned found = 0;
#pragma omp parallel for schedule(static) reduction(| : found) if (worth_threads(run))
    for (std::int64_t p = 0; p < n; ++p) found |= static_cast<unsigned>(z[p] == none);
    return found != 0;
}

}  // namespace

bool refined_smoothing_overwrites(const Run& run, const RefinedSurface& s, int maille) {
    return !s.z.empty() && run.refined.centred_smoothing && maille > 1 &&
           smoothing_size_problem(maille, run.nb_lig, run.nb_col) == nullptr && !surface_has_empty(run, s);
}

void refined_smoothing_phase(Run& run, RefinedSurface& s, int maille) {
    // The widths' grid refine_surface kept, let go on the way out.
    PixelFloats spare;
    spare.values.swap(run.band_widths.values);
    if (s.z.empty()) {
        smoothing_phase(run, maille);
        return;
    }
    if (maille <= 1 || smoothing_size_problem(maille, run.nb_lig, run.nb_col) != nullptr) return;
    if (!run.refined.centred_smoothing) {
        smoothing_phase(run, maille);
        for (int i = 0; i < s.lines; ++i) {
            for (int j = 0; j < s.cols; ++j) s.z[static_cast<std::size_t>(i) * s.cols + j] = static_cast<float>(run.itab1[i][j]);
        }
        return;
    }
    say(run, "\n\n Suavizacion de tamano %d \n", maille);
    say(run, "\n");
    for (int i = 0; i < run.nb_lig; ++i) {
        if ((i + 1) % 100 == 0) say(run, "\n linea %d ", i + 1);
    }
    if (surface_has_empty(run, s)) return;  // a grid without any altitude stays empty
    // Into the widths' grid when there is one, instead of fresh memory; the
    // surface before the smoothing is let go.
    SurfaceValues out;
    if (spare.values.size() == s.z.size()) out.swap(spare.values);
    centred_smoothing(run, s, maille, out);  // also writes itab1
    s.z.swap(out);
}
