// Nearest segments: a grid of square buckets over the segments, each bucket
// holding the segments whose bounding box meets it, searched ring by ring
// outwards from a point until no farther bucket can hold a nearer segment.
//
// A bucket of ring r + 1 around the point's bucket lies at least r * size
// from the point, so the search stops after ring r once the best distance
// found is no greater than r * size: the segment it returns is the nearest
// one (of those the filter accepts), its distance exact to double rounding.
// Buckets on the grid's border reach out to infinity, so segments beyond
// the map are found too.
//
// correctness: the LineSurface tests compare every distance with a search
// over every segment (tests/literal) on random sets of segments.
#ifndef TALVERON_SEGMENT_INDEX_H
#define TALVERON_SEGMENT_INDEX_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "contour_lines.h"

// Squared distance from (px, py) to the segment, and the segment's point
// nearest to it.
struct SegmentPoint {
    double d2 = 0;
    double x = 0;
    double y = 0;
};
inline SegmentPoint nearest_on_segment(const LineSegment& s, double px, double py) {
    const double dx = s.x1 - s.x0;
    const double dy = s.y1 - s.y0;
    const double len2 = dx * dx + dy * dy;
    double t = 0;
    if (len2 > 0) {
        t = ((px - s.x0) * dx + (py - s.y0) * dy) / len2;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
    }
    const double x = s.x0 + t * dx;
    const double y = s.y0 + t * dy;
    return SegmentPoint{(px - x) * (px - x) + (py - y) * (py - y), x, y};
}

class SegmentIndex {
public:
    // Buckets of `size` pixels over a grid of lines x cols pixels; each
    // bucket's segments ordered by their level number (level[segment]),
    // so that a search for one level reads only that level's segments.
    SegmentIndex(const std::vector<LineSegment>& segments, const std::vector<int>& level, int lines, int cols,
                 int size);

    // The nearest segment of level number `level` accepted by
    // keep(segment number) to (px, py): its number into `found` and its
    // squared distance, or -1 (and found -1) when none is accepted.
    template <typename Keep>
    double nearest(double px, double py, int level, Keep keep, int& found) const;

    // Every accepted segment of level `level` at a distance of at most
    // D + extra from (px, py), D the nearest one's distance, appended to
    // `out` increasing and each once (none when none is accepted): one
    // search ring by ring, until the rings left lie farther than that.
    template <typename Keep>
    void nearest_and_near(double px, double py, int level, double extra, Keep keep, std::vector<int>& out,
                          std::vector<std::pair<double, int>>& work) const;

    // Whether an accepted segment of level `level` lies within `radius` of
    // (px, py): the search stops at the first one found.
    template <typename Keep>
    bool any_within(double px, double py, int level, double radius, Keep keep) const;

    const std::vector<LineSegment>& segments() const { return segments_; }

private:
    int bucket_x(double x) const;
    int bucket_y(double y) const;
    template <typename Visit>
    void bucket(int bx, int by, Visit visit) const {
        const std::size_t b = static_cast<std::size_t>(by) * static_cast<std::size_t>(bx_count_) + static_cast<std::size_t>(bx);
        const int* const lo = member_level_.data() + start_[b];
        const int* const hi = member_level_.data() + start_[b + 1];
        const int* const from = std::lower_bound(lo, hi, level_);
        for (const int* k = from; k < hi && *k == level_; ++k) visit(members_[static_cast<std::size_t>(k - member_level_.data())]);
    }
    // Visits the buckets of Chebyshev ring r around (cx, cy); false when
    // the ring lies wholly outside the bucket grid.
    template <typename Visit>
    bool ring(int cx, int cy, int r, Visit visit) const;

    const std::vector<LineSegment>& segments_;
    int size_;
    int bx_count_;
    int by_count_;
    std::vector<std::int64_t> start_;
    std::vector<int> members_;
    std::vector<int> member_level_;
    // The level the search in hand reads, set by each search, each
    // thread's own.
    inline static thread_local int level_ = 0;
};

template <typename Visit>
bool SegmentIndex::ring(int cx, int cy, int r, Visit visit) const {
    const int x0 = cx - r, x1 = cx + r, y0 = cy - r, y1 = cy + r;
    if (x0 < 0 && x1 >= bx_count_ && y0 < 0 && y1 >= by_count_) return false;
    if (r == 0) {
        bucket(cx, cy, visit);
        return true;
    }
    const int xa = x0 < 0 ? 0 : x0;
    const int xb = x1 >= bx_count_ ? bx_count_ - 1 : x1;
    if (y0 >= 0) {
        for (int x = xa; x <= xb; ++x) bucket(x, y0, visit);
    }
    if (y1 < by_count_) {
        for (int x = xa; x <= xb; ++x) bucket(x, y1, visit);
    }
    const int ya = y0 + 1 < 0 ? 0 : y0 + 1;
    const int yb = y1 - 1 >= by_count_ ? by_count_ - 1 : y1 - 1;
    if (x0 >= 0) {
        for (int y = ya; y <= yb; ++y) bucket(x0, y, visit);
    }
    if (x1 < bx_count_) {
        for (int y = ya; y <= yb; ++y) bucket(x1, y, visit);
    }
    return true;
}

template <typename Keep>
double SegmentIndex::nearest(double px, double py, int level, Keep keep, int& found) const {
    level_ = level;
    found = -1;
    double best = -1;
    const int cx = bucket_x(px);
    const int cy = bucket_y(py);
    for (int r = 0;; ++r) {
        const bool any = ring(cx, cy, r, [&](int s) {
            if (!keep(s)) return;
            const double d2 = nearest_on_segment(segments_[static_cast<std::size_t>(s)], px, py).d2;
            if (best < 0 || d2 < best || (d2 == best && s < found)) {
                best = d2;
                found = s;
            }
        });
        if (!any) break;
        const double reach = static_cast<double>(r) * size_;
        if (best >= 0 && best <= reach * reach) break;
    }
    return best;
}

template <typename Keep>
void SegmentIndex::nearest_and_near(double px, double py, int level, double extra, Keep keep, std::vector<int>& out,
                                    std::vector<std::pair<double, int>>& work) const {
    level_ = level;
    work.clear();
    const int cx = bucket_x(px);
    const int cy = bucket_y(py);
    double best = -1;  // the nearest distance so far
    for (int r = 0;; ++r) {
        // Ring r lies at least (r - 1) * size away.
        if (best >= 0 && static_cast<double>(r - 1) * size_ > best + extra) break;
        const bool any = ring(cx, cy, r, [&](int s) {
            if (!keep(s)) return;
            const double d = std::sqrt(nearest_on_segment(segments_[static_cast<std::size_t>(s)], px, py).d2);
            if (best < 0 || d < best) best = d;
            work.emplace_back(d, s);
        });
        if (!any) break;
    }
    const std::size_t from = out.size();
    const double limit = (best + extra) * (1 + 1e-12) + 1e-9;
    for (const auto& [d, s] : work) {
        if (d <= limit) out.push_back(s);
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()), out.end());
}

template <typename Keep>
bool SegmentIndex::any_within(double px, double py, int level, double radius, Keep keep) const {
    level_ = level;
    const int cx = bucket_x(px);
    const int cy = bucket_y(py);
    const double r2 = radius * radius;
    bool found = false;
    for (int r = 0; !found; ++r) {
        // Ring r lies at least (r - 1) * size away.
        if (static_cast<double>(r - 1) * size_ > radius) break;
        const bool any = ring(cx, cy, r, [&](int s) {
            if (found || !keep(s)) return;
            found = nearest_on_segment(segments_[static_cast<std::size_t>(s)], px, py).d2 <= r2;
        });
        if (!any) break;
    }
    return found;
}

#endif
