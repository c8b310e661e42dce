#include "contour_field.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <omp.h>

#include "run.h"
#include "sourcemap.h"

bool Area::bounded_by(int l) const { return std::binary_search(levels.begin(), levels.end(), l); }

namespace {

struct Span {
    int first;
    int last;
};

struct UnionFind {
    std::vector<std::int64_t> parent;
    std::int64_t find(std::int64_t r) {
        while (parent[r] != r) {
            parent[r] = parent[parent[r]];
            r = parent[r];
        }
        return r;
    }
    void unite(std::int64_t a, std::int64_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (b < a) std::swap(a, b);
        parent[b] = a;  // the earlier run stays the root
    }
};

// Areas: runs of pixels that are not contour pixels (`spans`, line by
// line), joined with the overlapping runs of the line above; numbered in the
// scan order of their first pixel.  Then their grid, boxes, edges and
// boundary levels, the latter from the contour pixels of each block of lines
// (`contours`, in scan order).
void label_areas(const Run& run, ContourField& f, std::vector<std::vector<Span>>& spans,
                 const std::vector<std::vector<std::int64_t>>& contours) {
    const int lines = f.lines;
    const int cols = f.cols;
    const bool threads = worth_threads(run);
    std::vector<std::int64_t> offset(static_cast<std::size_t>(lines) + 1, 0);
    for (int i = 0; i < lines; ++i) offset[i + 1] = offset[i] + static_cast<std::int64_t>(spans[i].size());
    UnionFind uf;
    uf.parent.resize(static_cast<std::size_t>(offset[lines]));
    for (std::int64_t r = 0; r < offset[lines]; ++r) uf.parent[r] = r;
    for (int i = 1; i < lines; ++i) {
        const std::vector<Span>& above = spans[i - 1];
        std::size_t a = 0;
        for (std::size_t n = 0; n < spans[i].size(); ++n) {
            const Span& s = spans[i][n];
            while (a < above.size() && above[a].last < s.first) ++a;
            for (std::size_t b = a; b < above.size() && above[b].first <= s.last; ++b) {
                uf.unite(offset[i] + static_cast<std::int64_t>(n), offset[i - 1] + static_cast<std::int64_t>(b));
            }
        }
    }
    std::vector<int> id_of(static_cast<std::size_t>(offset[lines]), -1);
    for (int i = 0; i < lines; ++i) {
        for (std::size_t n = 0; n < spans[i].size(); ++n) {
            const std::int64_t r = offset[i] + static_cast<std::int64_t>(n);
            const std::int64_t root = uf.find(r);
            if (id_of[root] < 0) {
                id_of[root] = static_cast<int>(f.areas.size());
                f.areas.emplace_back();
                f.areas.back().box = Rect{i, i, spans[i][n].first, spans[i][n].last};
            }
            const int id = id_of[root];
            id_of[r] = id;
            Area& a = f.areas[id];
            const Span& s = spans[i][n];
            a.box.line_hi = i;
            a.box.col_lo = std::min(a.box.col_lo, s.first);
            a.box.col_hi = std::max(a.box.col_hi, s.last);
            if (i == 0 || i == lines - 1 || s.first == 0 || s.last == cols - 1) a.reaches_edge = true;
        }
    }
    // Every cell of the grid: the area's number, -1 between the runs.
#pragma omp parallel for schedule(static) if (threads)
    for (int i = 0; i < lines; ++i) {
        int* area = f.area[i];
        int next = 0;
        for (std::size_t n = 0; n < spans[i].size(); ++n) {
            const int id = id_of[offset[i] + static_cast<std::int64_t>(n)];
            std::fill(area + next, area + spans[i][n].first, -1);
            std::fill(area + spans[i][n].first, area + spans[i][n].last + 1, id);
            next = spans[i][n].last + 1;
        }
        std::fill(area + next, area + cols, -1);
    }
    spans.clear();

    // Boundary levels: the levels of the contour pixels beside each area
    // (a pair is listed again only when it changes along the scan).
    const int blocks = static_cast<int>(contours.size());
    std::vector<std::vector<std::pair<int, int>>> found(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        auto& out = found[static_cast<std::size_t>(b)];
        std::pair<int, int> recent[4] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
        for (const std::int64_t p : contours[static_cast<std::size_t>(b)]) {
            const int i = static_cast<int>(p / cols);
            const int j = static_cast<int>(p % cols);
            const int l = f.level[i][j];
            const auto add = [&](int a, int side) {
                if (a < 0 || (recent[side].first == a && recent[side].second == l)) return;
                recent[side] = {a, l};
                out.emplace_back(a, l);
            };
            if (i > 0) add(f.area[i - 1][j], 0);
            if (j > 0) add(f.area[i][j - 1], 1);
            if (j + 1 < cols) add(f.area[i][j + 1], 2);
            if (i + 1 < lines) add(f.area[i + 1][j], 3);
        }
    }
    std::vector<int> last(f.areas.size(), -1);  // the level last added to each area
    for (const auto& l : found) {
        for (const auto& e : l) {
            if (last[static_cast<std::size_t>(e.first)] == e.second) continue;
            last[static_cast<std::size_t>(e.first)] = e.second;
            Area& area = f.areas[static_cast<std::size_t>(e.first)];
            if (!area.bounded_by(e.second)) {
                area.levels.insert(std::lower_bound(area.levels.begin(), area.levels.end(), e.second), e.second);
            }
        }
    }
    found.clear();
#pragma omp parallel for schedule(dynamic, 64) if (threads)
    for (std::size_t a = 0; a < f.areas.size(); ++a) {
        Area& area = f.areas[a];
        if (area.levels.size() == 1) {
            area.kind = area.reaches_edge ? AreaKind::edge : AreaKind::summit;
        } else if (area.levels.size() == 2) {
            const std::int64_t gap =
                static_cast<std::int64_t>(f.values[area.levels[1]]) - f.values[area.levels[0]];
            area.kind = gap == std::llabs(run.interval) ? AreaKind::band : AreaKind::mixed;
        } else if (area.levels.size() > 2) {
            area.kind = AreaKind::mixed;
        }
    }
}

}  // namespace

void build_contour_field(Run& run, ContourField& f) {
    f.lines = run.nb_lig;
    f.cols = run.nb_col;
    f.level = run.itab1;
    f.area = run.itab2;
    f.areas.clear();
    f.boundary.clear();

    // Levels: the distinct altitudes of the contour pixels, found block by
    // block of lines, with the contour pixels of each block in scan order.
    const bool threads = worth_threads(run);
    const int blocks = threads ? std::max(1, omp_get_max_threads()) : 1;
    std::vector<std::vector<int>> found(static_cast<std::size_t>(blocks));
    std::vector<std::vector<std::int64_t>> pixels(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        std::vector<int>& v = found[static_cast<std::size_t>(b)];
        const int i0 = static_cast<int>(static_cast<std::int64_t>(f.lines) * b / blocks);
        const int i1 = static_cast<int>(static_cast<std::int64_t>(f.lines) * (b + 1) / blocks);
        for (int i = i0; i < i1; ++i) {
            const unsigned short* const code = run.itab3[i];
            const int* const value = run.itab[i];
            // Sixteen pixels at a time are looked at without a branch, and
            // passed over when none is a contour pixel (most are not).
            for (int j0 = 0; j0 < f.cols; j0 += 16) {
                const int j1 = std::min(f.cols, j0 + 16);
                unsigned any = 0;
                for (int j = j0; j < j1; ++j) any |= static_cast<unsigned>(code[j] == source_contour);
                if (any == 0) continue;
                for (int j = j0; j < j1; ++j) {
                    if (code[j] != source_contour) continue;
                    pixels[static_cast<std::size_t>(b)].push_back(static_cast<std::int64_t>(i) * f.cols + j);
                    if (v.empty() || v.back() != value[j]) v.push_back(value[j]);
                }
            }
            if (v.size() > (std::size_t{1} << 16)) {  // keep the list short on the way
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
            }
        }
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    f.values.clear();
    for (const auto& v : found) f.values.insert(f.values.end(), v.begin(), v.end());
    std::sort(f.values.begin(), f.values.end());
    f.values.erase(std::unique(f.values.begin(), f.values.end()), f.values.end());
    // The level grid from the lists (-1 elsewhere), and the runs of
    // pixels between the contour pixels of each line.
    std::vector<std::vector<Span>> spans(static_cast<std::size_t>(f.lines));
    // The level of each listed contour pixel, in the lists' order.
    std::vector<std::vector<int>> levels(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static, 1) num_threads(blocks) if (threads)
    for (int b = 0; b < blocks; ++b) {
        const std::vector<std::int64_t>& list = pixels[static_cast<std::size_t>(b)];
        std::vector<int>& listed_levels = levels[static_cast<std::size_t>(b)];
        listed_levels.resize(list.size());
        std::size_t at = 0;
        const int i0 = static_cast<int>(static_cast<std::int64_t>(f.lines) * b / blocks);
        const int i1 = static_cast<int>(static_cast<std::int64_t>(f.lines) * (b + 1) / blocks);
        int last_value = 0;
        int last_level = -1;
        for (int i = i0; i < i1; ++i) {
            int* const level = f.level[i];
            std::fill(level, level + f.cols, -1);
            const std::int64_t line_end = static_cast<std::int64_t>(i + 1) * f.cols;
            int next = 0;  // the first column of the current run
            for (; at < list.size() && list[at] < line_end; ++at) {
                const int j = static_cast<int>(list[at] - static_cast<std::int64_t>(i) * f.cols);
                if (j > next) spans[static_cast<std::size_t>(i)].push_back(Span{next, j - 1});
                next = j + 1;
                const int v = run.itab[i][j];
                if (last_level < 0 || v != last_value) {
                    last_value = v;
                    last_level =
                        static_cast<int>(std::lower_bound(f.values.begin(), f.values.end(), v) - f.values.begin());
                }
                level[j] = last_level;
                listed_levels[at] = last_level;
            }
            if (next < f.cols) spans[static_cast<std::size_t>(i)].push_back(Span{next, f.cols - 1});
        }
    }
    label_areas(run, f, spans, pixels);

    // The pixels of each level, in scan order.
    std::vector<std::size_t> count(f.values.size(), 0);
    for (const auto& l : levels) {
        for (const int level : l) ++count[static_cast<std::size_t>(level)];
    }
    f.of_level.assign(f.values.size(), {});
    for (std::size_t l = 0; l < f.values.size(); ++l) f.of_level[l].reserve(count[l]);
    for (std::size_t b = 0; b < pixels.size(); ++b) {
        for (std::size_t n = 0; n < pixels[b].size(); ++n) {
            f.of_level[static_cast<std::size_t>(levels[b][n])].push_back(pixels[b][n]);
        }
    }
    f.contour_blocks = std::move(pixels);
}

std::vector<std::int64_t> boundary_of_level(const ContourField& f, int a, int level) {
    std::vector<std::int64_t> out;
    for (const std::int64_t p : f.boundary[a]) {
        if (f.level[p / f.cols][p % f.cols] == level) out.push_back(p);
    }
    return out;  // pixel numbers grow with the line
}

std::int64_t nearest_on_line_order(const ContourField& f, const std::vector<std::int64_t>& pixels, int line,
                                   int column, std::int64_t& found, std::int64_t bound) {
    std::int64_t best = -1;
    if (bound >= 0) {
        best = bound;
        found = std::numeric_limits<std::int64_t>::max();
    }
    if (pixels.empty()) return best;
    const std::int64_t cols = f.cols;
    const auto start = std::lower_bound(pixels.begin(), pixels.end(), static_cast<std::int64_t>(line) * cols);
    const auto consider = [&](std::int64_t p) {
        const std::int64_t di = p / cols - line;
        const std::int64_t dj = p % cols - column;
        const std::int64_t d2 = di * di + dj * dj;
        if (best < 0 || d2 < best || (d2 == best && p < found)) {
            best = d2;
            found = p;
        }
    };
    // Outwards, below and above the line, until the line distance alone is
    // no better than the best found.
    for (auto it = start; it != pixels.end(); ++it) {
        const std::int64_t di = *it / cols - line;
        if (best >= 0 && di * di >= best) break;
        consider(*it);
    }
    for (auto it = start; it != pixels.begin();) {
        --it;
        const std::int64_t di = line - *it / cols;
        if (best >= 0 && di * di >= best) break;
        consider(*it);
    }
    return best;
}

Nearests boundary_distances(const ContourField& f, int a, int level,
                            const std::vector<std::int64_t>& queries) {
    const std::vector<std::int64_t> edge = boundary_of_level(f, a, level);
    if (edge.empty()) return Nearests(queries.size(), Nearest{});
    const Area& area = f.areas[a];
    const Rect box{std::max(0, area.box.line_lo - 1), std::min(f.lines - 1, area.box.line_hi + 1),
                   std::max(0, area.box.col_lo - 1), std::min(f.cols - 1, area.box.col_hi + 1)};
    // A search costs about the boundary pixels within reach of each query;
    // the transform, a few operations per pixel of the box.
    if (static_cast<double>(queries.size()) * 64 < static_cast<double>(box.cells())) {
        Nearests out(queries.size());  // each element written below
        for (std::size_t q = 0; q < queries.size(); ++q) {
            std::int64_t from = -1;
            const std::int64_t d2 = nearest_on_line_order(f, edge, static_cast<int>(queries[q] / f.cols),
                                                          static_cast<int>(queries[q] % f.cols), from);
            out[q] = Nearest{std::sqrt(static_cast<double>(d2)), level, from};
        }
        return out;
    }
    const int width = box.col_hi - box.col_lo + 1;
    const std::int64_t cells = box.cells();
    const std::unique_ptr<unsigned char[]> source(new unsigned char[static_cast<std::size_t>(cells)]);
    const std::int64_t count = static_cast<std::int64_t>(edge.size());
#pragma omp parallel if (cells >= (std::int64_t{1} << 16) && !omp_in_parallel())
    {
#pragma omp for schedule(static)
        for (std::int64_t c = 0; c < cells; ++c) source[c] = 0;
#pragma omp for schedule(static)
        for (std::int64_t e = 0; e < count; ++e) {
            const int i = static_cast<int>(edge[e] / f.cols);
            const int j = static_cast<int>(edge[e] % f.cols);
            source[static_cast<std::size_t>(i - box.line_lo) * width + (j - box.col_lo)] = 1;
        }
    }
    return nearest_in(
        f, box,
        [&](int i, int j) { return source[static_cast<std::size_t>(i - box.line_lo) * width + (j - box.col_lo)] != 0; },
        queries);
}

void collect_boundaries(const Run& run, ContourField& f, const std::vector<char>& wanted) {
    const int lines = f.lines;
    const int cols = f.cols;
    const int blocks = static_cast<int>(f.contour_blocks.size());
    std::vector<std::vector<std::pair<int, std::int64_t>>> found(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static, 1) num_threads(std::max(1, blocks)) if (worth_threads(run))
    for (int b = 0; b < blocks; ++b) {
        auto& out = found[static_cast<std::size_t>(b)];
        for (const std::int64_t p : f.contour_blocks[static_cast<std::size_t>(b)]) {
            const int i = static_cast<int>(p / cols);
            const int j = static_cast<int>(p % cols);
            int seen[4];
            int count = 0;
            const auto add = [&](int a) {
                if (a < 0 || !wanted[static_cast<std::size_t>(a)]) return;
                for (int k = 0; k < count; ++k) {
                    if (seen[k] == a) return;
                }
                seen[count++] = a;
                out.emplace_back(a, p);
            };
            if (i > 0) add(f.area[i - 1][j]);
            if (j > 0) add(f.area[i][j - 1]);
            if (j + 1 < cols) add(f.area[i][j + 1]);
            if (i + 1 < lines) add(f.area[i + 1][j]);
        }
    }
    f.boundary.assign(f.areas.size(), {});
    for (const auto& l : found) {
        for (const auto& e : l) f.boundary[static_cast<std::size_t>(e.first)].push_back(e.second);
    }
}
