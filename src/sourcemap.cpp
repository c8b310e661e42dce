/*
 * Tags each cell of itab3 with the phase that gave its altitude, then turns the tags into area
 * counts, a raster of one byte per pixel and percentages on stderr. mark_input_pixels has to come
 * first because it overwrites the whole map; later marks claim only cells still 0, so the order of
 * the calls decides each code. write_source_map fills the pixel counts that print_source_summary
 * reads.
 */
#include "sourcemap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "fileset.h"
#include "run.h"

// Each thread writes only the lines of its own iterations, so the loop needs no locking.
void mark_input_pixels(Run& run) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        for (int j = 0; j < run.nb_col; ++j) {
            run.itab3[i][j] = run.itab[i][j] != empty_value ? source_contour : source_empty;
        }
    }
}

// A cell that already has a code keeps it, so this must run after each phase and before the next
// one fills more cells; otherwise both phases' pixels get the same code.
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
    // An entry that is its own parent is a root, and each root stands for one component.
    std::vector<std::int64_t> parent;
    // Pixel totals are current only at roots; a merged root keeps its old value.
    std::vector<std::int64_t> size;

    std::int64_t add(std::int64_t length) {
        parent.push_back(static_cast<std::int64_t>(parent.size()));
        size.push_back(length);
        return parent.back();
    }
    std::int64_t find(std::int64_t r) {
        while (parent[r] != r) {
            // Path halving: each step links r to its grandparent, which shortens later searches
            // without recursion.
            parent[r] = parent[parent[r]];
            r = parent[r];
        }
        return r;
    }
    void unite(std::int64_t a, std::int64_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        // The smaller tree goes under the larger, which keeps the parent chains short.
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
    // Only the spans of two lines are held at a time; components that meet further down are joined
    // through their ids.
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
            // The scan starts at a but leaves a in place, since one span above can touch several
            // runs here: with 0-5 above, runs 0-1 and 4-5 both join it. Sharing a column is
            // required, so a span ending at 3 does not join a run starting at 4.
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

// The zone count needs cells still coded 0, so it must precede marking the interpolated pixels;
// the empty-area count reads itab as it stands at the call. The largest zone is discarded.
void count_areas(Run& run, SourceCensus& census) {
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

std::string source_map_path(const Run& run) {
    std::string base = run.files.f4.path;
    // With area_m4.raw, 11 characters shrink to 4 and the result is area_source.raw; a path under
    // 7 characters is kept whole.
    if (base.size() >= 7) base.resize(base.size() - 7);  // drop "_m4.raw"
    return base + "_source.raw";
}

void write_source_map(Run& run, SourceCensus& census) {
    for (auto& n : census.pixels) n = 0;
    const auto n = static_cast<std::size_t>(run.nb_col);
    std::vector<unsigned char> line(n);
    const std::string path = source_map_path(run);
    // The map is an addition to the six outputs: when it cannot be created
    // (a name too long for the file system, say) the run goes on without it.
    OutputFile* raw = run.files.add_extra(path);
    if (raw == nullptr) {
        std::fprintf(stderr, "talveron: warning: cannot create the source map %s (%s): skipped\n", path.c_str(),
                     std::strerror(errno));
    }
    for (int i = 0; i < run.nb_lig; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const unsigned short c = run.itab3[i][j];
            line[j] = static_cast<unsigned char>(c);
            // Counting goes on even when no file could be created, so the summary stays complete.
            // A code of 5 or more is counted under 0, which keeps the index inside the array.
            ++census.pixels[c < 5 ? c : 0];
        }
        if (raw != nullptr) raw->write(line.data(), n);
    }
}

void print_source_summary(const Run& run, const SourceCensus& census) {
    // Multiplying as doubles avoids int overflow on large grids.
    const double total = static_cast<double>(run.nb_lig) * static_cast<double>(run.nb_col);
    const char* names[5] = {"still empty", "contour pixels (input)", "interpolated between two contours",
                            "stamped by the dilation", "filled by the averaging"};
    std::fprintf(stderr, "talveron: where the %lld pixels of the surface come from:\n",
                 static_cast<long long>(total));
    for (int code : {1, 2, 3, 4, 0}) {
        std::fprintf(stderr, "talveron:   %d %-34s %12lld  %5.1f%%\n", code, names[code],
                     static_cast<long long>(census.pixels[code]),
                     total > 0 ? 100.0 * static_cast<double>(census.pixels[code]) / total : 0.0);
    }
    std::fprintf(stderr, "talveron:   band zones labelled: %lld\n", static_cast<long long>(census.band_zones));
    std::fprintf(stderr, "talveron:   areas left to the gap filling: %lld, the largest %lld pixels\n",
                 static_cast<long long>(census.empty_areas), static_cast<long long>(census.largest_empty_area));
}
