#include "sourcemap.h"


#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "line_masks.h"
#include "pixel_index.h"
#include "parallel.h"
#include "run.h"
#include "runs.h"

void mark_input_pixels(const Run& run, const SourceMarkingGrids& grids) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        unsigned short* source = grids.source_map[i];
        const int* row = grids.altitudes[i];
#pragma omp simd
        for (int j = 0; j < run.nb_col; ++j) source[j] = row[j] != empty_value ? source_contour : source_empty;
    }
}

void mark_filled_pixels(const Run& run, const SourceMarkingGrids& grids, SourceCode code) {
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < run.nb_lig; ++i) {
        unsigned short* source = grids.source_map[i];
        const int* row = grids.altitudes[i];
        // Every code written, without a branch on the pixels, several at a
        // time.
#pragma omp simd
        for (int j = 0; j < run.nb_col; ++j) {
            source[j] = source[j] == source_empty && row[j] != empty_value ? static_cast<unsigned short>(code) : source[j];
        }
    }
}

namespace {

// The runs of a line-by-line scan joined into components (runs.h), the
// earlier run of two staying the root; the root holds the pixel count of
// its component.  Run numbers are Id, 32 bits when they fit, and so are
// the counts then (the grid has fewer than 2^32 pixels).  The counts are
// left unset on allocation: connected_runs writes every entry.
template <typename Size>
struct PixelCounts {
    Size* size;
    bool before(std::int64_t a, std::int64_t b) const { return a < b; }
    void merged(std::int64_t root, std::int64_t child) const { size[root] += size[child]; }
};

template <typename Id>
struct Runs {
    using Size = std::conditional_t<sizeof(Id) == 4, std::uint32_t, std::int64_t>;
    std::unique_ptr<Size[]> size;
    RunSets<Id, PixelCounts<Size>> sets;
    explicit Runs(std::int64_t n)
        : size(std::make_unique_for_overwrite<Size[]>(static_cast<std::size_t>(n))), sets(PixelCounts<Size>{size.get()}) {}
};

// A line's pixels are tested 64 at a time: in(i) gives the test of line i,
// a function of (j, len) whose bit k is set when column j + k belongs to a
// run, for k < len (len at most 64; the bits above stay clear).

// The runs of line i where in holds, left to right.
template <typename Pred>
const std::vector<Span>& spans_of_line(int i, int nb_col, const Pred& in, std::vector<Span>& out) {
    out.clear();
    for_each_run(0, nb_col, in(i), [&](int first, int last) { out.push_back({first, last}); });
    return out;
}

// The number of runs of line i where in holds.
template <typename Pred>
std::int64_t count_spans(int i, int nb_col, const Pred& in) {
    return count_runs_of_bits(0, nb_col, in(i));
}

// The lines of a scan in strips, one strip per task, with the first run of
// each strip: runs are numbered strip by strip (a count per strip, not per
// line, so that a grid of a single column costs no table of its lines).
struct RunStrips {
    Strips lines;
    bool threads = false;
    std::vector<std::int64_t> first;  // first run of each strip; first[lines.count] is the number of runs
};

// Bit k set when the 16-bit source[k] is source_empty and zone[k] is not 0,
// for k < len (len at most 64).
inline std::uint64_t zone_mask(const unsigned short* source, const zone_t* zone, int len) {
    static_assert(source_empty == 0 && sizeof(zone_t) == 2);
    std::uint64_t m = 0;
    int k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 8 <= len; k += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zone + k));
        const __m128i in = _mm_andnot_si128(_mm_cmpeq_epi16(z, zero), _mm_cmpeq_epi16(s, zero));
        const int bits = _mm_movemask_epi8(_mm_packs_epi16(in, zero)) & 0xff;
        m |= static_cast<std::uint64_t>(bits) << k;
    }
#endif
    for (; k < len; ++k) m |= static_cast<std::uint64_t>(source[k] == source_empty && zone[k] != 0) << k;
    return m;
}

template <typename Pred>
RunStrips count_runs(const Run& run, const Pred& in) {
    RunStrips strips;
    strips.threads = worth_threads(run);
    strips.lines = Strips(0, run.nb_lig, strips.threads ? std::clamp(4 * region_threads(), 1, run.nb_lig) : 1);
    strips.first = first_runs(strips.lines, strips.threads, [&](int i) { return count_spans(i, run.nb_col, in); });
    return strips;
}

// Whether the runs counted get 32-bit numbers: when they fit, on a grid
// that needs no wide pixel numbers (which tests may force, to cover the
// wide form).
inline bool narrow_runs(const Run& run, const RunStrips& strips) {
    return strips.first.back() < INT32_MAX && !gapfill::wide_indices(run);
}

// The runs of the pixels where in holds, numbered in scan order, joined
// into their components in `runs`; each run is handed to span(s, line,
// span, number) as its strip s finds it.
template <typename Id, typename Pred, typename OnSpan>
void connected_runs(const Run& run, const Pred& in, const RunStrips& strips, Runs<Id>& runs, OnSpan&& span) {
    const int nb_col = run.nb_col;
    connect_runs(
        runs.sets, strips.lines, strips.first, strips.threads,
        [&](int i, std::vector<Span>& out) -> const std::vector<Span>& { return spans_of_line(i, nb_col, in, out); },
        [&](int s, int i, const Span& here, std::int64_t x) {
            runs.size[x] = static_cast<typename Runs<Id>::Size>(here.last - here.first + 1);
            span(s, i, here, x);
        });
}

// Number of 4-connected components of the pixels where in holds, and the
// pixel count of the largest.
template <typename Id, typename Pred>
void count_components(const Run& run, const Pred& in, const RunStrips& strips, std::int64_t& count,
                      std::int64_t& largest) {
    Runs<Id> runs(strips.first.back());
    connected_runs<Id>(run, in, strips, runs, [](int, int, const Span&, std::int64_t) {});
    count = 0;
    largest = 0;
    for (std::int64_t r = 0; r < runs.sets.count(); ++r) {
        if (runs.sets.is_root(r)) {
            ++count;
            largest = std::max(largest, static_cast<std::int64_t>(runs.size[r]));
        }
    }
}

template <typename Pred>
void count_components(const Run& run, const Pred& in, std::int64_t& count, std::int64_t& largest) {
    const RunStrips strips = count_runs(run, in);
    if (narrow_runs(run, strips)) {
        count_components<std::int32_t>(run, in, strips, count, largest);
    } else {
        count_components<std::int64_t>(run, in, strips, count, largest);
    }
}

// The test of line i's columns for a band zone pixel: empty in the input,
// with a band number.
auto zone_pixels(const ZoneCensusGrids& g) {
    return [&g](int i) {
        const unsigned short* source = g.source_map[i];
        const zone_t* zone = g.zones[i];
        return [source, zone](int j, int len) { return zone_mask(source + j, zone + j, len); };
    };
}

// Calls f(value) for every contour pixel that is a side neighbour of the
// span of line i: the pixels above it, those below it, and those at either
// end.
template <typename F>
void boundary_contours(const Run& run, const ZoneCensusGrids& g, int i, const Span& s, F f) {
    auto along = [&](int line, int first, int last) {
        if (line < 0 || line >= run.nb_lig) return;
        first = std::max(first, 0);
        last = std::min(last, run.nb_col - 1);
        const unsigned short* source = g.source_map[line];
        const int* row = g.altitudes[line];
        for (int j = first; j <= last; ++j) {
            if (source[j] == source_contour) f(row[j]);
        }
    };
    along(i - 1, s.first, s.last);
    along(i + 1, s.first, s.last);
    along(i, s.first - 1, s.first - 1);
    along(i, s.last + 1, s.last + 1);
}

// A run of a line.
struct LineSpan {
    int line;
    Span span;
};

// Gives the pixels of the zones whose roots are `mixed_roots` (sorted) code
// 5 in the map, and returns the runs of the zone `chosen`.
template <typename Id>
std::vector<LineSpan> mark_mixed_zones(const Run& run, const ZoneCensusGrids& g, const RunStrips& strips,
                                       const Runs<Id>& runs, const std::vector<Id>& mixed_roots, Id chosen) {
    const auto in = zone_pixels(g);
    // The strips' runs again, from their first numbers; a line's runs are
    // all found before any of its pixels is marked, and no strip marks
    // another's lines.  The chosen zone's runs are kept, and its boundary
    // read once every mark is written.
    std::vector<LineSpan> chosen_spans;
    RegionErrors errors;
#pragma omp parallel if (strips.threads)
    {
        std::vector<LineSpan> found;
        std::vector<Span> here;
#pragma omp for schedule(dynamic, 1)
        for (int s = 0; s < strips.lines.count; ++s) errors.guard([&] {
            std::int64_t x = strips.first[static_cast<std::size_t>(s)];
            for (int i = strips.lines.begin(s); i < strips.lines.end(s); ++i) {
                spans_of_line(i, run.nb_col, in, here);
                for (const Span& span : here) {
                    const Id r = runs.sets.root(x++);
                    if (!std::binary_search(mixed_roots.begin(), mixed_roots.end(), r)) continue;
                    if (r == chosen) found.push_back({i, span});
                    std::fill(g.source_map[i] + span.first, g.source_map[i] + span.last + 1,
                              static_cast<unsigned short>(source_mixed_zone));
                }
            }
        });
#pragma omp critical
        errors.guard([&] { chosen_spans.insert(chosen_spans.end(), found.begin(), found.end()); });
    }
    errors.rethrow();
    return chosen_spans;
}

// The contour values beside the runs `spans`, in no particular order.
std::vector<int> levels_beside(const Run& run, const ZoneCensusGrids& g, const std::vector<LineSpan>& spans,
                               bool threads) {
    RegionErrors errors;
    std::vector<int> levels;
    const auto count = static_cast<std::int64_t>(spans.size());
#pragma omp parallel if (threads && count >= 1024)
    {
        std::vector<int> found;
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < count; ++k) {
            const LineSpan& c = spans[static_cast<std::size_t>(k)];
            errors.guard([&] { boundary_contours(run, g, c.line, c.span, [&](int v) { found.push_back(v); }); });
        }
#pragma omp critical
        errors.guard([&] { levels.insert(levels.end(), found.begin(), found.end()); });
    }
    errors.rethrow();
    return levels;
}

// The band zones as runs of lines joined into zones; each zone judged and
// counted.  A zone's pixels all carry its band; its boundary may hold only
// the band's two bounds (contour pixels keep their input value in itab
// through the interpolation).  Each run is judged on its own as its strip
// finds it, and a zone is mixed when one of its runs is; every zone has one
// root among its runs.  The runs' lines and columns are kept nowhere: when
// some zone is mixed, the strips find their runs again, numbered as before,
// to mark its pixels.  The loops run in parallel and only read, or write
// their own lines; what they find (mixed runs, contour values) is gathered
// per strip or thread, and whatever depends on order is decided afterwards
// from sorted lists, so nothing depends on the thread count.
template <typename Id>
void census_of_zones(const Run& run, const ZoneCensusGrids& g, const RunStrips& strips, SourceCensus& census) {
    const auto in = zone_pixels(g);
    Runs<Id> runs(strips.first.back());
    std::vector<std::vector<Id>> mixed_runs(static_cast<std::size_t>(strips.lines.count));
    connected_runs<Id>(run, in, strips, runs, [&](int s, int i, const Span& span, std::int64_t x) {
        const int band = g.zones[i][span.first];
        const int lower = run.mit[band], upper = run.mat[band];
        bool m = false;
        boundary_contours(run, g, i, span, [&](int v) { m |= v != lower && v != upper; });
        if (m) mixed_runs[static_cast<std::size_t>(s)].push_back(static_cast<Id>(x));
    });
    const std::int64_t n = runs.sets.count();
    const bool threads = worth_threads(run);

    std::int64_t zones = 0;
#pragma omp parallel for schedule(static) if (threads) reduction(+ : zones)
    for (std::int64_t k = 0; k < n; ++k) zones += runs.sets.is_root(k);
    std::vector<Id> mixed_roots;
    for (const std::vector<Id>& found : mixed_runs) {
        for (const Id x : found) mixed_roots.push_back(runs.sets.find(x));
    }
    std::vector<std::vector<Id>>().swap(mixed_runs);
    std::sort(mixed_roots.begin(), mixed_roots.end());
    mixed_roots.erase(std::unique(mixed_roots.begin(), mixed_roots.end()), mixed_roots.end());

    census.band_zones = zones;
    census.mixed_zones = static_cast<std::int64_t>(mixed_roots.size());
    census.mixed_pixels = census.largest_mixed_zone = census.largest_mixed_levels = 0;
    if (mixed_roots.empty()) return;
    // Of equally large mixed zones the largest is the first in the order of
    // their first pixel, line by line: the one whose run is met first, which
    // is its root (the earlier run stays the root), so the smallest root.
    Id chosen = mixed_roots.front();
    for (const Id r : mixed_roots) {
        const auto size = static_cast<std::int64_t>(runs.size[r]);
        census.mixed_pixels += size;
        if (size > census.largest_mixed_zone) {
            census.largest_mixed_zone = size;
            chosen = r;
        }
    }

    const std::vector<LineSpan> chosen_spans = mark_mixed_zones(run, g, strips, runs, mixed_roots, chosen);
    std::vector<int> levels = levels_beside(run, g, chosen_spans, threads);
    std::sort(levels.begin(), levels.end());
    census.largest_mixed_levels = std::unique(levels.begin(), levels.end()) - levels.begin();
}

}  // namespace

void find_band_zones(const Run& run, const ZoneCensusGrids& grids, SourceCensus& census) {
    const RunStrips strips = count_runs(run, zone_pixels(grids));
    if (narrow_runs(run, strips)) {
        census_of_zones<std::int32_t>(run, grids, strips, census);
    } else {
        census_of_zones<std::int64_t>(run, grids, strips, census);
    }
}

void count_areas(const Run& run, const AreaCensusGrids& grids, SourceCensus& census) {
    count_components(
        run,
        [&grids](int i) {
            const int* row = grids.altitudes[i];
            return [row](int j, int len) { return empty_mask(row + j, len); };
        },
        census.empty_areas, census.largest_empty_area);
}

void count_source_codes(const Run& run, const SourceMapGrids& grids, SourceCensus& census) {
    for (auto& n : census.pixels) n = 0;
    // Lines counted on several threads; the counts are sums.
#pragma omp parallel if (worth_threads(run))
    {
        std::int64_t counts[source_codes] = {};
#pragma omp for schedule(static)
        for (int i = 0; i < run.nb_lig; ++i) {
            const unsigned short* row = grids.source_map[i];
            for (int j = 0; j < run.nb_col; ++j) ++counts[row[j] < source_codes ? row[j] : 0];
        }
#pragma omp critical
        for (int c = 0; c < source_codes; ++c) census.pixels[c] += counts[c];
    }
}
