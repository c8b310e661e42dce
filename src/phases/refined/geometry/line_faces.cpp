#include "line_faces.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <omp.h>

namespace {

struct Crossing {
    std::int64_t step;  // 2 * first pixel, + 1 for a step down
    double t;
    int line;
    bool operator<(const Crossing& o) const { return step != o.step ? step < o.step : (t != o.t ? t < o.t : line < o.line); }
};

int find(std::vector<int>& parent, int p) {
    while (parent[static_cast<std::size_t>(p)] != p) {
        const int up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(p)])];
        parent[static_cast<std::size_t>(p)] = up;
        p = up;
    }
    return p;
}

void unite(std::vector<int>& parent, int a, int b) {
    a = find(parent, a);
    b = find(parent, b);
    if (a == b) return;
    // The smaller root wins: the face's root is its first pixel.
    if (a < b) {
        parent[static_cast<std::size_t>(b)] = a;
    } else {
        parent[static_cast<std::size_t>(a)] = b;
    }
}

}  // namespace

void label_line_faces(const ContourLines& contours, int lines, int cols, LineFaces& out) {
    out = LineFaces{};
    out.lines = lines;
    out.cols = cols;
    const std::int64_t cells = static_cast<std::int64_t>(lines) * cols;
    if (cells <= 0) return;
    const bool threads = cells >= (std::int64_t{1} << 16) && !omp_in_parallel();
    // Every crossing, segment by segment on the threads, in the segments'
    // order.
    const std::vector<LineSegment>& segs = contours.segments;
    const int parts = threads ? omp_get_max_threads() : 1;
    std::vector<std::vector<Crossing>> found(static_cast<std::size_t>(parts));
#pragma omp parallel for schedule(static, 1) num_threads(parts) if (threads)
    for (int part = 0; part < parts; ++part) {
        const std::size_t a = segs.size() * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
        const std::size_t b = segs.size() * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
        std::vector<Crossing>& mine = found[static_cast<std::size_t>(part)];
        for (std::size_t k = a; k < b; ++k) {
            segment_crossings(segs[k], lines, cols, [&](std::int64_t pixel, bool down, double t, int line) {
                mine.push_back(Crossing{2 * pixel + (down ? 1 : 0), t, line});
            });
        }
    }
    // How many lines cross each step (at most 2 counted): none lets the
    // two pixels join.
    std::vector<unsigned char> right(static_cast<std::size_t>(cells), 0);
    std::vector<unsigned char> down(static_cast<std::size_t>(cells), 0);
    for (const auto& part : found) {
        for (const Crossing& c : part) {
            unsigned char& n = (c.step & 1) ? down[static_cast<std::size_t>(c.step >> 1)] : right[static_cast<std::size_t>(c.step >> 1)];
            if (n < 2) ++n;
        }
    }
    // Faces: pixels joined across the steps no line crosses.
    std::vector<int> parent(static_cast<std::size_t>(cells));
    for (std::int64_t p = 0; p < cells; ++p) parent[static_cast<std::size_t>(p)] = static_cast<int>(p);
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            const std::int64_t p = static_cast<std::int64_t>(i) * cols + j;
            if (j + 1 < cols && right[static_cast<std::size_t>(p)] == 0) unite(parent, static_cast<int>(p), static_cast<int>(p + 1));
            if (i + 1 < lines && down[static_cast<std::size_t>(p)] == 0) unite(parent, static_cast<int>(p), static_cast<int>(p + cols));
        }
    }
    out.face.resize(static_cast<std::size_t>(cells));
    std::vector<int> number(static_cast<std::size_t>(cells), -1);
    int faces = 0;
    for (std::int64_t p = 0; p < cells; ++p) {
        const int root = find(parent, static_cast<int>(p));
        int& n = number[static_cast<std::size_t>(root)];
        if (n < 0) n = faces++;
        out.face[static_cast<std::size_t>(p)] = n;
    }
    parent = std::vector<int>();
    number = std::vector<int>();
    out.reaches_edge.assign(static_cast<std::size_t>(faces), 0);
    for (int j = 0; j < cols; ++j) {
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(j)])] = 1;
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(cells - cols + j)])] = 1;
    }
    for (int i = 0; i < lines; ++i) {
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(static_cast<std::int64_t>(i) * cols)])] = 1;
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(static_cast<std::int64_t>(i) * cols + cols - 1)])] = 1;
    }
    // The lines bounding each face: on a step crossed once, the line bounds
    // both ends' faces; on a step crossed several times, the first line
    // bounds the first pixel's face and the last the other's.
    std::vector<std::pair<int, int>> pairs;  // (face, line)
    std::vector<Crossing> several;
    const auto other_end = [&](std::int64_t step) { return (step >> 1) + ((step & 1) ? cols : 1); };
    const auto add = [&](std::int64_t pixel, int line) {
        const int f = out.face[static_cast<std::size_t>(pixel)];
        // Neighbouring crossings mostly repeat the last pairs.
        const std::size_t n = pairs.size();
        if (n > 0 && pairs[n - 1] == std::make_pair(f, line)) return;
        if (n > 1 && pairs[n - 2] == std::make_pair(f, line)) return;
        pairs.emplace_back(f, line);
    };
    for (const auto& part : found) {
        for (const Crossing& c : part) {
            const std::int64_t p = c.step >> 1;
            const unsigned char n = (c.step & 1) ? down[static_cast<std::size_t>(p)] : right[static_cast<std::size_t>(p)];
            if (n == 1) {
                add(p, c.line);
                add(other_end(c.step), c.line);
            } else {
                several.push_back(c);
            }
        }
    }
    found = std::vector<std::vector<Crossing>>();
    // The first line straight out of the map from each border pixel.
    const std::int64_t rays = 2 * static_cast<std::int64_t>(cols) + 2 * static_cast<std::int64_t>(lines);
    std::vector<std::pair<double, int>> out_of_map(static_cast<std::size_t>(rays), {-1.0, -1});
    for (const LineSegment& s : segs) {
        segment_border_crossings(s, lines, cols, [&](std::int64_t ray, double t, int line) {
            auto& r = out_of_map[static_cast<std::size_t>(ray)];
            if (r.second < 0 || t < r.first || (t == r.first && line < r.second)) r = {t, line};
        });
    }
    for (std::int64_t ray = 0; ray < rays; ++ray) {
        const int line = out_of_map[static_cast<std::size_t>(ray)].second;
        if (line < 0) continue;
        std::int64_t pixel = 0;
        if (ray < cols) {
            pixel = ray;
        } else if (ray < 2 * static_cast<std::int64_t>(cols)) {
            pixel = cells - cols + (ray - cols);
        } else if (ray < 2 * static_cast<std::int64_t>(cols) + lines) {
            pixel = (ray - 2 * static_cast<std::int64_t>(cols)) * cols;
        } else {
            pixel = (ray - 2 * static_cast<std::int64_t>(cols) - lines) * cols + cols - 1;
        }
        add(pixel, line);
    }
    std::sort(several.begin(), several.end());
    for (std::size_t a = 0; a < several.size();) {
        std::size_t b = a + 1;
        while (b < several.size() && several[b].step == several[a].step) ++b;
        add(several[a].step >> 1, several[a].line);
        add(other_end(several[a].step), several[b - 1].line);
        a = b;
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    out.bounding.assign(static_cast<std::size_t>(faces), {});
    for (const auto& [f, line] : pairs) out.bounding[static_cast<std::size_t>(f)].push_back(line);
}
