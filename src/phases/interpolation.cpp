#include "interpolation.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "band_values.h"
#include "line_masks.h"
#include "nearest.h"
#include "parallel.h"
#include "run.h"

// The band pass, as the console shows it, goes band by band: for band k it
// lists the pixels of its lower contour (value mit[k]) and of its upper
// contour (mat[k]), gives every zone pixel of band k (tab == k) the altitude
//
//     mit[k] + interval / (distinf + distsup) * distinf
//
// from its Euclidean distances to the nearest pixel of each list (99999.0
// for an empty list), merges the band into itab2 and stamps the lower
// contour into itab2 and tab.  After the last band, pixels of zone 0 keep
// their input value, and itab2 becomes itab.
//
// Here all bands are done in one pass over the grid.  The contour values of
// the table are mit[1] + (c - 1) * interval for c = 1 .. nbplage + 1 (the
// band table is that progression: mat[k] = mit[k + 1]).  Every pixel is
// filed under the index c of its value, and the pixels of each contour
// value are indexed twice: column by column, and in a static 2-d tree.  A
// run of zone pixels of band k along a line gets its distances to contour k
// (lower) and k + 1 (upper) from the lower envelope of one parabola per
// column near the run (see run_distances), or pixel by pixel from the tree.
//
// correctness: both methods give the exact minimum of the 64-bit squared
// distances over all pixels of the value, searched over the whole image;
// the square root, correctly rounded and monotone, of the minimum is the
// minimum of the square roots that the list scan keeps, so distinf and
// distsup are the same doubles, and the altitude is formed in long double in
// the same order.  Each pixel's value matches at most one mit[k], so the
// band stamps commute and can be applied in the same pass: a pixel whose
// input value is mit[s] ends with tab = s and its input value in itab2 (had
// it been a zone pixel, the stamp of band s would have overwritten it, or,
// for s < its band, removed it from its zone before its band came).  The
// progress messages depend on nothing but nb_lig and the table.  Shown by
// the InterpolationDifferential tests against the literal procedure (with
// zone maps from the labelling and arbitrary ones, on rasters narrow and
// wider than 65536 columns) and by the worked altitudes in
// tests/test_interpolation.cpp.

namespace {

// Grows a thread's distance buffer to hold a run of n pixels.
inline void fit(std::vector<std::int64_t>& v, std::size_t n) {
    if (v.size() < n) v.resize(std::max(n, 2 * v.size()));
}

using contour_index::ContourPixel;
using contour_index::ContourSet;
using contour_index::Contour;
using contour_index::RunScratch;

using band_values::band_altitude;
using band_values::ContourValues;
using band_values::for_each_indexed;
using band_values::list_distance;
using band_values::truncate_altitude;

// Files the pixels of every wanted contour, in scan order, and builds their
// trees and column indexes.  g.contour_numbers holds every pixel's contour
// index.
template <typename Coord>
void collect_contours(const Run& run, const InterpolationGrids& g, const std::vector<unsigned char>& wanted,
                      ContourSet<Coord>& set) {
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    set.nb_col = nb_col;
    set.contours.resize(wanted.size());
    if (std::find(wanted.begin(), wanted.end(), 1) == wanted.end()) return;
    // Strips of lines are counted, then filed, on several threads: each
    // strip files its pixels after those of the strips above it, so every
    // contour keeps its pixels in scan order whatever the strips.
    const std::size_t values = set.contours.size();
    const bool threads = worth_threads(run);
    const int strips = threads ? std::clamp(2 * omp_get_max_threads(), 1, nb_lig) : 1;
    const Strips of_lines(0, nb_lig, strips);
    auto strip_begin = [&](int s) { return of_lines.begin(s); };
    std::vector<std::size_t> counts(static_cast<std::size_t>(strips) * values, 0);
    std::vector<int> col_lo(static_cast<std::size_t>(strips) * values, std::numeric_limits<int>::max());
    std::vector<int> col_hi(static_cast<std::size_t>(strips) * values, -1);
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips; ++s) {
        std::size_t* count = counts.data() + static_cast<std::size_t>(s) * values;
        int* lo = col_lo.data() + static_cast<std::size_t>(s) * values;
        int* hi = col_hi.data() + static_cast<std::size_t>(s) * values;
        for (int i = strip_begin(s); i < strip_begin(s + 1); ++i) {
            const int* index = g.contour_numbers[i];
            for_each_indexed(index, nb_col, [&](int j) {
                const int c = index[j];
                if (!wanted[c]) return;
                ++count[c];
                lo[c] = std::min(lo[c], j);
                hi[c] = std::max(hi[c], j);
            });
        }
    }
    for (std::size_t c = 0; c < values; ++c) {
        Contour& t = set.contours[c];
        for (int s = 0; s < strips; ++s) {
            const std::size_t x = static_cast<std::size_t>(s) * values + c;
            t.count += counts[x];
            t.col_lo = std::min(t.col_lo, col_lo[x]);
            t.col_hi = std::max(t.col_hi, col_hi[x]);
        }
    }
    set.lay_out();
    // Where each strip files its pixels of each contour: the counts become
    // the next free entries.
    for (std::size_t c = 0; c < values; ++c) {
        std::size_t next = set.contours[c].first;
        for (int s = 0; s < strips; ++s) {
            std::size_t& x = counts[static_cast<std::size_t>(s) * values + c];
            const std::size_t here = x;
            x = next;
            next += here;
        }
    }
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips; ++s) {
        std::size_t* next = counts.data() + static_cast<std::size_t>(s) * values;
        for (int i = strip_begin(s); i < strip_begin(s + 1); ++i) {
            const int* index = g.contour_numbers[i];
            for_each_indexed(index, nb_col, [&](int j) {
                if (wanted[index[j]]) set.pixels[next[index[j]]++] = {static_cast<Coord>(i), static_cast<Coord>(j)};
            });
        }
    }
    // A tree's build takes room of its own: no exception leaves the loop.
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (worth_threads(run))
    for (std::size_t c = 0; c < set.contours.size(); ++c) errors.guard([&] { set.build(c); });
    errors.rethrow();
}

// One pass: band stamps, zone altitudes, input values elsewhere; then the
// merged line becomes the line of the altitudes.  A run of zone pixels of one band
// gets its distances to both contours at once.
template <typename Coord>
void merge_bands(Run& run, const InterpolationGrids& g, const std::vector<unsigned char>& wanted) {
    ContourSet<Coord> set;
    collect_contours(run, g, wanted, set);
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    const int nbplage = run.nbplage;
    const long double interval = static_cast<long double>(run.interval);
    RegionErrors errors;
    float* const fractions = run.band_fractions.empty() ? nullptr : run.band_fractions.data();
    float* const widths = run.band_widths.empty() ? nullptr : run.band_widths.data();
#pragma omp parallel if (worth_threads(run))
    {
        RunScratch scratch;
        std::vector<std::int64_t> lower_d2, upper_d2;
#pragma omp for schedule(dynamic, 16)
        for (int i = 0; i < nb_lig; ++i) errors.guard([&] {
            const int* index = g.contour_numbers[i];
            zone_t* zone = g.zones[i];
            int* merged = g.merged[i];
            int* row = g.altitudes[i];
            const int* const near[3] = {i > 0 ? g.contour_numbers[i - 1] : nullptr, index,
                                        i + 1 < nb_lig ? g.contour_numbers[i + 1] : nullptr};
            auto stamped = [&](int j) { return nbplage > 0 && index[j] != 0 && index[j] <= nbplage; };
            int last_band = 0;
            const ContourPixel<Coord>* near_lower = nullptr;
            const ContourPixel<Coord>* near_upper = nullptr;
            // Fractions and widths: NaN where no run of a band gives them.
            float* const fraction_line = fractions != nullptr ? fractions + static_cast<std::size_t>(i) * nb_col : nullptr;
            float* const width_line = widths != nullptr ? widths + static_cast<std::size_t>(i) * nb_col : nullptr;
            const auto none_here = [&](int x) {
                if (fraction_line == nullptr) return;
                fraction_line[x] = std::numeric_limits<float>::quiet_NaN();
                if (width_line != nullptr) width_line[x] = std::numeric_limits<float>::quiet_NaN();
            };
            int j = 0;
            while (j < nb_col) {
                const int k = zone[j];
                if (stamped(j)) {
                    zone[j] = static_cast<zone_t>(index[j]);
                    merged[j] = row[j];
                    none_here(j);
                    ++j;
                    continue;
                }
                if (k == 0 || k > nbplage) {
                    if (k == 0) merged[j] = row[j];
                    none_here(j);
                    ++j;
                    continue;
                }
                int e = j;
                while (e + 1 < nb_col && zone[e + 1] == k && !stamped(e + 1)) ++e;
                // The nearest pixels of the last run of this line start the
                // searches when they belong to the same contours.
                if (k != last_band) {
                    const ContourPixel<Coord>* old_lower = near_lower;
                    const ContourPixel<Coord>* old_upper = near_upper;
                    near_lower = k == last_band + 1 ? old_upper : nullptr;
                    near_upper = k == last_band - 1 ? old_lower : nullptr;
                    last_band = k;
                }
                const bool has_lower = set.contours[k].count > 0;
                const bool has_upper = set.contours[k + 1].count > 0;
                const auto len = static_cast<std::size_t>(e - j) + 1;
                fit(lower_d2, len);
                fit(upper_d2, len);
                if (has_lower) set.run_distances(k, i, j, e, near, near_lower, lower_d2.data(), scratch);
                if (has_upper) set.run_distances(k + 1, i, j, e, near, near_upper, upper_d2.data(), scratch);
                const long double base = static_cast<long double>(run.mit[k]);
                for (int x = j; x <= e; ++x) {
                    const double distinf = list_distance(has_lower, lower_d2[x - j]);
                    const double distsup = list_distance(has_upper, upper_d2[x - j]);
                    const double distot = distinf + distsup;
                    const long double altitude = band_altitude(interval, base, distinf, distsup);
                    merged[x] = truncate_altitude(altitude);
                    if (fraction_line != nullptr) {
                        fraction_line[x] = static_cast<float>(altitude - static_cast<long double>(merged[x]));
                        if (width_line != nullptr) width_line[x] = static_cast<float>(distot);
                    }
                }
                j = e + 1;
            }
            std::copy(merged, merged + nb_col, row);
        });
    }
    errors.rethrow();
}

void print_band_messages(Run& run) {
    std::string lines;
    for (int i2 = 50; i2 < run.nb_lig; i2 += 50) {
        lines += "\n line ";
        lines += std::to_string(i2);
        lines += ' ';
    }
    for (int k = 1; k <= run.nbplage; ++k) {
        say(run, "\n\n tratamiento en la zona codificada con el valor %d ", k);
        say(run, "\n y comprendida entre las curvas %d y %d ", run.mit[k], run.mat[k]);
        say(run, "\n");
        run.out->write(lines.data(), static_cast<std::streamsize>(lines.size()));
    }
}

}  // namespace

void interpolate_bands(Run& run, const InterpolationGrids& grids) {
    const int nbplage = run.nbplage;
    const ContourValues values{run.mit[1], run.interval, static_cast<std::int64_t>(nbplage) + 1};
    const int empty_index = nbplage > 0 ? values.index(empty_value) : 0;

    // Every pixel's contour index into contour_numbers, which is free during
    // this phase, and which contours the zone pixels will ask: band k asks k
    // and k + 1.  A zone pixel that a band stamp will overwrite asks nothing.
    std::vector<unsigned char> wanted(static_cast<std::size_t>(nbplage) + 2, 0);
    if (nbplage > 0) {
        RegionErrors errors;
#pragma omp parallel if (worth_threads(run))
        {
            std::vector<unsigned char> seen;
            errors.guard([&] { seen.assign(wanted.size(), 0); });
#pragma omp for schedule(static)
            for (int i = 0; i < run.nb_lig; ++i) {
                if (errors.failed()) continue;
                const int* row = grids.altitudes[i];
                const zone_t* zone = grids.zones[i];
                int* index = grids.contour_numbers[i];
                for (int j = 0; j < run.nb_col; ++j) {
                    const int c = row[j] == empty_value ? empty_index : values.index(row[j]);
                    index[j] = c;
                    const int k = zone[j];
                    if (k != 0 && k <= nbplage && (c == 0 || c > nbplage)) seen[k] = seen[k + 1] = 1;
                }
            }
#pragma omp critical
            for (std::size_t c = 0; c < seen.size(); ++c) wanted[c] |= seen[c];
        }
        errors.rethrow();
    }

    if (run.nb_lig <= 65536 && run.nb_col <= 65536) {
        merge_bands<std::uint16_t>(run, grids, wanted);
    } else {
        merge_bands<std::int32_t>(run, grids, wanted);
    }
    print_band_messages(run);
}
