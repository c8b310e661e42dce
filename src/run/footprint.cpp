#include "footprint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr int empty_marker = 10000000;

}  // namespace

// The hull of the first and last contour cell of every line (the others lie
// between them) by Andrew's monotone chain; then, line by line, the span of
// the hull's edges that the line's centre crosses.  Coordinates are cell
// indices, so every value is a small whole number and the spans exact up
// to the division of one edge's crossing.  tests/test_footprint.cpp compares
// the result with the plain definition (a cell in a triangle or on a segment
// of contour cells) on 300 random grids.
void ContourHull::add(int i, const int* row) {
    int first = -1, last = -1;
    for (int j = 0; j < columns_; ++j) {
        if (row[j] == empty_marker) continue;
        if (first < 0) first = j;
        last = j;
    }
    if (first < 0) return;
    points_.push_back({static_cast<double>(first), static_cast<double>(i)});
    if (last != first) points_.push_back({static_cast<double>(last), static_cast<double>(i)});
}

void ContourHull::finish() {
    if (points_.empty()) return;
    std::vector<Point>& points = points_;
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto cross = [](const Point& o, const Point& a, const Point& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<Point>& hull = hull_;
    hull.assign(2 * points.size(), Point{});
    std::size_t k = 0;
    for (const Point& p : points) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    for (std::size_t n = points.size() - 1, t = k + 1; n-- > 0;) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], points[n]) <= 0) --k;
        hull[k++] = points[n];
    }
    hull.resize(k > 1 ? k - 1 : 1);
}

void ContourHull::line(int i, unsigned char* out) const {
    const int columns = columns_;
    // No contour: every cell.
    std::fill(out, out + columns, points_.empty() ? 1 : 0);
    if (points_.empty()) return;
    const std::vector<Point>& hull = hull_;
    const std::size_t m = hull.size();
    const double y = i;
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t e = 0; e < m; ++e) {
        const Point& a = hull[e];
        const Point& b = hull[(e + 1) % m];
        if (std::min(a.y, b.y) > y || std::max(a.y, b.y) < y) continue;
        if (a.y == b.y) {
            lo = std::min({lo, a.x, b.x});
            hi = std::max({hi, a.x, b.x});
        } else {
            const double x = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
    if (!(lo <= hi)) return;
    const int from = std::max(0, static_cast<int>(std::ceil(lo - 1e-9)));
    const int to = std::min(columns - 1, static_cast<int>(std::floor(hi + 1e-9)));
    for (int j = from; j <= to; ++j) out[j] = 1;
}

std::vector<unsigned char> contour_hull(const int* const* grid, int lines, int columns) {
    ContourHull hull(columns);
    for (int i = 0; i < lines; ++i) hull.add(i, grid[i]);
    hull.finish();
    const auto cells = static_cast<std::size_t>(lines) * static_cast<std::size_t>(columns);
    std::vector<unsigned char> inside(cells, 0);
    for (int i = 0; i < lines; ++i) hull.line(i, inside.data() + static_cast<std::size_t>(i) * columns);
    return inside;
}
