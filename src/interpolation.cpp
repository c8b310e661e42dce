#include "interpolation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
// band table is that progression: mat[k] = mit[k + 1]); every contour pixel
// is filed under its index c, and the pixels of each contour value are put
// in a static 2-d tree.  A zone pixel of band k asks tree k for its nearest
// lower-contour pixel and tree k + 1 for its nearest upper-contour pixel.
//
// correctness: the trees compare exact 64-bit squared distances and return
// the minimum over all pixels of the value, searched over the whole image;
// the square root, correctly rounded and monotone, of the minimum is the
// minimum of the square roots that the list scan keeps, so distinf and
// distsup are the same doubles, and the altitude is formed in long double in
// the same order.  Each pixel's value in tab matches at most one mit[k], so
// the band stamps commute and can be applied in the same pass: a pixel whose
// input value is mit[s] ends with tab = s and its input value in itab2 (had
// it been a zone pixel, the stamp of band s would have overwritten it, or,
// for s < its band, removed it from its zone before its band came).  The
// progress messages depend on nothing but nb_lig and the table.  Shown by
// the InterpolationDifferential tests against the literal procedure and by
// the worked altitudes in tests/test_interpolation.cpp.

namespace {

struct ContourPixel {
    int line;
    int col;
};

// Trees stop splitting at this many pixels; a leaf is scanned in full.
constexpr std::ptrdiff_t leaf_size = 8;

// Builds in place an implicit balanced 2-d tree over p[0 .. n): the median
// by line (axis 0) or by column (axis 1) sits at n / 2, no greater than the
// pixels after it and no smaller than those before it, and both halves are
// trees of the other axis.
void build_tree(ContourPixel* p, std::ptrdiff_t n, int axis) {
    while (n > leaf_size) {
        const std::ptrdiff_t mid = n / 2;
        if (axis == 0) {
            std::nth_element(p, p + mid, p + n,
                             [](const ContourPixel& a, const ContourPixel& b) { return a.line < b.line; });
        } else {
            std::nth_element(p, p + mid, p + n,
                             [](const ContourPixel& a, const ContourPixel& b) { return a.col < b.col; });
        }
        build_tree(p, mid, axis ^ 1);
        p += mid + 1;
        n -= mid + 1;
        axis ^= 1;
    }
}

struct Nearest {
    std::int64_t d2;           // smallest squared distance found so far
    const ContourPixel* at;  // the pixel at that distance, or null
};

inline std::int64_t squared_distance(const ContourPixel& p, int line, int col) {
    const std::int64_t di = static_cast<std::int64_t>(line) - p.line;
    const std::int64_t dj = static_cast<std::int64_t>(col) - p.col;
    return di * di + dj * dj;
}

// Lowers best to the smallest squared distance from (line, col) to the
// pixels of the tree p[0 .. n) when that is below best.d2.  A subtree is
// skipped when the splitting line alone is at least best.d2 away.
void search_tree(const ContourPixel* p, std::ptrdiff_t n, int axis, int line, int col, Nearest& best) {
    while (n > leaf_size) {
        const std::ptrdiff_t mid = n / 2;
        const ContourPixel& m = p[mid];
        const std::int64_t d2 = squared_distance(m, line, col);
        if (d2 < best.d2) best = {d2, &m};
        const std::int64_t split = axis == 0 ? static_cast<std::int64_t>(line) - m.line
                                             : static_cast<std::int64_t>(col) - m.col;
        if (split < 0) {
            search_tree(p, mid, axis ^ 1, line, col, best);
            if (split * split >= best.d2) return;
            p += mid + 1;
            n -= mid + 1;
        } else {
            search_tree(p + mid + 1, n - mid - 1, axis ^ 1, line, col, best);
            if (split * split >= best.d2) return;
            n = mid;
        }
        axis ^= 1;
    }
    for (std::ptrdiff_t x = 0; x < n; ++x) {
        const std::int64_t d2 = squared_distance(p[x], line, col);
        if (d2 < best.d2) best = {d2, p + x};
    }
}

// The pixels of one contour value: tree[begin .. end) of the shared array.
struct ContourTree {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Distance from (line, col) to the nearest pixel of one contour value, as
// the list scan leaves it: 99999.0 to start with, lowered to any strictly
// smaller distance.  hint, a pixel of the same value (or null), gives the
// search its first bound; `at` comes back as the nearest pixel.
double contour_distance(const std::vector<ContourPixel>& pixels, const ContourTree& tree, int line, int col,
                        const ContourPixel*& at) {
    double distance = 99999.0;
    if (tree.begin == tree.end) {
        at = nullptr;
        return distance;
    }
    Nearest best{std::numeric_limits<std::int64_t>::max(), nullptr};
    if (at != nullptr) best = {squared_distance(*at, line, col), at};
    search_tree(pixels.data() + tree.begin, static_cast<std::ptrdiff_t>(tree.end - tree.begin), 0, line, col, best);
    at = best.at;
    const double d = std::sqrt(static_cast<double>(best.d2));
    if (distance > d) distance = d;
    return distance;
}

// The contour values of the table, mit[1] + (c - 1) * interval for
// c = 1 .. nbplage + 1.
struct ContourValues {
    std::int64_t base;
    std::int64_t step;
    std::int64_t count;

    // Index c of value x, or 0 when x is not a contour value of the table.
    int index(int x) const {
        const std::int64_t offset = static_cast<std::int64_t>(x) - base;
        const std::int64_t last = (count - 1) * step;
        if (step > 0 ? (offset < 0 || offset > last) : (offset > 0 || offset < last)) return 0;
        if (offset % step != 0) return 0;
        return static_cast<int>(offset / step + 1);
    }
};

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

void interpolate_bands(Run& run) {
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    const int nbplage = run.nbplage;
    const ContourValues values{run.mit[1], run.interval, static_cast<std::int64_t>(nbplage) + 1};
    const int empty_index = nbplage > 0 ? values.index(empty_value) : 0;
    // Threads only pay on grids of some size.
    const bool parallel = static_cast<std::int64_t>(nb_lig) * nb_col >= (std::int64_t{1} << 14);

    // Every pixel's contour index into itab1, which is free during this
    // phase, and which trees the zone pixels will ask: band k asks k and
    // k + 1.  A zone pixel that a band stamp will overwrite asks nothing.
    std::vector<unsigned char> wanted(static_cast<std::size_t>(nbplage) + 2, 0);
    if (nbplage > 0) {
#pragma omp parallel if (parallel)
        {
            std::vector<unsigned char> seen(wanted.size(), 0);
#pragma omp for schedule(static)
            for (int i = 0; i < nb_lig; ++i) {
                const int* row = run.itab[i];
                const zone_t* zone = run.tab[i];
                int* index = run.itab1[i];
                for (int j = 0; j < nb_col; ++j) {
                    const int c = row[j] == empty_value ? empty_index : values.index(row[j]);
                    index[j] = c;
                    const int k = zone[j];
                    if (k != 0 && k <= nbplage && (c == 0 || c > nbplage)) seen[k] = seen[k + 1] = 1;
                }
            }
#pragma omp critical
            for (std::size_t c = 0; c < wanted.size(); ++c) wanted[c] |= seen[c];
        }
    }

    // The pixels of each wanted contour value, in scan order, then their
    // trees.
    std::vector<ContourTree> trees(wanted.size());
    std::vector<ContourPixel> pixels;
    if (std::find(wanted.begin(), wanted.end(), 1) != wanted.end()) {
        std::vector<std::size_t> count(wanted.size() + 1, 0);
        for (int i = 0; i < nb_lig; ++i) {
            const int* index = run.itab1[i];
            for (int j = 0; j < nb_col; ++j) {
                if (wanted[index[j]]) ++count[index[j]];
            }
        }
        std::size_t total = 0;
        for (std::size_t c = 0; c < trees.size(); ++c) {
            trees[c].begin = trees[c].end = total;
            total += count[c];
        }
        pixels.resize(total);
        for (int i = 0; i < nb_lig; ++i) {
            const int* index = run.itab1[i];
            for (int j = 0; j < nb_col; ++j) {
                if (wanted[index[j]]) pixels[trees[index[j]].end++] = {i, j};
            }
        }
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
        for (std::size_t c = 0; c < trees.size(); ++c) {
            build_tree(pixels.data() + trees[c].begin, static_cast<std::ptrdiff_t>(trees[c].end - trees[c].begin), 0);
        }
    }

    // One pass: band stamps, zone altitudes, input values elsewhere; then
    // the merged line becomes the line of itab.
    const long double interval = static_cast<long double>(run.interval);
#pragma omp parallel for schedule(dynamic, 16) if (parallel)
    for (int i = 0; i < nb_lig; ++i) {
        const int* index = run.itab1[i];
        zone_t* zone = run.tab[i];
        int* merged = run.itab2[i];
        int* row = run.itab[i];
        int last_band = 0;
        const ContourPixel* near_lower = nullptr;
        const ContourPixel* near_upper = nullptr;
        for (int j = 0; j < nb_col; ++j) {
            const int c = nbplage > 0 ? index[j] : 0;
            const int k = zone[j];
            if (c != 0 && c <= nbplage) {
                zone[j] = static_cast<zone_t>(c);
                merged[j] = row[j];
            } else if (k == 0) {
                merged[j] = row[j];
            } else if (k <= nbplage) {
                // Start from the nearest pixels of the last zone pixel of
                // this line when they belong to the same contours.
                if (k != last_band) {
                    const ContourPixel* old_lower = near_lower;
                    const ContourPixel* old_upper = near_upper;
                    near_lower = k == last_band + 1 ? old_upper : nullptr;
                    near_upper = k == last_band - 1 ? old_lower : nullptr;
                    last_band = k;
                }
                const double distinf = contour_distance(pixels, trees[k], i, j, near_lower);
                const double distsup = contour_distance(pixels, trees[k + 1], i, j, near_upper);
                const double distot = distinf + distsup;
                const long double altitude =
                    interval / (long double)distot * (long double)distinf + (long double)run.mit[k];
                merged[j] = (int)altitude;
            }
        }
        std::copy(merged, merged + nb_col, row);
    }

    print_band_messages(run);
}
