// The band interpolation of one strip.
//
// Every zone pixel of band k gets mit[k] + interval / (distinf + distsup) *
// distinf from its distances to the nearest pixels, over the whole image,
// of values mit[k] and mat[k], with the arithmetic of the one-piece
// interpolation (band_values.h); the band stamps and the pixels of no zone
// keep their input value.  The zone map comes from the strip's labels and
// the merge's band of each label.
//
// The distances are sought first among the pixels of a window, the strip
// and the strips just above and below it (in one set of trees and column
// indexes per contour value, nearest.h, as the one-piece interpolation
// uses).  A distance found there is the distance over the image when its
// square is at most the square of the way from the pixel to the first line
// beyond the window (any pixel beyond is at least that far).  For each
// contour value with a distance not settled so, its pixels beyond the
// window are brought in: per column only the nearest line above the window
// and the nearest below it that hold the value can be nearest to a pixel of
// the strip (a pixel further up or down the same column is further from
// every pixel of the strip).  The strips holding the value (each scan
// records which values its strip holds) are read outward from the window,
// and on each side the reading stops once the next such strip is no nearer
// to the unsettled pixels than a distance every one of them is known not to
// exceed.  The unsettled bands are then done again with the window's pixels
// and those brought in, which give every distance exactly.
//
// Memory: the window's input (three strips), the strip's labels (then its
// results), zone map and codes, the trees of the window's contour pixels,
// and, while values are brought in, one more strip of input and two lines
// per value of a group of at most max(4, strip lines) values; the groups
// read the strips beyond the window one after the other.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "band_values.h"
#include "messages.h"
#include "nearest.h"
#include "parallel.h"
#include "tile_tasks.h"
#include "zone_records.h"

namespace {

using namespace zone_records;
using band_values::list_distance;
using band_values::truncate_altitude;
using contour_index::Contour;
using contour_index::ContourPixel;
using contour_index::ContourSet;
using contour_index::RunScratch;

constexpr std::int64_t unknown = std::numeric_limits<std::int64_t>::max();

std::int64_t saturated_add(std::int64_t a, std::int64_t b) { return a > unknown - b ? unknown : a + b; }

// The pixels of one contour value whose distance the window did not settle:
// their lines and columns, and the largest of their distances within the
// window (unknown when the window holds no pixel of the value).
struct Unsettled {
    std::int64_t worst = -1;
    int line_lo = INT_MAX, line_hi = -1, col_lo = INT_MAX, col_hi = -1;
    bool any() const { return line_hi >= 0; }
    void add(int line, int col, std::int64_t d2) {
        worst = std::max(worst, d2);
        line_lo = std::min(line_lo, line);
        line_hi = std::max(line_hi, line);
        col_lo = std::min(col_lo, col);
        col_hi = std::max(col_hi, col);
    }
    void add(const Unsettled& o) {
        if (!o.any()) return;
        worst = std::max(worst, o.worst);
        line_lo = std::min(line_lo, o.line_lo);
        line_hi = std::max(line_hi, o.line_hi);
        col_lo = std::min(col_lo, o.col_lo);
        col_hi = std::max(col_hi, o.col_hi);
    }
};

struct Pixel {
    int line, col;
};

// A contour value's pixels beyond the window that may be nearest.
struct FarValue {
    int c = 0;
    Unsettled q;
    std::vector<int> strips_up, strips_down;  // strips holding it, outward
    std::size_t next_up = 0, next_down = 0;
    bool up_done = false, down_done = false;
    std::vector<int> up, down;  // per column the nearest line above / below the window, -1 for none
    std::int64_t bound = unknown;
    std::vector<Pixel> above, below;  // in scan order
};

// A bound on the squared distance of every unsettled pixel of the value
// from the pixels found so far beyond the window: over the unsettled
// pixels' columns j0, the lower envelope of g(j) + (j - j0)^2, where g(j)
// is the square of the furthest any of their lines is from the pixel of
// column j.  The envelope's breakpoints are placed in double precision; the
// value taken at each column is that of one parabola, formed exactly, so it
// is never below the true envelope.
std::int64_t far_bound(const FarValue& f) {
    const int nb_col = static_cast<int>(f.up.size());
    std::vector<int> hull;
    std::vector<double> from;
    std::vector<std::int64_t> g(static_cast<std::size_t>(nb_col), unknown);
    for (int j = 0; j < nb_col; ++j) {
        std::int64_t h = unknown;
        if (f.up[static_cast<std::size_t>(j)] >= 0) {
            const std::int64_t d = static_cast<std::int64_t>(f.q.line_hi) - f.up[static_cast<std::size_t>(j)];
            h = std::min(h, d * d);
        }
        if (f.down[static_cast<std::size_t>(j)] >= 0) {
            const std::int64_t d = static_cast<std::int64_t>(f.down[static_cast<std::size_t>(j)]) - f.q.line_lo;
            h = std::min(h, d * d);
        }
        if (h == unknown) continue;
        g[static_cast<std::size_t>(j)] = h;
        const double fq = static_cast<double>(h) + static_cast<double>(j) * j;
        double s = -std::numeric_limits<double>::infinity();
        while (!hull.empty()) {
            const int v = hull.back();
            s = (fq - (static_cast<double>(g[static_cast<std::size_t>(v)]) + static_cast<double>(v) * v)) /
                (2.0 * (j - v));
            if (s > from.back()) break;
            hull.pop_back();
            from.pop_back();
            s = -std::numeric_limits<double>::infinity();
        }
        hull.push_back(j);
        from.push_back(s);
    }
    if (hull.empty()) return unknown;
    std::int64_t worst = 0;
    std::size_t p = 0;
    for (int j0 = f.q.col_lo; j0 <= f.q.col_hi; ++j0) {
        while (p + 1 < hull.size() && from[p + 1] <= j0) ++p;
        const std::int64_t dj = static_cast<std::int64_t>(j0) - hull[p];
        worst = std::max(worst, saturated_add(g[static_cast<std::size_t>(hull[p])], dj * dj));
    }
    return worst;
}

class StripInterpolation {
public:
    StripInterpolation(const TileJob& job, int s)
        : job_(job), plan_(job.store.plan()), s_(s), values_(contour_values(job)), empty_index_(empty_contour(job)) {
        nb_lig_ = plan_.nb_lig;
        nb_col_ = plan_.nb_col;
        first_ = plan_.first(s);
        lines_ = plan_.lines(s);
        nbplage_ = job.nbplage;
        wlo_ = s > 0 ? plan_.first(s - 1) : first_;
        whi_ = s + 1 < plan_.strips() ? plan_.first(s + 1) + plan_.lines(s + 1) - 1 : first_ + lines_ - 1;
        parallel_ = static_cast<std::int64_t>(lines_) * nb_col_ >= parallel_cells;
    }

    void run() {
        window_.resize(static_cast<std::size_t>(whi_ - wlo_ + 1) * nb_col_);
        job_.store.read_lines("input", wlo_, whi_ - wlo_ + 1, window_.data());
        make_zone_map();
        std::vector<std::uint8_t> bands(static_cast<std::size_t>(std::max(nbplage_, 0)) + 2, 0);
        bool any = false;
        for (const std::uint16_t k : zone_) {
            if (k == 0) continue;
            bands[k] = 1;
            any = true;
        }
        if (any) {
            if (nb_lig_ <= 65536 && nb_col_ <= 65536) {
                interpolate<std::uint16_t>(bands);
            } else {
                interpolate<std::int32_t>(bands);
            }
        }
        // Interpolated: empty in the input, not in a mixed zone, given an
        // altitude.
        for (std::size_t p = 0; p < codes_.size(); ++p) {
            if (codes_[p] == 0 && filled_[p] != empty_value) codes_[p] = 2;
        }
        job_.store.write_strip("filled", s_, filled_.data());
        job_.store.write_strip("codes", s_, codes_.data());
    }

private:
    const std::int32_t* line(int i) const { return window_.data() + static_cast<std::size_t>(i - wlo_) * nb_col_; }
    int index_of(int v) const { return v == empty_value ? empty_index_ : values_.index(v); }
    bool stamp(int c) const { return nbplage_ > 0 && c != 0 && c <= nbplage_; }

    // The zone map of the strip with the band stamps applied (0: the pixel
    // keeps its input value), the input values as results, and the codes of
    // the contour pixels and of the mixed zones.
    void make_zone_map() {
        filled_ = job_.store.read_strip<std::int32_t>(labels_kind, s_);
        const ZoneBands z = read_zone_bands(job_, s_);
        zone_.resize(filled_.size());
        codes_.resize(filled_.size());
        const auto labels = static_cast<std::int64_t>(z.band.size());
        RegionErrors errors;
#pragma omp parallel for schedule(static) if (parallel_)
        for (int i = first_; i < first_ + lines_; ++i) errors.guard([&] {
            const std::int32_t* in = line(i);
            const std::size_t at = static_cast<std::size_t>(i - first_) * nb_col_;
            for (int j = 0; j < nb_col_; ++j) {
                const std::size_t p = at + static_cast<std::size_t>(j);
                const std::int32_t label = filled_[p];
                if (label >= labels) throw Refusal("the zone labels of strip " + std::to_string(s_) + " in " +
                                                   job_.store.folder() + " do not match their bands");
                const int k = label >= 0 ? z.band[static_cast<std::size_t>(label)] : 0;
                if (k > nbplage_) throw Refusal("a zone band beyond the table in " + job_.store.folder());
                const bool mixed = label >= 0 && z.mixed[static_cast<std::size_t>(label)] != 0;
                zone_[p] = stamp(index_of(in[j])) ? 0 : static_cast<std::uint16_t>(k);
                codes_[p] = in[j] != empty_value ? 1 : mixed ? 5 : 0;
                filled_[p] = in[j];
            }
        });
        errors.rethrow();
    }

    // The squared way from line i to the first line beyond the window
    // (unknown when the window reaches both ends of the grid).
    std::int64_t settled_within(int i) const {
        std::int64_t g = unknown;
        if (wlo_ > 0) g = std::min<std::int64_t>(g, i - wlo_ + 1);
        if (whi_ < nb_lig_ - 1) g = std::min<std::int64_t>(g, whi_ + 1 - i);
        return g == unknown ? unknown : g * g;
    }

    // The trees of the window's pixels of the wanted values, with the far
    // pixels of some values (by contour index, or null).
    template <typename Coord>
    void build_set(ContourSet<Coord>& set, const std::vector<std::uint8_t>& wanted,
                   const std::vector<const FarValue*>& far) const {
        set.nb_col = nb_col_;
        set.contours.assign(wanted.size(), Contour{});
        std::vector<int> list;
        std::vector<int> slot(wanted.size(), -1);
        for (std::size_t c = 1; c < wanted.size(); ++c) {
            if (!wanted[c]) continue;
            slot[c] = static_cast<int>(list.size());
            list.push_back(static_cast<int>(c));
        }
        const auto n = list.size();
        if (n == 0) return;
        const int window_lines = whi_ - wlo_ + 1;
        const bool threads = static_cast<std::int64_t>(window_lines) * nb_col_ >= parallel_cells;
        const int parts_count = threads ? std::clamp(2 * region_threads(), 1, window_lines) : 1;
        const Strips parts(wlo_, window_lines, parts_count);
        std::vector<std::size_t> counts(static_cast<std::size_t>(parts_count) * n, 0);
        std::vector<int> col_lo(counts.size(), INT_MAX), col_hi(counts.size(), -1);
#pragma omp parallel for schedule(dynamic, 1) if (threads)
        for (int p = 0; p < parts_count; ++p) {
            const std::size_t base = static_cast<std::size_t>(p) * n;
            for (int i = parts.begin(p); i < parts.end(p); ++i) {
                const std::int32_t* r = line(i);
                for (int j = 0; j < nb_col_; ++j) {
                    const int c = index_of(r[j]);
                    if (c == 0 || slot[static_cast<std::size_t>(c)] < 0) continue;
                    const std::size_t x = base + static_cast<std::size_t>(slot[static_cast<std::size_t>(c)]);
                    ++counts[x];
                    col_lo[x] = std::min(col_lo[x], j);
                    col_hi[x] = std::max(col_hi[x], j);
                }
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            Contour& t = set.contours[static_cast<std::size_t>(list[k])];
            for (int p = 0; p < parts_count; ++p) {
                const std::size_t x = static_cast<std::size_t>(p) * n + k;
                t.count += counts[x];
                t.col_lo = std::min(t.col_lo, col_lo[x]);
                t.col_hi = std::max(t.col_hi, col_hi[x]);
            }
            if (const FarValue* f = far[static_cast<std::size_t>(list[k])]) {
                t.count += f->above.size() + f->below.size();
                for (const auto* side : {&f->above, &f->below}) {
                    for (const Pixel& px : *side) {
                        t.col_lo = std::min(t.col_lo, px.col);
                        t.col_hi = std::max(t.col_hi, px.col);
                    }
                }
            }
        }
        set.lay_out();
        // Scan order: the far pixels above, the window part by part, the
        // far pixels below.
        for (std::size_t k = 0; k < n; ++k) {
            const auto c = static_cast<std::size_t>(list[k]);
            std::size_t next = set.contours[c].first;
            const FarValue* f = far[c];
            if (f != nullptr) {
                for (const Pixel& px : f->above) set.pixels[next++] = {static_cast<Coord>(px.line), static_cast<Coord>(px.col)};
            }
            for (int p = 0; p < parts_count; ++p) {
                std::size_t& x = counts[static_cast<std::size_t>(p) * n + k];
                const std::size_t here = x;
                x = next;
                next += here;
            }
            if (f != nullptr) {
                for (const Pixel& px : f->below) set.pixels[next++] = {static_cast<Coord>(px.line), static_cast<Coord>(px.col)};
            }
        }
#pragma omp parallel for schedule(dynamic, 1) if (threads)
        for (int p = 0; p < parts_count; ++p) {
            std::size_t* next = counts.data() + static_cast<std::size_t>(p) * n;
            for (int i = parts.begin(p); i < parts.end(p); ++i) {
                const std::int32_t* r = line(i);
                for (int j = 0; j < nb_col_; ++j) {
                    const int c = index_of(r[j]);
                    if (c == 0 || slot[static_cast<std::size_t>(c)] < 0) continue;
                    set.pixels[next[slot[static_cast<std::size_t>(c)]]++] = {static_cast<Coord>(i), static_cast<Coord>(j)};
                }
            }
        }
        RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (threads)
        for (std::size_t k = 0; k < n; ++k) errors.guard([&] { set.build(static_cast<std::size_t>(list[k])); });
        errors.rethrow();
    }

    // The runs of the bands asked for, line by line.  With `settle`, a run
    // whose distances are not all settled within the window is left, and
    // its unsettled pixels are told per contour value in `unsettled`, its
    // band in `open`; without, every distance is taken as found.
    template <typename Coord>
    void do_runs(const ContourSet<Coord>& set, const std::vector<std::uint8_t>& bands, bool settle,
                 std::vector<Unsettled>& unsettled, std::vector<std::uint8_t>& open) {
        const long double interval = static_cast<long double>(job_.interval);
        RegionErrors errors;
#pragma omp parallel if (parallel_)
        {
            RunScratch scratch;
            std::vector<std::int64_t> lower_d2, upper_d2;
            std::vector<int> index[3];
            std::vector<Unsettled> mine;
            std::vector<std::uint8_t> mine_open;
            errors.guard([&] {
                for (auto& v : index) v.resize(static_cast<std::size_t>(nb_col_));
                lower_d2.resize(static_cast<std::size_t>(nb_col_));
                upper_d2.resize(static_cast<std::size_t>(nb_col_));
            });
#pragma omp for schedule(dynamic, 4)
            for (int i = first_; i < first_ + lines_; ++i) errors.guard([&] {
                const int* near[3] = {nullptr, nullptr, nullptr};
                for (int d = 0; d < 3; ++d) {
                    const int l = i - 1 + d;
                    if (l < 0 || l >= nb_lig_) continue;
                    const std::int32_t* r = line(l);
                    int* x = index[d].data();
                    for (int j = 0; j < nb_col_; ++j) x[j] = index_of(r[j]);
                    near[d] = x;
                }
                const std::size_t at = static_cast<std::size_t>(i - first_) * nb_col_;
                const std::uint16_t* zone = zone_.data() + at;
                std::int32_t* merged = filled_.data() + at;
                const std::int64_t reach = settle ? settled_within(i) : unknown;
                int last_band = 0;
                const ContourPixel<Coord>* near_lower = nullptr;
                const ContourPixel<Coord>* near_upper = nullptr;
                int j = 0;
                while (j < nb_col_) {
                    const int k = zone[j];
                    if (k == 0 || !bands[static_cast<std::size_t>(k)]) {
                        ++j;
                        continue;
                    }
                    int e = j;
                    while (e + 1 < nb_col_ && zone[e + 1] == k) ++e;
                    if (k != last_band) {
                        const ContourPixel<Coord>* old_lower = near_lower;
                        const ContourPixel<Coord>* old_upper = near_upper;
                        near_lower = k == last_band + 1 ? old_upper : nullptr;
                        near_upper = k == last_band - 1 ? old_lower : nullptr;
                        last_band = k;
                    }
                    const bool has_lower = set.contours[static_cast<std::size_t>(k)].count > 0;
                    const bool has_upper = set.contours[static_cast<std::size_t>(k) + 1].count > 0;
                    const auto len = static_cast<std::size_t>(e - j) + 1;
                    if (has_lower) set.run_distances(static_cast<std::size_t>(k), i, j, e, near, near_lower, lower_d2.data(), scratch);
                    if (has_upper) set.run_distances(static_cast<std::size_t>(k) + 1, i, j, e, near, near_upper, upper_d2.data(), scratch);
                    bool settled = true;
                    if (reach != unknown) {
                        for (std::size_t x = 0; x < len; ++x) {
                            const std::int64_t lo = has_lower ? lower_d2[x] : unknown;
                            const std::int64_t up = has_upper ? upper_d2[x] : unknown;
                            if (lo <= reach && up <= reach) continue;
                            settled = false;
                            if (mine.empty()) mine.resize(set.contours.size());
                            if (mine_open.empty()) mine_open.assign(set.contours.size(), 0);
                            const int col = j + static_cast<int>(x);
                            if (lo > reach) mine[static_cast<std::size_t>(k)].add(i, col, lo);
                            if (up > reach) mine[static_cast<std::size_t>(k) + 1].add(i, col, up);
                        }
                        if (!settled) mine_open[static_cast<std::size_t>(k)] = 1;
                    }
                    if (settled) {
                        const long double base = static_cast<long double>(job_.mit[static_cast<std::size_t>(k)]);
                        for (std::size_t x = 0; x < len; ++x) {
                            const double distinf = list_distance(has_lower, lower_d2[x]);
                            const double distsup = list_distance(has_upper, upper_d2[x]);
                            merged[static_cast<std::size_t>(j) + x] =
                                truncate_altitude(band_values::band_altitude(interval, base, distinf, distsup));
                        }
                    }
                    j = e + 1;
                }
            });
#pragma omp critical
            errors.guard([&] {
                if (!mine.empty()) {
                    if (unsettled.empty()) unsettled.resize(mine.size());
                    for (std::size_t c = 0; c < mine.size(); ++c) unsettled[c].add(mine[c]);
                }
                if (!mine_open.empty()) {
                    if (open.empty()) open.assign(mine_open.size(), 0);
                    for (std::size_t c = 0; c < mine_open.size(); ++c) open[c] |= mine_open[c];
                }
            });
        }
        errors.rethrow();
    }

    // Brings in the far pixels of the values of `far` (see the top).
    void bring_far(std::vector<FarValue>& far) const {
        std::vector<int> slot(static_cast<std::size_t>(nbplage_) + 2, -1);
        for (std::size_t k = 0; k < far.size(); ++k) slot[static_cast<std::size_t>(far[k].c)] = static_cast<int>(k);
        const int strips = plan_.strips();
        for (int t = 0; t < strips; ++t) {
            if (t >= s_ - 1 && t <= s_ + 1) continue;
            RecordReader r(job_.store.read_blob(contours_blob(t)));
            for (const std::int32_t c : r.get_vector<std::int32_t>()) {
                if (c < 1 || c > nbplage_ + 1 || slot[static_cast<std::size_t>(c)] < 0) continue;
                FarValue& f = far[static_cast<std::size_t>(slot[static_cast<std::size_t>(c)])];
                (t < s_ ? f.strips_up : f.strips_down).push_back(t);
            }
        }
        std::vector<int> order;
        for (FarValue& f : far) {
            std::reverse(f.strips_up.begin(), f.strips_up.end());
            order.insert(order.end(), f.strips_up.begin(), f.strips_up.end());
            order.insert(order.end(), f.strips_down.begin(), f.strips_down.end());
            f.up.assign(static_cast<std::size_t>(nb_col_), -1);
            f.down.assign(static_cast<std::size_t>(nb_col_), -1);
            f.bound = f.q.worst;
        }
        const auto last_of = [&](int t) { return plan_.first(t) + plan_.lines(t) - 1; };
        const auto gap = [&](int t) {
            return t < s_ ? static_cast<std::int64_t>(first_) - last_of(t) : static_cast<std::int64_t>(plan_.first(t)) - (first_ + lines_ - 1);
        };
        std::sort(order.begin(), order.end(), [&](int a, int b) { return gap(a) != gap(b) ? gap(a) < gap(b) : a < b; });
        order.erase(std::unique(order.begin(), order.end()), order.end());

        std::vector<std::int32_t> strip;
        std::vector<int> active;
        for (const int t : order) {
            active.clear();
            for (std::size_t k = 0; k < far.size(); ++k) {
                FarValue& f = far[k];
                const bool up = t < s_;
                std::vector<int>& list = up ? f.strips_up : f.strips_down;
                std::size_t& next = up ? f.next_up : f.next_down;
                if (next >= list.size() || list[next] != t) continue;
                ++next;
                bool& done = up ? f.up_done : f.down_done;
                if (done) continue;
                const std::int64_t d = up ? static_cast<std::int64_t>(f.q.line_lo) - last_of(t)
                                          : static_cast<std::int64_t>(plan_.first(t)) - f.q.line_hi;
                if (f.bound != unknown && d * d >= f.bound) {
                    done = true;
                    continue;
                }
                active.push_back(static_cast<int>(k));
            }
            if (active.empty()) continue;
            strip = job_.store.read_strip<std::int32_t>("input", t);
            std::vector<int> wanted(static_cast<std::size_t>(nbplage_) + 2, -1);
            for (const int k : active) wanted[static_cast<std::size_t>(far[static_cast<std::size_t>(k)].c)] = k;
            const int lines = plan_.lines(t);
            const int top = plan_.first(t);
            // Above the window the lowest line of each column is kept,
            // below it the highest: the first met from the window's side.
            for (int y = 0; y < lines; ++y) {
                const int l = t < s_ ? lines - 1 - y : y;
                const std::int32_t* r = strip.data() + static_cast<std::size_t>(l) * nb_col_;
                for (int j = 0; j < nb_col_; ++j) {
                    const int c = index_of(r[j]);
                    if (c == 0 || wanted[static_cast<std::size_t>(c)] < 0) continue;
                    FarValue& f = far[static_cast<std::size_t>(wanted[static_cast<std::size_t>(c)])];
                    int& at = (t < s_ ? f.up : f.down)[static_cast<std::size_t>(j)];
                    if (at < 0) at = top + l;
                }
            }
            for (const int k : active) {
                FarValue& f = far[static_cast<std::size_t>(k)];
                f.bound = std::min(f.q.worst, far_bound(f));
            }
        }
        for (FarValue& f : far) {
            for (int j = 0; j < nb_col_; ++j) {
                if (f.up[static_cast<std::size_t>(j)] >= 0) f.above.push_back({f.up[static_cast<std::size_t>(j)], j});
                if (f.down[static_cast<std::size_t>(j)] >= 0) f.below.push_back({f.down[static_cast<std::size_t>(j)], j});
            }
            auto scan_order = [](const Pixel& a, const Pixel& b) { return a.line != b.line ? a.line < b.line : a.col < b.col; };
            std::sort(f.above.begin(), f.above.end(), scan_order);
            std::sort(f.below.begin(), f.below.end(), scan_order);
            std::vector<int>().swap(f.up);
            std::vector<int>().swap(f.down);
        }
    }

    template <typename Coord>
    void interpolate(const std::vector<std::uint8_t>& bands) {
        const std::size_t values = bands.size();
        std::vector<std::uint8_t> wanted(values, 0);
        for (std::size_t k = 1; k + 1 < values; ++k) {
            if (bands[k]) wanted[k] = wanted[k + 1] = 1;
        }
        std::vector<Unsettled> unsettled;
        std::vector<std::uint8_t> open;
        {
            ContourSet<Coord> set;
            build_set(set, wanted, std::vector<const FarValue*>(values, nullptr));
            do_runs(set, bands, true, unsettled, open);
        }
        if (open.empty()) return;
        // The open bands in groups of a bounded number of values to bring in.
        const std::size_t group = static_cast<std::size_t>(std::max(4, plan_.strip_lines));
        std::size_t k = 1;
        while (k + 1 < values) {
            std::vector<std::uint8_t> these(values, 0);
            std::vector<FarValue> far;
            auto take = [&](std::size_t c) {
                if (c >= unsettled.size() || !unsettled[c].any()) return;
                for (const FarValue& f : far)
                    if (static_cast<std::size_t>(f.c) == c) return;
                far.emplace_back();
                far.back().c = static_cast<int>(c);
                far.back().q = unsettled[c];
            };
            for (; k + 1 < values && far.size() + 2 <= group; ++k) {
                if (!open[k]) continue;
                these[k] = 1;
                take(k);
                take(k + 1);
            }
            if (far.empty() && std::find(these.begin(), these.end(), 1) == these.end()) break;
            bring_far(far);
            std::vector<const FarValue*> by_value(values, nullptr);
            for (const FarValue& f : far) by_value[static_cast<std::size_t>(f.c)] = &f;
            std::vector<std::uint8_t> wanted_here(values, 0);
            for (std::size_t b = 1; b + 1 < values; ++b) {
                if (these[b]) wanted_here[b] = wanted_here[b + 1] = 1;
            }
            ContourSet<Coord> set;
            build_set(set, wanted_here, by_value);
            std::vector<Unsettled> none;
            std::vector<std::uint8_t> none_open;
            do_runs(set, these, false, none, none_open);
        }
    }

    const TileJob& job_;
    const StripPlan& plan_;
    int s_;
    band_values::ContourValues values_;
    int empty_index_;
    int nb_lig_ = 0, nb_col_ = 0, first_ = 0, lines_ = 0, nbplage_ = 0;
    int wlo_ = 0, whi_ = 0;  // the window's lines
    bool parallel_ = false;
    std::vector<std::int32_t> window_;
    std::vector<std::int32_t> filled_;
    std::vector<std::uint16_t> zone_;
    std::vector<std::uint8_t> codes_;
};

}  // namespace

void interpolation_task(const TileJob& job, int s) {
    check_strip(job, s);
    const TaskThreads threads(job.threads);
    StripInterpolation(job, s).run();
}
