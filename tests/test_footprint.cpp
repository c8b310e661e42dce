// The contours' convex hull (--hull) against a plain definition: a cell is
// in the hull of the contour cells when it lies in a triangle of three of
// them (or on a segment of two, or is one), by Carathéodory's theorem.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "footprint.h"

namespace {

// Marks a cell without a contour; any other value makes the cell a point of the hull.
constexpr int E = 10000000;

struct P {
    long long x, y;
};

// Positive, negative or zero as b lies on one side of the line from o through a, on the other, or
// on it.
long long cross(const P& o, const P& a, const P& b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// With a equal to b the cross product is 0 and the bounds shrink to that one point, so a lone cell
// needs no case of its own.
bool on_segment(const P& a, const P& b, const P& c) {
    return cross(a, b, c) == 0 && std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
           c.y <= std::max(a.y, b.y);
}

// Accepts either vertex order, and a zero counts as inside: for (0,0), (2,0), (0,2) and q (1,1)
// the products are 2, 0, 2, so the edge belongs to the triangle.
bool in_triangle(const P& a, const P& b, const P& c, const P& q) {
    const long long d1 = cross(a, b, q), d2 = cross(b, c, q), d3 = cross(c, a, q);
    const bool negative = d1 < 0 || d2 < 0 || d3<0, positive = d1> 0 || d2 > 0 || d3 > 0;
    return !(negative && positive);
}

std::vector<unsigned char> plain_hull(const std::vector<int>& z, int lines, int cols) {
    std::vector<P> pts;
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            if (z[static_cast<std::size_t>(i) * cols + j] != E) pts.push_back({j, i});
        }
    }
    // Without contour cells the whole grid counts as hull, and the loops below change nothing.
    std::vector<unsigned char> in(z.size(), pts.empty() ? 1 : 0);
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            const P q{j, i};
            bool inside = false;
            for (std::size_t a = 0; a < pts.size() && !inside; ++a) {
                for (std::size_t b = a; b < pts.size() && !inside; ++b) {
                    if (on_segment(pts[a], pts[b], q)) inside = true;
                    for (std::size_t c = b + 1; c < pts.size() && !inside; ++c) {
                        // Collinear corners are skipped because in_triangle would accept their
                        // whole line: (0,0), (1,0), (2,0) give three zeros for (5,0).
                        if (cross(pts[a], pts[b], pts[c]) != 0 && in_triangle(pts[a], pts[b], pts[c], q)) inside = true;
                    }
                }
            }
            if (inside) in[static_cast<std::size_t>(i) * cols + j] = 1;
        }
    }
    return in;
}

TEST(ContourHull, EqualsThePlainDefinitionOnRandomGrids) {
    std::mt19937_64 rng(25);
    for (int round = 0; round < 300; ++round) {
        const int lines = 1 + static_cast<int>(rng() % 12), cols = 1 + static_cast<int>(rng() % 12);
        // 0 to 6 draws, which may hit the same cell twice, so empty, single-point and collinear
        // sets can occur.
        const int points = static_cast<int>(rng() % 7);
        std::vector<int> z(static_cast<std::size_t>(lines) * cols, E);
        for (int k = 0; k < points; ++k) z[rng() % z.size()] = 100;
        std::vector<const int*> rows;
        for (int i = 0; i < lines; ++i) rows.push_back(z.data() + static_cast<std::size_t>(i) * cols);
        ASSERT_EQ(contour_hull(rows.data(), lines, cols), plain_hull(z, lines, cols))
            << "round " << round << ", " << lines << " x " << cols << ", seed 25";
    }
}

}  // namespace
