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
// contour value with distances not settled so, its pixels beyond the window
// are brought in: per column only the nearest line above the window and the
// nearest below it that hold the value can be nearest to a pixel of the
// strip (a pixel further up or down the same column is further from every
// pixel of the strip).  Each scan records which values its strip holds, and
// in which columns from which line to which; the records of the strips
// holding the value are read outward from the window, and on each side the
// reading stops for an unsettled run of pixels once the next such strip is
// no nearer to it than a distance none of its pixels exceeds (its largest
// distance within the window, or one through the far pixels found so far),
// and for the value once it stops for all its runs.  The unsettled bands are
// then done again with the window's pixels and those brought in, which give
// every distance exactly.
//
// Memory, per cell of the strip (window of three strips): the window's input
// 12 bytes, the labels (then the results) 4, the zone map 2, the codes 1;
// the trees of the window's pixels of the values asked, about 7 bytes per
// such pixel (14 beyond 65536 lines or columns), with up to half an entry of
// column index per strip cell for the values that cross the window in few
// places (2 bytes, and 1 byte per thread for the cursors); while far
// pixels are brought in, one strip's column record (16 bytes per column and
// value it holds), a line above and one below per value of a group of at
// most max(4, strip lines) values (8 bytes per strip cell), and 24 bytes
// per unsettled run of a value.
// The groups each read the records of the strips beyond the window again.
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

// Pixels of a run whose distance to contour value c the window did not
// settle: their line and columns, and the largest of their distances within
// the window (unknown when the window holds no pixel of the value).
struct UnsettledRun {
    int c;
    int line;
    int col_lo, col_hi;
    std::int64_t worst;
    bool operator<(const UnsettledRun& o) const {
        if (c != o.c) return c < o.c;
        if (line != o.line) return line < o.line;
        if (col_lo != o.col_lo) return col_lo < o.col_lo;
        if (col_hi != o.col_hi) return col_hi < o.col_hi;
        return worst < o.worst;
    }
};

struct Pixel {
    int line, col;
};

constexpr std::uint8_t up_side = 1, down_side = 2;

// A contour value's pixels beyond the window that may be nearest, and what
// is known of its unsettled runs: per run a bound that none of its pixels'
// distances exceeds, and on which sides no strip further out can do better.
struct FarValue {
    int c = 0;
    const UnsettledRun* runs = nullptr;
    std::size_t count = 0;
    int line_lo = INT_MAX, line_hi = -1;  // of the runs
    std::vector<std::int64_t> bound;
    std::vector<std::uint8_t> done;
    std::vector<int> strips_up, strips_down;  // strips holding it, outward
    std::size_t next_up = 0, next_down = 0;
    std::vector<int> up, down;  // per column the nearest line above / below the window, -1 for none
    std::vector<Pixel> above, below;  // in scan order
};

// An upper bound of the squared distance from the runs' pixels to the far
// pixels found so far: at column j0, the lower envelope of g(j) + (j - j0)^2,
// where g(j) is the square of the furthest any of the runs' lines is from
// the pixel found in column j.  The envelope's breakpoints are placed in
// double precision; the value taken at each column is that of one
// parabola, formed exactly, so it is never below the true envelope.
class FarEnvelope {
public:
    explicit FarEnvelope(const FarValue& f) {
        const int nb_col = static_cast<int>(f.up.size());
        g_.assign(static_cast<std::size_t>(nb_col), unknown);
        for (int j = 0; j < nb_col; ++j) {
            std::int64_t h = unknown;
            if (f.up[static_cast<std::size_t>(j)] >= 0) {
                const std::int64_t d = static_cast<std::int64_t>(f.line_hi) - f.up[static_cast<std::size_t>(j)];
                h = std::min(h, d * d);
            }
            if (f.down[static_cast<std::size_t>(j)] >= 0) {
                const std::int64_t d = static_cast<std::int64_t>(f.down[static_cast<std::size_t>(j)]) - f.line_lo;
                h = std::min(h, d * d);
            }
            if (h == unknown) continue;
            g_[static_cast<std::size_t>(j)] = h;
            const double fq = static_cast<double>(h) + static_cast<double>(j) * j;
            double s = -std::numeric_limits<double>::infinity();
            while (!hull_.empty()) {
                const int v = hull_.back();
                s = (fq - (static_cast<double>(g_[static_cast<std::size_t>(v)]) + static_cast<double>(v) * v)) /
                    (2.0 * (j - v));
                if (s > from_.back()) break;
                hull_.pop_back();
                from_.pop_back();
                s = -std::numeric_limits<double>::infinity();
            }
            hull_.push_back(j);
            from_.push_back(s);
        }
    }

    // The largest value over the columns a .. b (unknown without a pixel).
    std::int64_t worst(int a, int b) const {
        if (hull_.empty()) return unknown;
        // The parabola lowest at a: the last whose start is at or before a.
        std::size_t p = static_cast<std::size_t>(std::upper_bound(from_.begin(), from_.end(), static_cast<double>(a)) - from_.begin());
        p = p == 0 ? 0 : p - 1;
        std::int64_t w = 0;
        for (int j0 = a; j0 <= b; ++j0) {
            while (p + 1 < hull_.size() && from_[p + 1] <= j0) ++p;
            const std::int64_t dj = static_cast<std::int64_t>(j0) - hull_[p];
            w = std::max(w, saturated_add(g_[static_cast<std::size_t>(hull_[p])], dj * dj));
        }
        return w;
    }

private:
    std::vector<std::int64_t> g_;
    std::vector<int> hull_;
    std::vector<double> from_;
};

class StripInterpolation {
public:
    StripInterpolation(const TileJob& job, int s)
        : job_(job), plan_(job.store.plan()), s_(s), values_(contour_values(job)), empty_index_(empty_contour(job)) {
        nb_lig_ = plan_.nb_lig;
        nb_col_ = plan_.nb_col;
        first_ = plan_.first(s);
        lines_ = plan_.lines(s);
        nbplage_ = job.nbplage;
        // The window is whole strips, s - 1 .. s + 1: a strip beyond it has
        // no line in it, so its column record holds only far pixels.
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
        // Up to two entries of column index per strip cell for the contours
        // that cross the window in few places.
        set.wide_columns = plan_.cells(s_) / 2;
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
                 std::vector<UnsettledRun>& unsettled, std::vector<std::uint8_t>& open) {
        const long double interval = static_cast<long double>(job_.interval);
        RegionErrors errors;
#pragma omp parallel if (parallel_)
        {
            RunScratch scratch;
            std::vector<std::int64_t> lower_d2, upper_d2;
            std::vector<int> index[3];
            std::vector<UnsettledRun> mine;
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
                        // Per contour value, the pixels of the run it leaves
                        // unsettled.
                        auto check = [&](int c, bool has, const std::int64_t* d2) {
                            UnsettledRun u{c, i, INT_MAX, -1, -1};
                            for (std::size_t x = 0; x < len; ++x) {
                                const std::int64_t d = has ? d2[x] : unknown;
                                if (d <= reach) continue;
                                const int col = j + static_cast<int>(x);
                                u.col_lo = std::min(u.col_lo, col);
                                u.col_hi = col;
                                u.worst = std::max(u.worst, d);
                            }
                            if (u.col_hi < 0) return;
                            settled = false;
                            mine.push_back(u);
                        };
                        check(k, has_lower, lower_d2.data());
                        check(k + 1, has_upper, upper_d2.data());
                        if (!settled) {
                            if (mine_open.empty()) mine_open.assign(set.contours.size(), 0);
                            mine_open[static_cast<std::size_t>(k)] = 1;
                        }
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
                unsettled.insert(unsettled.end(), mine.begin(), mine.end());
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
            f.bound.resize(f.count);
            f.done.assign(f.count, 0);
            for (std::size_t x = 0; x < f.count; ++x) f.bound[x] = f.runs[x].worst;
        }
        const auto last_of = [&](int t) { return plan_.first(t) + plan_.lines(t) - 1; };
        const auto gap = [&](int t) {
            return t < s_ ? static_cast<std::int64_t>(first_) - last_of(t) : static_cast<std::int64_t>(plan_.first(t)) - (first_ + lines_ - 1);
        };
        std::sort(order.begin(), order.end(), [&](int a, int b) { return gap(a) != gap(b) ? gap(a) < gap(b) : a < b; });
        order.erase(std::unique(order.begin(), order.end()), order.end());

        std::vector<int> active;
        std::vector<int> wanted(static_cast<std::size_t>(nbplage_) + 2, -1);
        for (const int t : order) {
            active.clear();
            for (std::size_t k = 0; k < far.size(); ++k) {
                FarValue& f = far[k];
                const bool up = t < s_;
                std::vector<int>& list = up ? f.strips_up : f.strips_down;
                std::size_t& next = up ? f.next_up : f.next_down;
                if (next >= list.size() || list[next] != t) continue;
                ++next;
                // A run is done with a side once the next strip there holding
                // the value is no nearer to it than its bound: every later
                // one is further.
                const std::uint8_t side = up ? up_side : down_side;
                bool needed = false;
                for (std::size_t x = 0; x < f.count; ++x) {
                    if (f.done[x] & side) continue;
                    const UnsettledRun& u = f.runs[x];
                    const std::int64_t d = up ? static_cast<std::int64_t>(u.line) - last_of(t)
                                              : static_cast<std::int64_t>(plan_.first(t)) - u.line;
                    if (f.bound[x] != unknown && d * d >= f.bound[x]) {
                        f.done[x] |= side;
                    } else {
                        needed = true;
                    }
                }
                if (needed) active.push_back(static_cast<int>(k));
            }
            if (active.empty()) continue;
            std::fill(wanted.begin(), wanted.end(), -1);
            RecordReader r(job_.store.read_blob(columns_blob(t)));
            const std::vector<ColumnHold> held = r.get_vector<ColumnHold>();
            for (const int k : active) wanted[static_cast<std::size_t>(far[static_cast<std::size_t>(k)].c)] = k;
            // Above the window the last line of each column is kept, below
            // it the first: the nearest to the window.
            for (const ColumnHold& h : held) {
                if (h.c < 1 || h.c > nbplage_ + 1 || h.col < 0 || h.col >= nb_col_)
                    throw Refusal("the column record of strip " + std::to_string(t) + " in " + job_.store.folder() +
                                  " is damaged");
                const int k = wanted[static_cast<std::size_t>(h.c)];
                if (k < 0) continue;
                FarValue& f = far[static_cast<std::size_t>(k)];
                int& at = (t < s_ ? f.up : f.down)[static_cast<std::size_t>(h.col)];
                if (at < 0) at = t < s_ ? h.bottom : h.top;
            }
            for (const int k : active) {
                FarValue& f = far[static_cast<std::size_t>(k)];
                const FarEnvelope envelope(f);
                for (std::size_t x = 0; x < f.count; ++x) {
                    if (f.done[x] == (up_side | down_side)) continue;
                    f.bound[x] = std::min(f.bound[x], envelope.worst(f.runs[x].col_lo, f.runs[x].col_hi));
                }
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
        std::vector<UnsettledRun> unsettled;
        std::vector<std::uint8_t> open;
        {
            ContourSet<Coord> set;
            build_set(set, wanted, std::vector<const FarValue*>(values, nullptr));
            do_runs(set, bands, true, unsettled, open);
        }
        if (open.empty()) return;
        std::sort(unsettled.begin(), unsettled.end());
        // Each value's runs: from first_run[c] on.
        std::vector<std::size_t> first_run(values + 1, unsettled.size());
        for (std::size_t x = unsettled.size(); x-- > 0;) first_run[static_cast<std::size_t>(unsettled[x].c)] = x;
        for (std::size_t c = values; c-- > 0;) first_run[c] = std::min(first_run[c], first_run[c + 1]);
        // The open bands in groups of a bounded number of values to bring in.
        const std::size_t group = static_cast<std::size_t>(std::max(4, plan_.strip_lines));
        std::size_t k = 1;
        while (k + 1 < values) {
            std::vector<std::uint8_t> these(values, 0);
            std::vector<FarValue> far;
            auto take = [&](std::size_t c) {
                if (first_run[c] == first_run[c + 1]) return;
                for (const FarValue& f : far)
                    if (static_cast<std::size_t>(f.c) == c) return;
                FarValue& f = far.emplace_back();
                f.c = static_cast<int>(c);
                f.runs = unsettled.data() + first_run[c];
                f.count = first_run[c + 1] - first_run[c];
                for (std::size_t x = 0; x < f.count; ++x) {
                    f.line_lo = std::min(f.line_lo, f.runs[x].line);
                    f.line_hi = std::max(f.line_hi, f.runs[x].line);
                }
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
            std::vector<UnsettledRun> none;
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
