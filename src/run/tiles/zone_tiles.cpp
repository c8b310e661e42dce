// Zones in strips: each strip labelled on its own, the labels joined across
// the strips' borders.
//
// The zones are the 4-connected areas of empty pixels of lines 1 .. nb_lig
// - 1 and columns 1 .. nb_col - 1 (of every line and column when the empty
// marker is a stamped contour value, see zone_records.h).  A strip labels
// the components of its own lines (runs of a line joined by column overlap,
// runs.h), and keeps per component what the zone rule and the census of the
// zones need, all of it sums, minima or unions over the component's runs:
//  - its pixel count and its first pixel in scan order;
//  - its first starting stretch in scan order and that stretch's band (the
//    start rule looks at the stretch's own line only, zone_rules.h);
//  - the contour values on its boundary: the non-empty 4-neighbours of its
//    runs (the lines just above and below the strip are read for those of
//    its first and last lines), in short (up to two values, or "more") and
//    in full in a record of their own.
// The merge joins the components whose runs overlap across a border (the
// first and last lines' runs are kept for that), in a union-find over the
// components of all strips, and sums the same facts per zone: a zone's band
// is that of its first starting stretch, a zone is mixed when its boundary
// holds a value that is neither of its band's bounds, the largest mixed
// zone is the first in scan order of the largest, and only its full
// boundary values are read again.  These are the facts the whole-grid
// labelling and census decide on, so the bands and the census are theirs.
//
// The scan also records, for the interpolation of the strips far from this
// one, which contour values its pixels hold and in which columns, from
// which line to which (zone_records.h).
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "line_masks.h"
#include "messages.h"
#include "parallel.h"
#include "runs.h"
#include "tile_tasks.h"
#include "zone_records.h"
#include "zone_rules.h"

namespace {

using namespace zone_records;

constexpr std::uint32_t scan_magic = 0x5a534331;  // "ZSC1"
constexpr std::int64_t no_start = std::numeric_limits<std::int64_t>::max();
constexpr std::uint8_t more_levels = 3;  // more than two distinct values

// The runs of one line, with their components.
struct LineRuns {
    int line = -1;  // -1: the line is not in the labelling domain
    std::vector<Span> spans;
    std::vector<std::int32_t> labels;
};

// A strip's components, as its scan leaves them.
struct StripComponents {
    std::vector<std::int64_t> size;
    std::vector<std::int64_t> first_pixel;  // line * nb_col + column
    std::vector<std::int64_t> start;        // first starting stretch, no_start for none
    std::vector<std::uint16_t> start_band;
    std::vector<std::uint8_t> levels;       // distinct boundary values: 0, 1, 2 or more_levels
    std::vector<std::int32_t> level0, level1;
    LineRuns first_line, last_line;
};

void put_line(RecordWriter& w, const LineRuns& l) {
    w.put(l.line);
    std::vector<std::int32_t> first, last;
    for (const Span& s : l.spans) {
        first.push_back(s.first);
        last.push_back(s.last);
    }
    w.put_vector(first);
    w.put_vector(last);
    w.put_vector(l.labels);
}

LineRuns get_line(RecordReader& r) {
    LineRuns l;
    l.line = r.get<int>();
    const auto first = r.get_vector<std::int32_t>();
    const auto last = r.get_vector<std::int32_t>();
    l.labels = r.get_vector<std::int32_t>();
    if (first.size() != last.size() || first.size() != l.labels.size()) throw Refusal("a zone scan record is damaged");
    for (std::size_t k = 0; k < first.size(); ++k) l.spans.push_back({first[k], last[k]});
    return l;
}

std::string encode(const StripComponents& c, int s) {
    RecordWriter w;
    w.put(scan_magic);
    w.put(s);
    w.put_vector(c.size);
    w.put_vector(c.first_pixel);
    w.put_vector(c.start);
    w.put_vector(c.start_band);
    w.put_vector(c.levels);
    w.put_vector(c.level0);
    w.put_vector(c.level1);
    put_line(w, c.first_line);
    put_line(w, c.last_line);
    return w.bytes();
}

StripComponents decode(const TileJob& job, int s) {
    RecordReader r(job.store.read_blob(scan_blob(s)));
    const std::string damaged = "the zone scan record of strip " + std::to_string(s) + " in " + job.store.folder() +
                                " is damaged";
    if (r.get<std::uint32_t>() != scan_magic || r.get<int>() != s) throw Refusal(damaged);
    StripComponents c;
    c.size = r.get_vector<std::int64_t>();
    c.first_pixel = r.get_vector<std::int64_t>();
    c.start = r.get_vector<std::int64_t>();
    c.start_band = r.get_vector<std::uint16_t>();
    c.levels = r.get_vector<std::uint8_t>();
    c.level0 = r.get_vector<std::int32_t>();
    c.level1 = r.get_vector<std::int32_t>();
    const std::size_t n = c.size.size();
    if (c.first_pixel.size() != n || c.start.size() != n || c.start_band.size() != n || c.levels.size() != n ||
        c.level0.size() != n || c.level1.size() != n)
        throw Refusal(damaged);
    c.first_line = get_line(r);
    c.last_line = get_line(r);
    return c;
}

// The scan of one strip: its input lines, and the lines just above and
// below it (empty when beyond the grid).
struct StripScan {
    const TileJob& job;
    int s;
    int nb_lig, nb_col, first, lines;
    int line0, col0;  // the labelling domain: lines from line0, columns from col0
    int lo, hi;       // the domain's lines in this strip
    bool stamped;
    int bands;  // bands the labelling gives
    std::vector<std::int32_t> input, above, below;

    StripScan(const TileJob& j, int strip) : job(j), s(strip) {
        const StripPlan& plan = job.store.plan();
        nb_lig = plan.nb_lig;
        nb_col = plan.nb_col;
        first = plan.first(s);
        lines = plan.lines(s);
        stamped = empty_stamped(job);
        line0 = col0 = stamped ? 0 : 1;
        lo = std::max(first, line0);
        hi = first + lines - 1;
        bands = zone_rules::labelled_bands(job.mit, job.nbplage);
        input = job.store.read_strip<std::int32_t>("input", s);
        if (first > 0) {
            above.resize(static_cast<std::size_t>(nb_col));
            job.store.read_lines("input", first - 1, 1, above.data());
        }
        if (first + lines < nb_lig) {
            below.resize(static_cast<std::size_t>(nb_col));
            job.store.read_lines("input", first + lines, 1, below.data());
        }
    }

    // Line i of the grid, for i from first - 1 to first + lines; null beyond
    // the grid.
    const std::int32_t* row(int i) const {
        if (i == first - 1) return above.empty() ? nullptr : above.data();
        if (i == first + lines) return below.empty() ? nullptr : below.data();
        return input.data() + static_cast<std::size_t>(i - first) * nb_col;
    }

    void runs_of_line(int i, std::vector<Span>& out) const {
        out.clear();
        const std::int32_t* r = row(i);
        for_each_run(col0, nb_col, [r](int base, int len) { return empty_mask(r + base, len); },
                     [&](int a, int b) { out.push_back({a, b}); });
    }

    // Calls f(value) for every non-empty 4-neighbour of the run of line i.
    template <typename F>
    void boundary(int i, const Span& span, F&& f) const {
        auto along = [&](int line, int a, int b) {
            if (line < 0 || line >= nb_lig) return;
            a = std::max(a, 0);
            b = std::min(b, nb_col - 1);
            const std::int32_t* r = row(line);
            for (int j = a; j <= b; ++j) {
                if (r[j] != empty_value) f(r[j]);
            }
        };
        along(i - 1, span.first, span.last);
        along(i + 1, span.first, span.last);
        along(i, span.first - 1, span.first - 1);
        along(i, span.last + 1, span.last + 1);
    }
};

template <typename Id>
void label_strip(StripScan& scan, StripComponents& comps, std::vector<std::int32_t>& labels,
                 std::vector<std::int32_t>& level_first, std::vector<std::int32_t>& level_values) {
    const int nb_col = scan.nb_col;
    const int threads = region_threads();
    const int domain = scan.hi - scan.lo + 1;
    const bool parallel = threads > 1 && static_cast<std::int64_t>(domain) * nb_col >= parallel_cells;
    const Strips parts(scan.lo, domain, parallel ? std::min(domain, 4 * threads) : 1);
    const std::vector<std::int64_t> first_run = first_runs(parts, parallel, [&](int i) {
        const std::int32_t* r = scan.row(i);
        return count_runs_of_bits(scan.col0, nb_col, [r](int base, int len) { return empty_mask(r + base, len); });
    });
    RunSets<Id> sets;
    connect_runs(
        sets, parts, first_run, parallel,
        [&](int i, std::vector<Span>& out) -> const std::vector<Span>& {
            scan.runs_of_line(i, out);
            return out;
        },
        [](int, int, const Span&, std::int64_t) {});
    // Components numbered in the order of their roots, each the first run
    // of its component.
    const std::int64_t runs = sets.count();
    std::vector<std::int32_t> label_of(static_cast<std::size_t>(runs));
    std::int32_t components = 0;
    for (std::int64_t x = 0; x < runs; ++x) {
        if (sets.is_root(x)) label_of[static_cast<std::size_t>(x)] = components++;
    }
    for (std::int64_t x = 0; x < runs; ++x) label_of[static_cast<std::size_t>(x)] = label_of[sets.root(x)];
    sets.release();

    // The labels of the pixels and the boundary values of each component,
    // part by part; a part's values are sorted and made distinct, the parts'
    // lists joined in part order.
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> found(static_cast<std::size_t>(parts.count));
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int p = 0; p < parts.count; ++p) errors.guard([&] {
        std::vector<Span> here;
        std::vector<std::int32_t> values;
        auto& mine = found[static_cast<std::size_t>(p)];
        std::int64_t x = first_run[static_cast<std::size_t>(p)];
        for (int i = parts.begin(p); i < parts.end(p); ++i) {
            scan.runs_of_line(i, here);
            std::int32_t* line = labels.data() + static_cast<std::size_t>(i - scan.first) * nb_col;
            for (const Span& span : here) {
                const std::int32_t label = label_of[static_cast<std::size_t>(x++)];
                std::fill(line + span.first, line + span.last + 1, label);
                values.clear();
                scan.boundary(i, span, [&](int v) {
                    if (values.empty() || values.back() != v) values.push_back(v);
                });
                std::sort(values.begin(), values.end());
                values.erase(std::unique(values.begin(), values.end()), values.end());
                for (const std::int32_t v : values) mine.emplace_back(label, v);
            }
        }
        std::sort(mine.begin(), mine.end());
        mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    });
    errors.rethrow();
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (auto& f : found) {
        pairs.insert(pairs.end(), f.begin(), f.end());
        std::vector<std::pair<std::int32_t, std::int32_t>>().swap(f);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    const auto n = static_cast<std::size_t>(components);
    comps.size.assign(n, 0);
    comps.first_pixel.assign(n, -1);
    comps.start.assign(n, no_start);
    comps.start_band.assign(n, 0);
    comps.levels.assign(n, 0);
    comps.level0.assign(n, 0);
    comps.level1.assign(n, 0);
    level_first.assign(n + 1, 0);
    level_values.clear();
    level_values.reserve(pairs.size());
    for (const auto& [label, v] : pairs) {
        const auto c = static_cast<std::size_t>(label);
        ++level_first[c + 1];
        level_values.push_back(v);
        if (comps.levels[c] == 0) comps.level0[c] = v;
        if (comps.levels[c] == 1) comps.level1[c] = v;
        if (comps.levels[c] < more_levels) ++comps.levels[c];
    }
    for (std::size_t c = 0; c < n; ++c) level_first[c + 1] += level_first[c];

    // Counts, first pixels and starts, in scan order on one thread: the
    // first start met of a component is its first in scan order.
    std::vector<Span> here;
    std::int64_t x = 0;
    for (int i = scan.lo; i <= scan.hi; ++i) {
        scan.runs_of_line(i, here);
        const std::int32_t* r = scan.row(i);
        for (const Span& span : here) {
            const auto c = static_cast<std::size_t>(label_of[static_cast<std::size_t>(x++)]);
            comps.size[c] += span.last - span.first + 1;
            const std::int64_t at = static_cast<std::int64_t>(i) * nb_col + span.first;
            if (comps.first_pixel[c] < 0) comps.first_pixel[c] = at;
            if (scan.stamped || comps.start[c] != no_start) continue;
            const int band =
                zone_rules::band_started(scan.job.mit, scan.job.mat, scan.bands, nb_col, r, span.first, span.last);
            if (band != 0) {
                comps.start[c] = at;
                comps.start_band[c] = static_cast<std::uint16_t>(band);
            }
        }
        // The runs of the first and the last line (the same line in a strip
        // of one), for the joins across the borders.
        auto keep = [&](LineRuns& l) {
            l.line = i;
            l.spans = here;
            l.labels.clear();
            for (std::size_t q = 0; q < here.size(); ++q)
                l.labels.push_back(label_of[static_cast<std::size_t>(x) - here.size() + q]);
        };
        if (i == scan.lo) keep(comps.first_line);
        if (i == scan.hi) keep(comps.last_line);
    }
}

// Per contour index that pixels of the strip hold, the columns holding it,
// each with its first and last line there, by index and column.  Found
// column by column, in blocks of columns on several threads.
std::vector<ColumnHold> column_holds(const StripScan& scan) {
    const TileJob& job = scan.job;
    std::vector<ColumnHold> held;
    if (job.nbplage <= 0 || scan.lines <= 0) return held;
    const band_values::ContourValues values = contour_values(job);
    const int empty_index = empty_contour(job);
    const int nb_col = scan.nb_col;
    const bool parallel = static_cast<std::int64_t>(scan.input.size()) >= parallel_cells;
    const int blocks = parallel ? std::min(nb_col, 4 * region_threads()) : 1;
    const Strips columns(0, nb_col, blocks);
    std::vector<std::vector<ColumnHold>> found(static_cast<std::size_t>(blocks));
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int b = 0; b < blocks; ++b) errors.guard([&] {
        std::vector<std::pair<std::int32_t, std::int32_t>> here;  // (index, line)
        auto& mine = found[static_cast<std::size_t>(b)];
        for (int j = columns.begin(b); j < columns.end(b); ++j) {
            here.clear();
            for (int l = 0; l < scan.lines; ++l) {
                const std::int32_t v = scan.input[static_cast<std::size_t>(l) * nb_col + j];
                const int c = v == empty_value ? empty_index : values.index(v);
                if (c != 0) here.emplace_back(c, scan.first + l);
            }
            std::sort(here.begin(), here.end());
            for (std::size_t x = 0; x < here.size();) {
                std::size_t y = x;
                while (y + 1 < here.size() && here[y + 1].first == here[x].first) ++y;
                mine.push_back({here[x].first, j, here[x].second, here[y].second});
                x = y + 1;
            }
        }
    });
    errors.rethrow();
    for (auto& f : found) {
        held.insert(held.end(), f.begin(), f.end());
        std::vector<ColumnHold>().swap(f);
    }
    std::sort(held.begin(), held.end(),
              [](const ColumnHold& a, const ColumnHold& b) { return a.c != b.c ? a.c < b.c : a.col < b.col; });
    return held;
}

}  // namespace

void zone_scan_task(const TileJob& job, int s) {
    check_strip(job, s);
    const TaskThreads threads(job.threads);
    StripScan scan(job, s);
    const int nb_col = scan.nb_col;
    std::vector<std::int32_t> labels(scan.input.size(), -1);
    StripComponents comps;
    std::vector<std::int32_t> level_first{0}, level_values;
    if (scan.lo <= scan.hi && scan.col0 < nb_col) {
        std::int64_t runs = 0;
        for (int i = scan.lo; i <= scan.hi; ++i) {
            const std::int32_t* r = scan.row(i);
            runs += count_runs_of_bits(scan.col0, nb_col, [r](int base, int len) { return empty_mask(r + base, len); });
        }
        if (runs < INT32_MAX) {
            label_strip<std::int32_t>(scan, comps, labels, level_first, level_values);
        } else {
            label_strip<std::int64_t>(scan, comps, labels, level_first, level_values);
        }
    }

    // The columns holding each contour value, and the contour values held.
    const std::vector<ColumnHold> held = column_holds(scan);
    std::vector<std::int32_t> contours;
    for (const ColumnHold& h : held) {
        if (contours.empty() || contours.back() != h.c) contours.push_back(h.c);
    }

    job.store.write_strip(labels_kind, s, labels.data());
    RecordWriter levels;
    levels.put_vector(level_first);
    levels.put_vector(level_values);
    job.store.write_blob(levels_blob(s), levels.bytes());
    RecordWriter holds;
    holds.put_vector(held);
    job.store.write_blob(columns_blob(s), holds.bytes());
    RecordWriter values;
    values.put_vector(contours);
    job.store.write_blob(contours_blob(s), values.bytes());
    job.store.write_blob(scan_blob(s), encode(comps, s));
}

namespace {

// The zones of all strips, as the merge joins them: the smaller number of
// two joined components stays the root, and the root holds the sums.
class ZoneSets {
public:
    std::int64_t add(const StripComponents& c, std::size_t k) {
        const auto x = static_cast<std::int64_t>(parent_.size());
        parent_.push_back(x);
        size_.push_back(c.size[k]);
        first_pixel_.push_back(c.first_pixel[k]);
        start_.push_back(c.start[k]);
        start_band_.push_back(c.start_band[k]);
        levels_.push_back(c.levels[k]);
        level0_.push_back(c.level0[k]);
        level1_.push_back(c.level1[k]);
        return x;
    }
    std::int64_t find(std::int64_t x) {
        std::int64_t r = x;
        while (parent_[static_cast<std::size_t>(r)] != r) {
            auto& p = parent_[static_cast<std::size_t>(r)];
            p = parent_[static_cast<std::size_t>(p)];
            r = p;
        }
        return r;
    }
    void join(std::int64_t a, std::int64_t b) {
        std::int64_t ra = find(a);
        std::int64_t rb = find(b);
        if (ra == rb) return;
        if (rb < ra) std::swap(ra, rb);
        const auto r = static_cast<std::size_t>(ra);
        const auto c = static_cast<std::size_t>(rb);
        parent_[c] = ra;
        size_[r] += size_[c];
        first_pixel_[r] = std::min(first_pixel_[r], first_pixel_[c]);
        if (start_[c] < start_[r]) {
            start_[r] = start_[c];
            start_band_[r] = start_band_[c];
        }
        // The union of two short lists of distinct values.
        if (levels_[r] == more_levels || levels_[c] == more_levels) {
            levels_[r] = more_levels;
            return;
        }
        std::int32_t v[4];
        int n = 0;
        auto offer = [&](std::int32_t value) {
            for (int k = 0; k < n; ++k)
                if (v[k] == value) return;
            v[n++] = value;
        };
        if (levels_[r] > 0) offer(level0_[r]);
        if (levels_[r] > 1) offer(level1_[r]);
        if (levels_[c] > 0) offer(level0_[c]);
        if (levels_[c] > 1) offer(level1_[c]);
        if (n > 2) {
            levels_[r] = more_levels;
            return;
        }
        levels_[r] = static_cast<std::uint8_t>(n);
        if (n > 0) level0_[r] = v[0];
        if (n > 1) level1_[r] = v[1];
    }
    std::int64_t count() const { return static_cast<std::int64_t>(parent_.size()); }
    bool is_root(std::int64_t x) const { return parent_[static_cast<std::size_t>(x)] == x; }
    std::int64_t size(std::int64_t r) const { return size_[static_cast<std::size_t>(r)]; }
    std::int64_t first_pixel(std::int64_t r) const { return first_pixel_[static_cast<std::size_t>(r)]; }
    // The band of the zone's first starting stretch, 0 without one.
    int band(std::int64_t r) const {
        return start_[static_cast<std::size_t>(r)] == no_start ? 0 : start_band_[static_cast<std::size_t>(r)];
    }
    // Whether a value other than lower and upper lies on the boundary.
    bool other_levels(std::int64_t r, int lower, int upper) const {
        const auto x = static_cast<std::size_t>(r);
        if (levels_[x] == more_levels) return true;
        auto other = [&](std::int32_t v) { return v != lower && v != upper; };
        return (levels_[x] > 0 && other(level0_[x])) || (levels_[x] > 1 && other(level1_[x]));
    }

private:
    std::vector<std::int64_t> parent_, size_, first_pixel_, start_;
    std::vector<std::uint16_t> start_band_;
    std::vector<std::uint8_t> levels_;
    std::vector<std::int32_t> level0_, level1_;
};

}  // namespace

void zone_merge_task(const TileJob& job) {
    const TaskThreads threads(job.threads);
    const int strips = job.store.plan().strips();
    const bool stamped = empty_stamped(job);
    const int empty_index = empty_contour(job);

    ZoneSets sets;
    std::vector<std::int64_t> offset(static_cast<std::size_t>(strips) + 1, 0);
    LineRuns last_above;
    for (int s = 0; s < strips; ++s) {
        StripComponents c = decode(job, s);
        offset[static_cast<std::size_t>(s)] = sets.count();
        for (std::size_t k = 0; k < c.size.size(); ++k) sets.add(c, k);
        const LineRuns& top = c.first_line;
        if (s > 0 && last_above.line >= 0 && top.line == last_above.line + 1) {
            const std::int64_t up = offset[static_cast<std::size_t>(s) - 1];
            const std::int64_t down = offset[static_cast<std::size_t>(s)];
            join_overlaps(last_above.spans, 0, top.spans, 0, [&](std::int64_t u, std::int64_t d) {
                sets.join(up + last_above.labels[static_cast<std::size_t>(u)],
                          down + top.labels[static_cast<std::size_t>(d)]);
            });
        }
        last_above = std::move(c.last_line);
    }
    offset[static_cast<std::size_t>(strips)] = sets.count();

    // Each zone's band for the census (that of the stamps when they cover the
    // empty pixels) and whether it is mixed.
    auto census_band = [&](std::int64_t r) { return stamped ? empty_index : sets.band(r); };
    auto mixed = [&](std::int64_t r) {
        const int b = census_band(r);
        return b != 0 && sets.other_levels(r, job.mit[static_cast<std::size_t>(b)], job.mat[static_cast<std::size_t>(b)]);
    };
    std::int64_t band_zones = 0, mixed_zones = 0, mixed_pixels = 0, largest = 0, chosen = -1;
    for (std::int64_t r = 0; r < sets.count(); ++r) {
        if (!sets.is_root(r) || census_band(r) == 0) continue;
        ++band_zones;
        if (!mixed(r)) continue;
        ++mixed_zones;
        mixed_pixels += sets.size(r);
        // Of equally large ones, the first in scan order.
        if (sets.size(r) > largest || (sets.size(r) == largest && sets.first_pixel(r) < sets.first_pixel(chosen))) {
            largest = sets.size(r);
            chosen = r;
        }
    }

    std::vector<int> levels;
    for (int s = 0; s < strips; ++s) {
        ZoneBands z;
        const std::int64_t begin = offset[static_cast<std::size_t>(s)];
        const std::int64_t end = offset[static_cast<std::size_t>(s) + 1];
        bool holds_chosen = false;
        for (std::int64_t x = begin; x < end; ++x) {
            const std::int64_t r = sets.find(x);
            z.band.push_back(stamped ? 0 : static_cast<std::uint16_t>(sets.band(r)));
            z.mixed.push_back(mixed(r) ? 1 : 0);
            holds_chosen |= r == chosen;
        }
        write_zone_bands(job, s, z);
        if (!holds_chosen) continue;
        RecordReader r(job.store.read_blob(levels_blob(s)));
        const auto first = r.get_vector<std::int32_t>();
        const auto values = r.get_vector<std::int32_t>();
        if (first.size() != static_cast<std::size_t>(end - begin) + 1 || static_cast<std::size_t>(first.back()) != values.size())
            throw Refusal("the zone levels record of strip " + std::to_string(s) + " in " + job.store.folder() +
                          " is damaged");
        for (std::int64_t x = begin; x < end; ++x) {
            if (sets.find(x) != chosen) continue;
            const auto k = static_cast<std::size_t>(x - begin);
            levels.insert(levels.end(), values.begin() + first[k], values.begin() + first[k + 1]);
        }
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    }

    RecordWriter w;
    w.put<std::int64_t>(band_zones);
    w.put<std::int64_t>(mixed_zones);
    w.put<std::int64_t>(mixed_pixels);
    w.put<std::int64_t>(largest);
    w.put<std::int64_t>(static_cast<std::int64_t>(levels.size()));
    job.store.write_blob("zone_census", w.bytes());
}
