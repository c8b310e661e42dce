/*
 * Builds the bucket grid that the searches read: one flat array of segment numbers, cut into a
 * slice per bucket by start offsets. The constructor counts each bucket's segments, sums the
 * counts into offsets, fills the slices and sorts each by level. Searches start from the same
 * clamped coordinate mapping that places the segments.
 */
#include "segment_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

int SegmentIndex::bucket_x(double x) const {
    // Pixel j covers x in [j - 0.5, j + 0.5); bucket b the pixels b * size ...
    const double b = std::floor((x + 0.5) / size_);
    // Written as a negation so that NaN also goes to bucket 0.
    if (!(b > 0)) return 0;
    // Compared as a double before the cast, so a far coordinate cannot overflow int.
    return b >= bx_count_ - 1 ? bx_count_ - 1 : static_cast<int>(b);
}

int SegmentIndex::bucket_y(double y) const {
    const double b = std::floor((y + 0.5) / size_);
    if (!(b > 0)) return 0;
    return b >= by_count_ - 1 ? by_count_ - 1 : static_cast<int>(b);
}

// Only a reference to the segments is kept, so the caller's vector must outlive the index.
SegmentIndex::SegmentIndex(const std::vector<LineSegment>& segments, const std::vector<int>& level, int lines,
                           int cols, int size)
    : segments_(segments), size_(std::max(1, size)) {
    bx_count_ = std::max(1, (cols + size_ - 1) / size_);
    by_count_ = std::max(1, (lines + size_ - 1) / size_);
    const std::size_t buckets = static_cast<std::size_t>(bx_count_) * static_cast<std::size_t>(by_count_);
    std::vector<std::int64_t> count(buckets + 1, 0);
    const auto each_bucket = [&](const LineSegment& s, auto visit) {
        const int xa = bucket_x(std::min(s.x0, s.x1));
        const int xb = bucket_x(std::max(s.x0, s.x1));
        const int ya = bucket_y(std::min(s.y0, s.y1));
        const int yb = bucket_y(std::max(s.y0, s.y1));
        for (int y = ya; y <= yb; ++y) {
            for (int x = xa; x <= xb; ++x) visit(static_cast<std::size_t>(y) * bx_count_ + x);
        }
    };
    // Counted one slot up, so the running sum leaves each bucket's start: counts 2, 0, 3 become 0,
    // 2, 2, 5.
    for (const LineSegment& s : segments_) each_bucket(s, [&](std::size_t b) { ++count[b + 1]; });
    for (std::size_t b = 0; b < buckets; ++b) count[b + 1] += count[b];
    // Copied before the fill, which advances count[b] to its slice's end.
    start_ = count;
    members_.resize(static_cast<std::size_t>(count[buckets]));
    for (std::size_t k = 0; k < segments_.size(); ++k) {
        each_bucket(segments_[k], [&](std::size_t b) { members_[static_cast<std::size_t>(count[b]++)] = static_cast<int>(k); });
    }
    // Each bucket by level, then segment.
    member_level_.resize(members_.size());
    for (std::size_t b = 0; b < buckets; ++b) {
        const auto lo = members_.begin() + start_[b];
        const auto hi = members_.begin() + start_[b + 1];
        std::stable_sort(lo, hi, [&](int x, int y) { return level[static_cast<std::size_t>(x)] < level[static_cast<std::size_t>(y)]; });
        for (auto k = lo; k < hi; ++k) {
            member_level_[static_cast<std::size_t>(k - members_.begin())] = level[static_cast<std::size_t>(*k)];
        }
    }
}
