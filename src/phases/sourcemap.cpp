#include "sourcemap.h"

#include <algorithm>
#include <cstdint>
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

// Union-find over the runs of a line-by-line scan.
struct Runs {
    std::vector<std::int64_t> parent;
    std::vector<std::int64_t> size;

    std::int64_t add(std::int64_t length) {
        parent.push_back(static_cast<std::int64_t>(parent.size()));
        size.push_back(length);
        return parent.back();
    }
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
        if (size[a] < size[b]) std::swap(a, b);
        parent[b] = a;
        size[a] += size[b];
    }
};

struct Span {
    int first, last;
    std::int64_t id;
};

// Number of 4-connected components of the pixels where in(i, j) holds, and
// the pixel count of the largest.  Runs of a line join the runs of the line
// above whose columns overlap theirs.
template <typename Pred>
void count_components(int nb_lig, int nb_col, Pred in, std::int64_t& count, std::int64_t& largest) {
    Runs runs;
    std::vector<Span> above, here;
    for (int i = 0; i < nb_lig; ++i) {
        here.clear();
        std::size_t a = 0;
        for (int j = 0; j < nb_col;) {
            if (!in(i, j)) {
                ++j;
                continue;
            }
            const int first = j;
            while (j < nb_col && in(i, j)) ++j;
            const Span s{first, j - 1, runs.add(j - first)};
            while (a < above.size() && above[a].last < s.first) ++a;
            for (std::size_t b = a; b < above.size() && above[b].first <= s.last; ++b) runs.unite(s.id, above[b].id);
            here.push_back(s);
        }
        std::swap(above, here);
    }
    count = 0;
    largest = 0;
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(runs.parent.size()); ++r) {
        if (runs.parent[r] == r) {
            ++count;
            largest = std::max(largest, runs.size[r]);
        }
    }
}

}  // namespace

void count_areas(const Run& run, SourceCensus& census) {
    std::int64_t largest = 0;
    // A band zone: a pixel empty in the input that carries a band number.
    count_components(
        run.nb_lig, run.nb_col,
        [&](int i, int j) { return run.itab3[i][j] == source_empty && run.tab[i][j] != 0; },
        census.band_zones, largest);
    count_components(
        run.nb_lig, run.nb_col,
        [&](int i, int j) { return run.itab[i][j] == empty_value; }, census.empty_areas,
        census.largest_empty_area);
}
