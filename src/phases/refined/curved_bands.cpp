// The curved-bands step.  The distance ratio makes every band a straight
// ramp from its lower contour to its upper one, with a kink at each contour
// where the slope jumps to the next band's.  Here the altitude across the
// band follows the cubic (Hermite) curve that leaves the lower contour and
// reaches the upper one with the slopes the bands on either side suggest
// there: at each contour the mean of the two bands' slopes, weighted by the
// other band's width (which makes a parabola exact on a regular profile):
//
//     m = (w_other * s + w * s_other) / (w_other + w),   s = interval / w,
//
// t = the pixel's share of the distance ratio, w its band's width
// (distinf + distsup), h(t) = (t^3 - 2t^2 + t) m0 w / I + (3t^2 - 2t^3)
// + (t^3 - t^2) m1 w / I, kept within 0 .. 1, so the band stays between
// its two contours.  The neighbouring band's width is read where the line
// of steepest slope through the pixel (the gradient of the ramps) crosses
// into it, just beyond the contour; where no such pixel is found, that end
// keeps the band's own slope.  Only the band pixels the standard
// interpolation gave (with their fractions) are curved; all read the ramps
// as they stood, so the order of the pixels does not matter: a curved
// value goes into the surface only once every pixel next to it has read
// its ramp (within a tile, a line after the next line's rays; on a tile's
// edges, after all tiles, kept meanwhile in itab1 as the floats' bits,
// idle since the contour field let it go).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "refined.h"
#include "refined_steps.h"
#include "run.h"

void curve_bands(Run& run, RefinedSurface& s) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
    // The curved values of the tiles' edges, as the bits of floats, NaN for
    // none.
    int** const curved = run.itab1;
    float* const s_out = s.z.data();
    const bool nearest = run.refined.fractions;  // as RefinedWriter rounds
    // The band of each pixel the standard interpolation gave (code 6), 0
    // elsewhere: one grid for the probes below, instead of the source map
    // and the zone map.  It takes itab2, idle since the contour field let
    // it go.
    int** const bands = run.itab2;
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < lines; ++i) {
        int* const b = bands[i];
        for (int j = 0; j < cols; ++j) b[j] = run.itab3[i][j] == source_refined_band ? run.tab[i][j] : 0;
    }
    const float* const widths = run.band_widths.data();
    const int top_band = run.nbplage;
    const double lines_d = lines;
    const double cols_d = cols;
    // The width of band `k` along the ray from (i, j) in direction (di, dj),
    // just beyond the distance `reach`, or 0 when the ray does not meet it.
    const auto width_beyond = [&](double i, double j, double di, double dj, double reach, int k) -> double {
        if (k < 1 || k > top_band) return 0;
        for (const double extra : {1.0, 2.0, 3.0}) {
            const double fy = i + (reach + extra) * di + 0.5;
            const double fx = j + (reach + extra) * dj + 0.5;
            if (!(fy >= 0 && fx >= 0 && fy < lines_d && fx < cols_d)) return 0;
            const long y = static_cast<long>(fy);  // the nearest pixel: fy >= 0, so this is the floor
            const long x = static_cast<long>(fx);
            if (bands[y][x] == k) return widths[static_cast<std::size_t>(y) * cols + static_cast<std::size_t>(x)];
        }
        return 0;
    };
    // The pixels go tile by tile (128 lines of 256 columns, so that the
    // probes of neighbouring pixels read the same few lines of the grids;
    // the probes reach up to a band's width beyond a tile, and a larger
    // tile reads fewer such lines again), tiles handed out as threads come
    // free: band pixels are unevenly spread.
    // Each line of a tile in three passes (the pixels' rays, their probes,
    // their curves), each short enough for the probes of many pixels to be
    // under way at once.
    struct Ray {
        int j;
        int k;
        double w;
        double interval;
        double t;
        double di;
        double dj;
        double below;  // the widths the probes find, 0 for none
        double above;
    };
    constexpr int tile_lines = 128;
    constexpr int tile = 256;  // columns
    const int tiles_across = (cols + tile - 1) / tile;
    const int tiles = (lines + tile_lines - 1) / tile_lines * tiles_across;
#pragma omp parallel if (worth_threads(run))
    {
        std::vector<Ray> rays(static_cast<std::size_t>(tile));
        // The curved values of a line of the tile (NaN for none), kept
        // until the next line's rays have read the line's ramps.
        std::vector<float> held(static_cast<std::size_t>(tile));
#pragma omp for schedule(dynamic, 1)
        for (int n_tile = 0; n_tile < tiles; ++n_tile) {
            const int i0 = n_tile / tiles_across * tile_lines;
            const int j0 = n_tile % tiles_across * tile;
            const int i1 = std::min(lines, i0 + tile_lines);
            const int j1 = std::min(cols, j0 + tile);
            for (int i = i0; i < i1; ++i) {
                const int* const band_line = bands[i];
                std::size_t n = 0;
                for (int j = j0; j < j1; ++j) {
                    const std::size_t p = static_cast<std::size_t>(i) * cols + j;
                    const int k = band_line[j];
                    if (k < 1 || k > top_band) continue;
                    const double w = widths[p];
                    const double interval = static_cast<double>(run.mat[k]) - run.mit[k];
                    if (!(w > 0) || interval == 0) continue;
                    const double t = std::clamp((s.z[p] - run.mit[k]) / interval, 0.0, 1.0);
                    // Towards the upper contour: the ramps' gradient, times
                    // the sign of the interval.
                    const double gx = (j + 1 < cols ? s.z[p + 1] : s.z[p]) - (j > 0 ? s.z[p - 1] : s.z[p]);
                    const double gy = (i + 1 < lines ? s.z[p + cols] : s.z[p]) - (i > 0 ? s.z[p - cols] : s.z[p]);
                    const double g = std::sqrt(gx * gx + gy * gy);
                    if (!(g > 0)) continue;
                    const double towards = (interval > 0 ? 1.0 : -1.0) / g;
                    rays[n++] = Ray{j, k, w, interval, t, gy * towards, gx * towards, 0, 0};
                }
                // The line before, but for its ends, into the surface: only
                // this tile reads it, and all its rays have.
                if (i - 1 > i0) {
                    float* const z_before = s_out + static_cast<std::size_t>(i - 1) * cols;
                    for (int j = j0 + 1; j + 1 < j1; ++j) {
                        const float value = held[static_cast<std::size_t>(j - j0)];
                        if (!std::isnan(value)) z_before[j] = value;
                    }
                }
                for (std::size_t r = 0; r < n; ++r) {
                    Ray& y = rays[r];
                    y.below = width_beyond(i, y.j, -y.di, -y.dj, y.t * y.w, y.k - 1);
                    y.above = width_beyond(i, y.j, y.di, y.dj, (1 - y.t) * y.w, y.k + 1);
                }
                std::fill(held.begin(), held.end(), std::numeric_limits<float>::quiet_NaN());
                int* const altitudes = run.itab[i];
                unsigned short* const codes = run.itab3[i];
                for (std::size_t r = 0; r < n; ++r) {
                    const Ray& y = rays[r];
                    const double w = y.w;
                    const double t = y.t;
                    // The end slope m over the band's own slope I / w, as
                    // the cubic takes it: (o I/w + w I/o) / (o + w) * w / I =
                    // (o^2 + w^2) / (o (o + w)), o the other band's width; 1
                    // (the band's own slope) where there is none.
                    const auto end_factor = [&](double other) {
                        return other > 0 ? (other * other + w * w) / (other * (other + w)) : 1.0;
                    };
                    const double h0 = end_factor(y.below);
                    const double h1 = end_factor(y.above);
                    const double t2 = t * t;
                    const double t3 = t2 * t;
                    const double h =
                        std::clamp((t3 - 2 * t2 + t) * h0 + (3 * t2 - 2 * t3) + (t3 - t2) * h1, 0.0, 1.0);
                    // out.put(i, j, value, source_refined_curved), inline, but
                    // for the surface: nobody reads the altitudes and the
                    // codes here.
                    const float value = static_cast<float>(run.mit[y.k] + y.interval * h);
                    held[static_cast<std::size_t>(y.j - j0)] = value;
                    altitudes[y.j] = refined_integer(value, nearest);
                    codes[y.j] = source_refined_curved;
                }
                // The tile's edges wait for the neighbouring tiles' rays.
                int* const curved_line = curved[i];
                const bool edge_line = i == i0 || i + 1 == i1;
                for (int j = j0; j < j1; ++j) {
                    if (edge_line || j == j0 || j + 1 == j1) {
                        curved_line[j] = std::bit_cast<int>(held[static_cast<std::size_t>(j - j0)]);
                    }
                }
            }
        }
    }
    // The tiles' edges into the surface.
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int n_tile = 0; n_tile < tiles; ++n_tile) {
        const int i0 = n_tile / tiles_across * tile_lines;
        const int j0 = n_tile % tiles_across * tile;
        const int i1 = std::min(lines, i0 + tile_lines);
        const int j1 = std::min(cols, j0 + tile);
        const auto put = [&](int i, int j) {
            const float value = std::bit_cast<float>(curved[i][j]);
            if (!std::isnan(value)) s_out[static_cast<std::size_t>(i) * cols + j] = value;
        };
        for (int j = j0; j < j1; ++j) {
            put(i0, j);
            if (i1 - 1 > i0) put(i1 - 1, j);
        }
        for (int i = i0 + 1; i + 1 < i1; ++i) {
            put(i, j0);
            if (j1 - 1 > j0) put(i, j1 - 1);
        }
    }
}
