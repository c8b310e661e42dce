#include "sourcemap.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "run.h"

void mark_input_pixels(Run& run) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        for (int j = 0; j < run.nb_col; ++j) {
            run.itab3[i][j] = run.itab[i][j] != empty_value ? source_contour : source_empty;
        }
    }
}

void mark_filled_pixels(Run& run, SourceCode code) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        for (int j = 0; j < run.nb_col; ++j) {
            if (run.itab3[i][j] == source_empty && run.itab[i][j] != empty_value) run.itab3[i][j] = code;
        }
    }
}

namespace {

// Union-find over the runs of a line-by-line scan, numbered in scan order,
// by size: the root of a set holds the pixel count of its component.  The
// tables are left unset on allocation: whoever fills them writes every
// entry.
struct Runs {
    std::unique_ptr<std::int64_t[]> parent;
    std::unique_ptr<std::int64_t[]> size;
    std::int64_t count = 0;

    void allocate(std::int64_t n) {
        parent = std::make_unique_for_overwrite<std::int64_t[]>(static_cast<std::size_t>(n));
        size = std::make_unique_for_overwrite<std::int64_t[]>(static_cast<std::size_t>(n));
        count = n;
    }
    std::int64_t find(std::int64_t r) {
        while (parent[r] != r) {
            parent[r] = parent[parent[r]];
            r = parent[r];
        }
        return r;
    }
    // Root of r without writing, for concurrent readers.
    std::int64_t root(std::int64_t r) const {
        while (parent[r] != r) r = parent[r];
        return r;
    }
    void unite(std::int64_t a, std::int64_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (size[a] < size[b]) std::swap(a, b);
        parent[b] = a;
        size[a] += size[b];
    }
};

struct Span {
    int first, last;
};

// The runs of line i where in(i, j) holds, left to right.
template <typename Pred>
void spans_of_line(int i, int nb_col, Pred& in, std::vector<Span>& out) {
    out.clear();
    for (int j = 0; j < nb_col;) {
        if (!in(i, j)) {
            ++j;
            continue;
        }
        const int first = j;
        while (j < nb_col && in(i, j)) ++j;
        out.push_back({first, j - 1});
    }
}

// Joins the overlapping runs of two neighbour lines, numbered from up and
// down.
void join_lines(Runs& runs, const std::vector<Span>& above, std::int64_t up, const std::vector<Span>& here,
                std::int64_t down) {
    std::size_t a = 0;
    for (std::size_t h = 0; h < here.size(); ++h) {
        while (a < above.size() && above[a].last < here[h].first) ++a;
        for (std::size_t b = a; b < above.size() && above[b].first <= here[h].last; ++b) {
            runs.unite(down + static_cast<std::int64_t>(h), up + static_cast<std::int64_t>(b));
        }
    }
}

struct ZoneSpan {
    int line, first, last;
    std::int64_t id;
};

// The spans of a scan, unset on allocation like the runs' tables.
struct ZoneSpans {
    std::unique_ptr<ZoneSpan[]> at;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    const ZoneSpan& operator[](std::size_t k) const { return at[k]; }
};

// The runs of the pixels where in(i, j) holds, numbered in scan order, in
// `runs`, each joined with the runs of the line above whose columns overlap
// its own; with `spans`, each run's line and columns there too (spans[k].id
// is k).  Strips of lines on several threads, then across the strip borders:
// which runs end up joined does not depend on the order of the joins, nor do
// the sizes of the sets.  Runs are numbered strip by strip (a count per
// strip, not per line, so that a grid of a single column costs no table of
// its lines).  No exception leaves the parallel loops: the first one is
// thrown after them.
template <typename Pred>
void connected_runs(const Run& run, Pred in, Runs& runs, ZoneSpans* spans) {
    const int nb_lig = run.nb_lig;
    const int nb_col = run.nb_col;
    const bool threads = worth_threads(run);
    const int strips = threads ? std::clamp(4 * omp_get_max_threads(), 1, nb_lig) : 1;
    auto strip_begin = [&](int s) { return static_cast<int>(static_cast<std::int64_t>(nb_lig) * s / strips); };
    std::vector<std::int64_t> first(static_cast<std::size_t>(strips) + 1, 0);  // first run of each strip
    std::exception_ptr error;
#pragma omp parallel if (threads)
    {
        std::vector<Span> here;
#pragma omp for schedule(dynamic, 1)
        for (int s = 0; s < strips; ++s) {
            try {
                std::int64_t count = 0;
                for (int i = strip_begin(s); i < strip_begin(s + 1); ++i) {
                    spans_of_line(i, nb_col, in, here);
                    count += static_cast<std::int64_t>(here.size());
                }
                first[static_cast<std::size_t>(s) + 1] = count;
            } catch (...) {
#pragma omp critical
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    for (int s = 0; s < strips; ++s) first[s + 1] += first[s];
    runs.allocate(first[strips]);
    if (spans != nullptr) {
        spans->at = std::make_unique_for_overwrite<ZoneSpan[]>(static_cast<std::size_t>(first[strips]));
        spans->count = static_cast<std::size_t>(first[strips]);
    }
#pragma omp parallel if (threads)
    {
        std::vector<Span> above, here;
#pragma omp for schedule(dynamic, 1)
        for (int s = 0; s < strips; ++s) {
            try {
                // Every write stays among the strip's own runs.
                std::int64_t base = first[s], up = 0;
                for (int i = strip_begin(s); i < strip_begin(s + 1); ++i) {
                    spans_of_line(i, nb_col, in, here);
                    for (std::size_t h = 0; h < here.size(); ++h) {
                        const std::int64_t x = base + static_cast<std::int64_t>(h);
                        runs.parent[x] = x;
                        runs.size[x] = here[h].last - here[h].first + 1;
                        if (spans != nullptr) spans->at[static_cast<std::size_t>(x)] = {i, here[h].first, here[h].last, x};
                    }
                    if (i > strip_begin(s)) join_lines(runs, above, up, here, base);
                    up = base;
                    base += static_cast<std::int64_t>(here.size());
                    std::swap(above, here);
                }
            } catch (...) {
#pragma omp critical
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    // Across each border: the last line of the strip above ends where the
    // strip's own runs begin.
    std::vector<Span> above, here;
    for (int s = 1; s < strips; ++s) {
        const int i = strip_begin(s);
        if (i == strip_begin(s - 1)) continue;  // the strip above holds no line
        spans_of_line(i - 1, nb_col, in, above);
        spans_of_line(i, nb_col, in, here);
        join_lines(runs, above, first[s] - static_cast<std::int64_t>(above.size()), here, first[s]);
    }
}

// Number of 4-connected components of the pixels where in(i, j) holds, and
// the pixel count of the largest.
template <typename Pred>
void count_components(const Run& run, Pred in, std::int64_t& count, std::int64_t& largest) {
    Runs runs;
    connected_runs(run, in, runs, nullptr);
    count = 0;
    largest = 0;
    for (std::int64_t r = 0; r < runs.count; ++r) {
        if (runs.parent[r] == r) {
            ++count;
            largest = std::max(largest, runs.size[r]);
        }
    }
}

bool zone_pixel(const Run& run, int i, int j) { return run.itab3[i][j] == source_empty && run.tab[i][j] != 0; }

// The band zones as spans of lines, joined in `runs` where a span overlaps
// one of the line above.  Spans are in line order, left to right.
ZoneSpans band_zone_spans(const Run& run, Runs& runs) {
    ZoneSpans spans;
    connected_runs(run, [&run](int i, int j) { return zone_pixel(run, i, j); }, runs, &spans);
    return spans;
}

// Calls f(value) for every contour pixel that is a side neighbour of the
// span: the pixels above and below it, and those at either end.
template <typename F>
void boundary_contours(const Run& run, const ZoneSpan& s, F f) {
    auto visit = [&](int i, int j) {
        if (i >= 0 && i < run.nb_lig && j >= 0 && j < run.nb_col && run.itab3[i][j] == source_contour)
            f(run.itab[i][j]);
    };
    for (int j = s.first; j <= s.last; ++j) {
        visit(s.line - 1, j);
        visit(s.line + 1, j);
    }
    visit(s.line, s.first - 1);
    visit(s.line, s.last + 1);
}

}  // namespace

void find_band_zones(Run& run, SourceCensus& census) {
    Runs runs;
    const ZoneSpans spans = band_zone_spans(run, runs);
    const auto n = static_cast<std::int64_t>(spans.size());
    std::vector<std::int64_t> root(spans.size());
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (std::int64_t k = 0; k < n; ++k) root[k] = runs.root(spans[k].id);

    // A zone's pixels all carry its band; its boundary may hold only the
    // band's two bounds.  Contour pixels keep their input value in itab
    // through the interpolation.  Each span is judged on its own (in
    // parallel, reading only), then its zone takes the verdict.
    std::vector<char> span_mixed(spans.size(), 0);
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (std::int64_t k = 0; k < n; ++k) {
        const ZoneSpan& s = spans[k];
        const int band = run.tab[s.line][s.first];
        const int lower = run.mit[band], upper = run.mat[band];
        char m = 0;
        boundary_contours(run, s, [&](int v) { m |= static_cast<char>(v != lower && v != upper); });
        span_mixed[k] = m;
    }
    std::vector<char> mixed(static_cast<std::size_t>(runs.count), 0);
    for (std::int64_t k = 0; k < n; ++k) mixed[root[k]] |= span_mixed[k];

    // Zones in the order of their first pixel, line by line: of equally
    // large mixed zones the first is the largest.
    census.band_zones = census.mixed_zones = census.mixed_pixels = 0;
    census.largest_mixed_zone = census.largest_mixed_levels = 0;
    std::int64_t largest = -1;
    std::vector<char> counted(static_cast<std::size_t>(runs.count), 0);
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t r = root[k];
        if (counted[r]) continue;
        counted[r] = 1;
        ++census.band_zones;
        if (!mixed[r]) continue;
        ++census.mixed_zones;
        census.mixed_pixels += runs.size[r];
        if (runs.size[r] > census.largest_mixed_zone) {
            census.largest_mixed_zone = runs.size[r];
            largest = r;
        }
    }
    if (census.mixed_zones == 0) return;

    std::vector<int> levels;
    for (std::int64_t k = 0; k < n; ++k) {
        if (root[k] == largest) boundary_contours(run, spans[k], [&](int v) { levels.push_back(v); });
    }
    std::sort(levels.begin(), levels.end());
    census.largest_mixed_levels = std::unique(levels.begin(), levels.end()) - levels.begin();
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (std::int64_t k = 0; k < n; ++k) {
        if (!mixed[root[k]]) continue;
        const ZoneSpan& s = spans[k];
        for (int j = s.first; j <= s.last; ++j) run.itab3[s.line][j] = source_mixed_zone;
    }
}

void count_areas(const Run& run, SourceCensus& census) {
    count_components(
        run, [&](int i, int j) { return run.itab[i][j] == empty_value; }, census.empty_areas,
        census.largest_empty_area);
}

void count_source_codes(const Run& run, SourceCensus& census) {
    for (auto& n : census.pixels) n = 0;
    // Lines counted on several threads; the counts are sums.
#pragma omp parallel if (worth_threads(run))
    {
        std::int64_t counts[source_codes] = {};
#pragma omp for schedule(static)
        for (int i = 0; i < run.nb_lig; ++i) {
            const unsigned short* row = run.itab3[i];
            for (int j = 0; j < run.nb_col; ++j) ++counts[row[j] < source_codes ? row[j] : 0];
        }
#pragma omp critical
        for (int c = 0; c < source_codes; ++c) census.pixels[c] += counts[c];
    }
}
