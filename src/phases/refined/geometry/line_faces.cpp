#include "line_faces.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <omp.h>

#include "runs.h"

namespace {

struct Crossing {
    std::int64_t step;  // 2 * first pixel, + 1 for a step down
    double t;
    int line;
    bool operator<(const Crossing& o) const { return step != o.step ? step < o.step : (t != o.t ? t < o.t : line < o.line); }
};

// Every crossing of a line with a step between two pixels, segment by
// segment on the threads, in the segments' order.
std::vector<std::vector<Crossing>> step_crossings(const std::vector<LineSegment>& segs, int lines, int cols, bool threads) {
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
    return found;
}

// How many lines cross each step to the right and down (at most 2
// counted): none lets the two pixels join.
struct StepCounts {
    std::vector<unsigned char> right, down;
    unsigned char of(std::int64_t step) const {
        return (step & 1) ? down[static_cast<std::size_t>(step >> 1)] : right[static_cast<std::size_t>(step >> 1)];
    }
};

StepCounts count_crossings(const std::vector<std::vector<Crossing>>& found, std::int64_t cells) {
    StepCounts c;
    c.right.assign(static_cast<std::size_t>(cells), 0);
    c.down.assign(static_cast<std::size_t>(cells), 0);
    for (const auto& part : found) {
        for (const Crossing& x : part) {
            unsigned char& n = (x.step & 1) ? c.down[static_cast<std::size_t>(x.step >> 1)]
                                            : c.right[static_cast<std::size_t>(x.step >> 1)];
            if (n < 2) ++n;
        }
    }
    return c;
}

// Faces: pixels joined across the steps no line crosses, numbered by their
// first pixel in scan order; which of them reach the map's edge.
void number_faces(const StepCounts& crossed, int lines, int cols, LineFaces& out) {
    const std::int64_t cells = static_cast<std::int64_t>(lines) * cols;
    int faces = 0;
    {
        RunSets<int> joined;  // the root of a face is its first pixel
        joined.allocate(cells);
        for (std::int64_t p = 0; p < cells; ++p) joined.make(p);
        for (int i = 0; i < lines; ++i) {
            for (int j = 0; j < cols; ++j) {
                const std::int64_t p = static_cast<std::int64_t>(i) * cols + j;
                if (j + 1 < cols && crossed.right[static_cast<std::size_t>(p)] == 0) joined.join(p, p + 1);
                if (i + 1 < lines && crossed.down[static_cast<std::size_t>(p)] == 0) joined.join(p, p + cols);
            }
        }
        out.face.resize(static_cast<std::size_t>(cells));
        std::vector<int> number(static_cast<std::size_t>(cells), -1);
        for (std::int64_t p = 0; p < cells; ++p) {
            int& n = number[static_cast<std::size_t>(joined.find(p))];
            if (n < 0) n = faces++;
            out.face[static_cast<std::size_t>(p)] = n;
        }
    }
    out.reaches_edge.assign(static_cast<std::size_t>(faces), 0);
    for (int j = 0; j < cols; ++j) {
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(j)])] = 1;
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(cells - cols + j)])] = 1;
    }
    for (int i = 0; i < lines; ++i) {
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(static_cast<std::int64_t>(i) * cols)])] = 1;
        out.reaches_edge[static_cast<std::size_t>(out.face[static_cast<std::size_t>(static_cast<std::int64_t>(i) * cols + cols - 1)])] = 1;
    }
}

// The lines bounding each face, from the crossings and, for the faces on
// the border, the first line straight out of the map.
void bounding_lines(const std::vector<LineSegment>& segs, const std::vector<std::vector<Crossing>>& found,
                    const StepCounts& crossed, int lines, int cols, LineFaces& out) {
    const std::int64_t cells = static_cast<std::int64_t>(lines) * cols;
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
            const unsigned char n = crossed.of(c.step);
            if (n == 1) {
                add(p, c.line);
                add(other_end(c.step), c.line);
            } else {
                several.push_back(c);
            }
        }
    }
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
    out.bounding.assign(out.reaches_edge.size(), {});
    for (const auto& [f, line] : pairs) out.bounding[static_cast<std::size_t>(f)].push_back(line);
}

}  // namespace

void label_line_faces(const ContourLines& contours, int lines, int cols, LineFaces& out) {
    out = LineFaces{};
    out.lines = lines;
    out.cols = cols;
    const std::int64_t cells = static_cast<std::int64_t>(lines) * cols;
    if (cells <= 0) return;
    const bool threads = cells >= (std::int64_t{1} << 16) && !omp_in_parallel();
    const std::vector<std::vector<Crossing>> found = step_crossings(contours.segments, lines, cols, threads);
    const StepCounts crossed = count_crossings(found, cells);
    number_faces(crossed, lines, cols, out);
    bounding_lines(contours.segments, found, crossed, lines, cols, out);
}
