// The gap filling in tiles: the empty areas found across strips, each
// filled as a task of its own.
//
// The dilation and the averaging fill the pixels that the band
// interpolation left empty.  Their areas are independent:
//  - the dilation's layers, grown values and stamps of a pixel depend only
//    on its 3 x 3 block, whose pixels are filled (layer 0, never changed)
//    or of its own 8-connected empty area; an area that stamps nothing in
//    an iteration stamps nothing in the later ones;
//  - the averaging's mean of a pixel reads its side neighbours, filled or
//    of its own 4-connected area, which lies inside one 8-connected area
//    (a pixel still empty after the dilation was empty before it), and the
//    pixels of an area are visited in scan order.
// So the result of an 8-connected area depends only on its own pixels and
// on the ring of filled pixels around it (its 8-neighbours outside it),
// and on where the grid ends.  A window of the lines and columns the area
// spans plus one on every side, clipped to the grid, holds both: every
// 3 x 3 block of the area lies in the window (a block cut by the window's
// edge is cut by the grid's edge too, where the grid ends as well), and
// scan order within the window is scan order in the grid.  Any other empty
// pixel of the window lies outside every such block, so it may be given
// any altitude: the window's other areas are filled in first, and the
// phases, run as they are on the window, give the area exactly what they
// give it on the whole grid.  Several areas share one window the same way.
// Test: TileGaps compares "done", its codes and the census with the
// one-piece phases on many small random grids cut into strips of 1 to 7
// lines, areas crossing several strips and groups of every size.
//
// Stages: area_scan_task finds each strip's areas (both 8-connected, for
// the filling, and 4-connected, for the census) and keeps their boxes,
// first pixels, counts, and the stretches of the strip's first and last
// lines; area_merge_task joins them across the borders and cuts the areas,
// in scan order, into groups whose window (the smaller estimate of the
// two forms below) fits job.task_bytes;
// area_fill_task fills a group's window (dense, or only its areas' pixels
// and their ring held stretch by stretch, whichever is estimated smaller:
// an area along the grid's edges spans the whole grid but holds a thin
// ring of it) and keeps its areas' pixels, per strip, as patches;
// strip_finish_task lays the patches on "filled".
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "area_records.h"
#include "averaging.h"
#include "dilation.h"
#include "pixel_index.h"
#include "line_masks.h"
#include "messages.h"
#include "run.h"
#include "runs.h"
#include "sourcemap.h"
#include "tile_tasks.h"

namespace {

// The stretches of empty pixels of a line, left to right.
void line_stretches(const int* row, int cols, std::vector<Span>& out) {
    out.clear();
    for_each_run(0, cols, [row](int base, int len) { return empty_mask(row + base, len); },
                 [&](int first, int last) { out.push_back({first, last}); });
}

std::int64_t count_stretches(const int* row, int cols) {
    return count_runs_of_bits(0, cols, [row](int base, int len) { return empty_mask(row + base, len); });
}

// Calls joined(u, d) for every stretch u of the line above (numbered from
// up_base) and d of the line below (from down_base) that touch: at a side
// (reach 0) or at a side or a corner (reach 1).
template <typename Joined>
void join_touching(const std::vector<Span>& up, std::int64_t up_base, const std::vector<Span>& down,
                   std::int64_t down_base, int reach, Joined&& joined) {
    std::size_t u = 0;
    for (std::size_t d = 0; d < down.size(); ++d) {
        while (u < up.size() && up[u].last < down[d].first - reach) ++u;
        for (std::size_t v = u; v < up.size() && up[v].first <= down[d].last + reach; ++v) {
            joined(up_base + static_cast<std::int64_t>(v), down_base + static_cast<std::int64_t>(d));
        }
    }
}

// The stretches of `lines` lines (row(i) gives line i) joined into
// 8-connected (eight) and, when four is asked, 4-connected (four) areas;
// the earliest stretch of an area is its root.  Stretches are numbered in
// scan order; on_line(i, stretches, first_number) sees each line's.
struct StretchSets {
    RunSets<std::uint32_t> eight, four;
    std::int64_t count = 0;
};

template <typename Row, typename OnLine>
void join_stretches(const Row& row, int lines, int cols, bool four, StretchSets& sets, OnLine&& on_line) {
    std::int64_t total = 0;
    for (int i = 0; i < lines; ++i) total += count_stretches(row(i), cols);
    if (total >= static_cast<std::int64_t>(UINT32_MAX))
        throw Refusal("tiled run: too many stretches of empty pixels in one strip or window; use shorter strips");
    sets.count = total;
    sets.eight.allocate(total);
    if (four) sets.four.allocate(total);
    std::vector<Span> spans[2];
    std::int64_t base = 0, up = 0;
    for (int i = 0; i < lines; ++i) {
        std::vector<Span>& here = spans[i & 1];
        const std::vector<Span>& above = spans[(i + 1) & 1];
        line_stretches(row(i), cols, here);
        for (std::size_t k = 0; k < here.size(); ++k) {
            sets.eight.make(base + static_cast<std::int64_t>(k));
            if (four) sets.four.make(base + static_cast<std::int64_t>(k));
        }
        if (i > 0) {
            join_touching(above, up, here, base, 1, [&](std::int64_t a, std::int64_t b) { sets.eight.join(a, b); });
            if (four)
                join_touching(above, up, here, base, 0, [&](std::int64_t a, std::int64_t b) { sets.four.join(a, b); });
        }
        on_line(i, here, base);
        up = base;
        base += static_cast<std::int64_t>(here.size());
    }
}

// Numbers of the areas of `sets`, in the order of their roots: area[x] for
// stretch x; returns the number of areas.
std::uint32_t number_areas(RunSets<std::uint32_t>& sets, std::int64_t count, std::vector<std::uint32_t>& area) {
    area.resize(static_cast<std::size_t>(count));
    std::uint32_t n = 0;
    for (std::int64_t x = 0; x < count; ++x) {
        const std::uint32_t r = sets.find(x);
        area[static_cast<std::size_t>(x)] = r == x ? n++ : area[r];
    }
    return n;
}

// A stretch of the first or last line of a strip, with its strip's area
// numbers (8- and 4-connected).
struct BorderStretch {
    int first, last;
    std::uint32_t eight, four;
};

struct StripAreas {
    std::vector<AreaBox> areas;         // 8-connected, in scan order of their first pixel
    std::vector<std::int64_t> pixels4;  // 4-connected: pixel counts
    std::vector<BorderStretch> top, bottom;
};

StripAreas read_scan(const TileJob& job, int s) {
    RecordReader r(job.store.read_blob(area_scan_blob(s)));
    StripAreas a;
    a.areas = r.get_vector<AreaBox>();
    a.pixels4 = r.get_vector<std::int64_t>();
    a.top = r.get_vector<BorderStretch>();
    a.bottom = r.get_vector<BorderStretch>();
    return a;
}

struct GroupRecord {
    int top, bottom, left, right;  // the window
    std::vector<AreaBox> areas;
};

GroupRecord read_group(const TileJob& job, int g) {
    RecordReader r(job.store.read_blob(area_group_blob(g)));
    GroupRecord gr;
    gr.top = r.get<int>();
    gr.bottom = r.get<int>();
    gr.left = r.get<int>();
    gr.right = r.get<int>();
    gr.areas = r.get_vector<AreaBox>();
    return gr;
}

std::vector<AreaGroup> read_groups(const TileJob& job) {
    RecordReader r(job.store.read_blob(area_groups_blob));
    return r.get_vector<AreaGroup>();
}

// A console that keeps nothing.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The window's three grids (the only ones the dilation and the averaging
// use), in blocks of their own, lent to the phases in the place of a run's.
class WindowGrids {
public:
    WindowGrids(int lines, int cols) : lines_(lines), cols_(cols) {
        const std::size_t cells = static_cast<std::size_t>(lines) * static_cast<std::size_t>(cols);
        for (auto* g : {&a_, &b_, &c_}) g->resize(cells);
        for (auto* p : {&pa_, &pb_, &pc_}) p->resize(static_cast<std::size_t>(lines));
        for (int i = 0; i < lines; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
            pa_[i] = a_.data() + at;
            pb_[i] = b_.data() + at;
            pc_[i] = c_.data() + at;
        }
    }
    WindowGrids(const WindowGrids&) = delete;
    WindowGrids& operator=(const WindowGrids&) = delete;

    GridView<int> altitudes() const { return {pa_.data(), lines_, cols_}; }
    DilationGrids dilation() const { return {altitudes(), {pb_.data(), lines_, cols_}, {pc_.data(), lines_, cols_}}; }
    AveragingGrids averaging() const { return {altitudes()}; }

private:
    using Cells = std::vector<int, UnwrittenAllocator<int>>;
    int lines_, cols_;
    Cells a_, b_, c_;
    std::vector<int*> pa_, pb_, pc_;
};

// Tests force the form of the windows: 0 the smaller by the estimates, 1
// stretches of columns, 2 dense.
int window_form = 0;

// The estimated memory of a window (lines top .. bottom, columns left ..
// right) for areas of `pixels` pixels in `stretches` stretches: the dense
// window's or the held stretches', whichever is smaller (or the one the
// tests force, when `forced` is asked); *by_spans tells which.
std::uint64_t fill_bytes(int top, int bottom, int left, int right, std::int64_t pixels, std::int64_t stretches,
                         int nb_col, bool forced, bool* by_spans = nullptr) {
    const std::uint64_t lines = static_cast<std::uint64_t>(bottom - top + 1);
    const std::uint64_t dense = window_bytes(lines, static_cast<std::uint64_t>(right - left + 1),
                                             static_cast<std::uint64_t>(pixels), nb_col);
    const std::uint64_t spans = span_window_bytes(lines, static_cast<std::uint64_t>(pixels),
                                                  static_cast<std::uint64_t>(stretches), nb_col);
    const bool held = forced && window_form != 0 ? window_form == 1 : spans < dense;
    if (by_spans != nullptr) *by_spans = held;
    return held ? spans : dense;
}

// Lines first .. first + count - 1 of "filled", columns from `left` on,
// read a block of lines at a time: operator()(i) gives line first + i.
class LineBlocks {
public:
    LineBlocks(const TileJob& job, int first, int count, int left)
        : job_(job), first_(first), count_(count), left_(left),
          cols_(static_cast<std::size_t>(job.store.plan().nb_col)),
          block_(std::max(1, static_cast<int>((64 << 10) / (4 * static_cast<std::int64_t>(cols_))))) {}
    const int* operator()(int i) const {
        if (held_ < 0 || i < held_ || i >= held_ + block_) {
            const int n = std::min(block_, count_ - i);
            lines_.resize(static_cast<std::size_t>(n) * cols_);
            job_.store.read_lines("filled", first_ + i, n, lines_.data());
            held_ = i;
        }
        return lines_.data() + static_cast<std::size_t>(i - held_) * cols_ + left_;
    }
    void release() {
        std::vector<std::int32_t>().swap(lines_);
        held_ = -1;
    }

private:
    const TileJob& job_;
    int first_, count_, left_;
    std::size_t cols_;
    int block_;
    mutable int held_ = -1;
    mutable std::vector<std::int32_t> lines_;
};

// The stretches of the group's areas in a window of `lines` x `cols`
// (row(i) gives its line i, read twice in order and once more), in scan
// order, with the lines of the grid and the columns of the window: the
// stretches joined as in the scan, the areas of the stretches that hold the
// group's first pixels kept; other(i, stretch) sees every other stretch.
template <typename Row, typename Other>
std::vector<PatchStretch> group_stretches(Row&& row, int lines, int cols, const GroupRecord& rec, const TileJob& job,
                                          Other&& other) {
    std::vector<PatchStretch> mine;
    StretchSets sets;
    std::vector<std::int64_t> seeds;
    std::vector<AreaBox> by_line = rec.areas;
    std::sort(by_line.begin(), by_line.end(), [](const AreaBox& a, const AreaBox& b) {
        return a.seed_line != b.seed_line ? a.seed_line < b.seed_line : a.seed_col < b.seed_col;
    });
    std::size_t next = 0;
    join_stretches(row, lines, cols, false, sets, [&](int i, const std::vector<Span>& here, std::int64_t base) {
        // The line's first pixels left to right, as its stretches.
        std::size_t k = 0;
        for (; next < by_line.size() && by_line[next].seed_line == rec.top + i; ++next) {
            const int j = by_line[next].seed_col - rec.left;
            while (k < here.size() && here[k].first < j) ++k;
            if (k == here.size() || here[k].first != j)
                throw Refusal("tiled run: the first pixel of an empty area is not where its record says, in " +
                              job.store.folder());
            seeds.push_back(base + static_cast<std::int64_t>(k));
        }
    });
    if (next != by_line.size())
        throw Refusal("tiled run: an empty area lies outside its window, in " + job.store.folder());
    std::vector<std::uint32_t> roots;
    for (const std::int64_t x : seeds) roots.push_back(sets.eight.find(x));
    std::sort(roots.begin(), roots.end());
    std::vector<Span> here;
    std::int64_t x = 0;
    for (int i = 0; i < lines; ++i) {
        line_stretches(row(i), cols, here);
        for (const Span& sp : here) {
            if (std::binary_search(roots.begin(), roots.end(), sets.eight.find(x))) {
                mine.push_back({rec.top + i, sp.first, sp.last});
            } else {
                other(i, sp);
            }
            ++x;
        }
    }
    return mine;
}

// The cells a window of `lines` x `cols` (its first line `top` of the grid)
// holds for the stretches `mine` (in scan order, columns of the window):
// on each line, the columns of its own, the line above's and the line
// below's stretches, each widened by one column on either side within the
// window, joined where they overlap or touch.  That is every pixel of the
// areas and of their ring (its 8-neighbours outside them, all filled), and
// nothing else; where the window's edge is not the grid's it lies in the
// ring, so the phases' edges are the grid's.
//
// correctness: the dilation and the averaging read and write only the
// empty pixels' 3 x 3 blocks (its side neighbours' for the averaging):
// their lists are the empty pixels; a pixel is grown, settled, relaxed
// around, averaged or given a stamp only when it is empty, and a stamp's
// test reads its own pixel first, which is held, and goes on only when it
// is empty.  The three cells of a 3 x 3 block on one line are held and side
// by side, so one held stretch holds them all: a phase reading them through
// line(k, j), j the block's middle column, never leaves its stretch.  A
// stretch of empty pixels ends within a held stretch too (the pixel after
// its end is held).  So the cells not held are never read and the phases
// give the held ones what they give them in the dense window.  Test:
// TileGaps runs the random grids and the fixtures with the windows forced
// to stretches and compares them with the one-piece phases.
gapfill::SpanGrids held_spans(const std::vector<PatchStretch>& mine, int top, int lines, int cols) {
    std::vector<std::size_t> at(static_cast<std::size_t>(lines) + 1, 0);  // mine's stretches of line i: at[i] ..
    for (const PatchStretch& p : mine) ++at[static_cast<std::size_t>(p.line - top) + 1];
    for (int i = 0; i < lines; ++i) at[i + 1] += at[i];
    std::vector<std::size_t> line_first(static_cast<std::size_t>(lines) + 1, 0);
    std::vector<gapfill::SpanGrids::Span> spans;
    std::vector<Span> wide;
    for (int i = 0; i < lines; ++i) {
        wide.clear();
        for (int k = std::max(i - 1, 0); k <= std::min(i + 1, lines - 1); ++k) {
            for (std::size_t x = at[k]; x < at[k + 1]; ++x)
                wide.push_back({std::max(mine[x].first - 1, 0), std::min(mine[x].last + 1, cols - 1)});
        }
        std::sort(wide.begin(), wide.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
        const std::size_t line_begin = spans.size();
        for (const Span& w : wide) {
            if (spans.size() > line_begin && w.first <= spans.back().last + 1) {
                spans.back().last = std::max(spans.back().last, w.last);
            } else {
                spans.push_back({w.first, w.last, 0});
            }
        }
        line_first[static_cast<std::size_t>(i) + 1] = spans.size();
    }
    return gapfill::SpanGrids(std::move(line_first), std::move(spans));
}

}  // namespace

// Tests force the form of the windows (tests/switches.h).
void tiled_gaps_force_window_form(int form);
void tiled_gaps_force_window_form(int form) { window_form = form; }

void area_scan_task(const TileJob& job, int s) {
    const StripPlan& plan = job.store.plan();
    const int lines = plan.lines(s), cols = plan.nb_col, line0 = plan.first(s);
    if (lines <= 0) throw Refusal("tiled run: no strip " + std::to_string(s) + " in " + job.store.folder());
    const std::vector<std::int32_t> filled = job.store.read_strip<std::int32_t>("filled", s);
    const auto row = [&](int i) { return filled.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols); };

    StripAreas out;
    StretchSets sets;
    join_stretches(row, lines, cols, true, sets, [](int, const std::vector<Span>&, std::int64_t) {});
    std::vector<std::uint32_t> eight, four;
    const std::uint32_t n8 = number_areas(sets.eight, sets.count, eight);
    sets.eight.release();
    const std::uint32_t n4 = number_areas(sets.four, sets.count, four);
    sets.four.release();
    out.areas.resize(n8);
    out.pixels4.assign(n4, 0);
    // The stretches again, in the same order: each area's box and count;
    // its first stretch met is its root, which holds its first pixel.
    std::vector<Span> here;
    std::int64_t x = 0;
    std::uint32_t met = 0;
    for (int i = 0; i < lines; ++i) {
        line_stretches(row(i), cols, here);
        for (const Span& sp : here) {
            const std::uint32_t a = eight[static_cast<std::size_t>(x)];
            const std::uint32_t b = four[static_cast<std::size_t>(x)];
            const int line = line0 + i;
            const std::int64_t n = sp.last - sp.first + 1;
            AreaBox& box = out.areas[a];
            if (a == met) {
                box = {line, line, sp.first, sp.last, line, sp.first, 0, 0};
                ++met;
            }
            box.bottom = line;
            box.left = std::min(box.left, sp.first);
            box.right = std::max(box.right, sp.last);
            box.pixels += n;
            ++box.stretches;
            out.pixels4[b] += n;
            if (i == 0) out.top.push_back({sp.first, sp.last, a, b});
            if (i == lines - 1) out.bottom.push_back({sp.first, sp.last, a, b});
            ++x;
        }
    }
    RecordWriter w;
    w.put_vector(out.areas);
    w.put_vector(out.pixels4);
    w.put_vector(out.top);
    w.put_vector(out.bottom);
    job.store.write_blob(area_scan_blob(s), w.bytes());
}

namespace {

// Every strip's areas numbered on from the strips above, and joined where
// they meet across a border: 8-connected (the gap areas) and 4-connected
// (the census's).
struct JoinedAreas {
    std::vector<AreaBox> boxes;          // a box per strip part, numbered on
    std::vector<std::int64_t> pixels4;   // pixels per 4-connected strip part
    RunSets<std::int64_t> eight, four;   // the parts joined
};

JoinedAreas join_strip_areas(const TileJob& job) {
    const StripPlan& plan = job.store.plan();
    const int strips = plan.strips();
    JoinedAreas j;
    std::vector<std::int64_t> base8(static_cast<std::size_t>(strips) + 1, 0), base4(base8);
    std::vector<BorderStretch> bottom_before;
    std::vector<std::pair<std::int64_t, std::int64_t>> joins8, joins4;
    for (int s = 0; s < strips; ++s) {
        StripAreas a = read_scan(job, s);
        base8[s + 1] = base8[s] + static_cast<std::int64_t>(a.areas.size());
        base4[s + 1] = base4[s] + static_cast<std::int64_t>(a.pixels4.size());
        j.boxes.insert(j.boxes.end(), a.areas.begin(), a.areas.end());
        j.pixels4.insert(j.pixels4.end(), a.pixels4.begin(), a.pixels4.end());
        if (s > 0) {
            // The last line of the strip above against the first of this one.
            std::vector<Span> up, down;
            for (const BorderStretch& b : bottom_before) up.push_back({b.first, b.last});
            for (const BorderStretch& b : a.top) down.push_back({b.first, b.last});
            join_touching(up, 0, down, 0, 1, [&](std::int64_t u, std::int64_t d) {
                joins8.emplace_back(base8[s - 1] + bottom_before[u].eight, base8[s] + a.top[d].eight);
            });
            join_touching(up, 0, down, 0, 0, [&](std::int64_t u, std::int64_t d) {
                joins4.emplace_back(base4[s - 1] + bottom_before[u].four, base4[s] + a.top[d].four);
            });
        }
        bottom_before = std::move(a.bottom);
    }
    const std::int64_t n8 = base8[strips], n4 = base4[strips];
    j.eight.allocate(n8);
    for (std::int64_t k = 0; k < n8; ++k) j.eight.make(k);
    for (const auto& [u, d] : joins8) j.eight.join(u, d);
    j.four.allocate(n4);
    for (std::int64_t k = 0; k < n4; ++k) j.four.make(k);
    for (const auto& [u, d] : joins4) j.four.join(u, d);
    return j;
}

// The 4-connected areas for the census: how many, and the largest one's
// pixels (the parts' counts summed at their roots).
void write_area_census(const TileJob& job, JoinedAreas& j) {
    const auto n4 = static_cast<std::int64_t>(j.pixels4.size());
    std::int64_t areas4 = 0, largest4 = 0;
    for (std::int64_t k = 0; k < n4; ++k) {
        const std::int64_t r = j.four.find(k);
        if (r != k) j.pixels4[static_cast<std::size_t>(r)] += j.pixels4[static_cast<std::size_t>(k)];
    }
    for (std::int64_t k = 0; k < n4; ++k) {
        if (j.four.is_root(k)) {
            ++areas4;
            largest4 = std::max(largest4, j.pixels4[static_cast<std::size_t>(k)]);
        }
    }
    RecordWriter w;
    w.put(areas4);
    w.put(largest4);
    job.store.write_blob(area_census_blob, w.bytes());
}

// The 8-connected areas, each at its root (its earliest part, whose first
// pixel is the area's): boxes joined, counts summed; in scan order of their
// first pixel.
std::vector<AreaBox> whole_areas(JoinedAreas& j) {
    const auto n8 = static_cast<std::int64_t>(j.boxes.size());
    for (std::int64_t k = 0; k < n8; ++k) {
        const std::int64_t r = j.eight.find(k);
        if (r == k) continue;
        AreaBox& root = j.boxes[static_cast<std::size_t>(r)];
        const AreaBox& part = j.boxes[static_cast<std::size_t>(k)];
        root.top = std::min(root.top, part.top);
        root.bottom = std::max(root.bottom, part.bottom);
        root.left = std::min(root.left, part.left);
        root.right = std::max(root.right, part.right);
        root.pixels += part.pixels;
        root.stretches += part.stretches;
    }
    std::vector<AreaBox> areas;
    for (std::int64_t k = 0; k < n8; ++k) {
        if (j.eight.is_root(k)) areas.push_back(j.boxes[static_cast<std::size_t>(k)]);
    }
    return areas;
}

// Groups: areas in scan order of their first pixel, each added to the
// group before while their window fits the budget; with no budget, the
// areas that start in one strip.  Each group's record and the list of
// groups written; returns how many.
int write_area_groups(const TileJob& job, const std::vector<AreaBox>& areas) {
    const StripPlan& plan = job.store.plan();
    const auto window_of = [&](const AreaBox& b, int& top, int& bottom, int& left, int& right) {
        top = std::max(b.top - 1, 0);
        bottom = std::min(b.bottom + 1, plan.nb_lig - 1);
        left = std::max(b.left - 1, 0);
        right = std::min(b.right + 1, plan.nb_col - 1);
    };
    const auto bytes_of = [&](int top, int bottom, int left, int right, std::int64_t pixels, std::int64_t stretches) {
        return fill_bytes(top, bottom, left, right, pixels, stretches, plan.nb_col, false);
    };
    std::vector<AreaGroup> groups;
    std::size_t k = 0;
    while (k < areas.size()) {
        int top, bottom, left, right;
        window_of(areas[k], top, bottom, left, right);
        std::int64_t pixels = areas[k].pixels, stretches = areas[k].stretches;
        int first_line = areas[k].top, last_line = areas[k].bottom;
        const int strip = plan.strip_of(areas[k].top);
        std::size_t end = k + 1;
        for (; end < areas.size(); ++end) {
            const AreaBox& b = areas[end];
            int t, bo, l, r;
            window_of(b, t, bo, l, r);
            t = std::min(t, top);
            bo = std::max(bo, bottom);
            l = std::min(l, left);
            r = std::max(r, right);
            const std::uint64_t bytes = bytes_of(t, bo, l, r, pixels + b.pixels, stretches + b.stretches);
            if (job.task_bytes == 0 ? plan.strip_of(b.top) != strip : bytes > job.task_bytes)
                break;
            top = t, bottom = bo, left = l, right = r;
            pixels += b.pixels;
            stretches += b.stretches;
            first_line = std::min(first_line, b.top);
            last_line = std::max(last_line, b.bottom);
        }
        RecordWriter w;
        w.put(top);
        w.put(bottom);
        w.put(left);
        w.put(right);
        w.put_vector(std::vector<AreaBox>(areas.begin() + static_cast<std::ptrdiff_t>(k),
                                          areas.begin() + static_cast<std::ptrdiff_t>(end)));
        job.store.write_blob(area_group_blob(static_cast<int>(groups.size())), w.bytes());
        groups.push_back({first_line, last_line, bytes_of(top, bottom, left, right, pixels, stretches)});
        k = end;
    }
    RecordWriter w;
    w.put_vector(groups);
    job.store.write_blob(area_groups_blob, w.bytes());
    return static_cast<int>(groups.size());
}

}  // namespace

int area_merge_task(const TileJob& job) {
    std::vector<AreaBox> areas;
    {
        JoinedAreas joined = join_strip_areas(job);
        write_area_census(job, joined);
        areas = whole_areas(joined);
    }
    return write_area_groups(job, areas);
}

int area_groups(const TileJob& job) { return static_cast<int>(read_groups(job).size()); }

std::uint64_t area_group_bytes(const TileJob& job, int group) {
    const std::vector<AreaGroup> groups = read_groups(job);
    if (group < 0 || static_cast<std::size_t>(group) >= groups.size())
        throw Refusal("tiled run: no area group " + std::to_string(group) + " in " + job.store.folder());
    return groups[static_cast<std::size_t>(group)].bytes;
}

namespace {

// One area alone above the budget (a group holds more only within it).
void warn_above_the_budget(const TileJob& job, const AreaGroup& group, const GroupRecord& rec) {
    const AreaBox& a = rec.areas.front();
    warn("tiled run: the empty area from line " + std::to_string(a.seed_line) + ", column " +
         std::to_string(a.seed_col) + " (" + std::to_string(a.pixels) + " pixels over " +
         std::to_string(a.bottom - a.top + 1) + " lines x " + std::to_string(a.right - a.left + 1) +
         " columns) is filled in a window of about " + std::to_string(group.bytes) + " bytes, above the " +
         std::to_string(job.task_bytes) + " bytes of a task");
}

// A group's filled pixels, `mine` (window columns, from `left`) with their
// values and codes in that order: one patch per strip the areas' lines
// reach, empty ones too; the columns as in the grid.
void write_patches(const TileJob& job, int g, const AreaGroup& group, int left, const std::vector<PatchStretch>& mine,
                   const std::vector<std::int32_t>& values, const std::vector<std::uint8_t>& codes) {
    const StripPlan& plan = job.store.plan();
    std::size_t p = 0, n = 0;
    for (int s = plan.strip_of(group.first_line); s <= plan.strip_of(group.last_line); ++s) {
        const int end = plan.first(s) + plan.lines(s);
        std::vector<PatchStretch> part;
        const std::size_t from = n;
        for (; p < mine.size() && mine[p].line < end; ++p) {
            part.push_back({mine[p].line, mine[p].first + left, mine[p].last + left});
            n += static_cast<std::size_t>(mine[p].last - mine[p].first + 1);
        }
        RecordWriter w;
        w.put_vector(part);
        w.put_vector(std::vector<std::int32_t>(values.begin() + static_cast<std::ptrdiff_t>(from),
                                               values.begin() + static_cast<std::ptrdiff_t>(n)));
        w.put_vector(std::vector<std::uint8_t>(codes.begin() + static_cast<std::ptrdiff_t>(from),
                                               codes.begin() + static_cast<std::ptrdiff_t>(n)));
        job.store.write_blob(area_patch_blob(g, s), w.bytes());
    }
}

}  // namespace

void area_fill_task(const TileJob& job, int g) {
    const StripPlan& plan = job.store.plan();
    const std::vector<AreaGroup> groups = read_groups(job);
    if (g < 0 || static_cast<std::size_t>(g) >= groups.size())
        throw Refusal("tiled run: no area group " + std::to_string(g) + " in " + job.store.folder());
    const AreaGroup& group = groups[static_cast<std::size_t>(g)];
    const GroupRecord rec = read_group(job, g);
    const int lines = rec.bottom - rec.top + 1, cols = rec.right - rec.left + 1;
    if (job.task_bytes != 0 && group.bytes > job.task_bytes) warn_above_the_budget(job, group, rec);
    const TaskThreads threads(job.threads);

    std::int64_t pixels = 0, stretches = 0;
    for (const AreaBox& a : rec.areas) {
        pixels += a.pixels;
        stretches += a.stretches;
    }
    bool by_spans = false;
    fill_bytes(rec.top, rec.bottom, rec.left, rec.right, pixels, stretches, plan.nb_col, true, &by_spans);

    NullBuffer nothing;
    std::ostream console(&nothing);
    Run run;
    run.out = &console;
    std::vector<PatchStretch> mine;
    std::vector<std::uint8_t> codes;
    std::vector<std::int32_t> values;
    // The group's pixels, in the order of `mine`, after each phase.
    const auto take = [&](auto&& value_at) {
        codes.assign(static_cast<std::size_t>(pixels), source_empty);
        values.resize(static_cast<std::size_t>(pixels));
        return [&, value_at](bool after_dilation) {
            std::size_t n = 0;
            for (const PatchStretch& p : mine) {
                for (int j = p.first; j <= p.last; ++j, ++n) {
                    const int v = value_at(p.line - rec.top, j);
                    if (after_dilation) {
                        codes[n] = v != empty_value ? source_dilation : source_empty;
                    } else {
                        values[n] = v;
                        if (codes[n] == source_empty && v != empty_value) codes[n] = source_averaging;
                    }
                }
            }
        };
    };
    const auto check = [&] {
        std::int64_t found = 0;
        for (const PatchStretch& p : mine) found += p.last - p.first + 1;
        if (found != pixels ||
            (!mine.empty() && (mine.front().line < group.first_line || mine.back().line > group.last_line)))
            throw Refusal("tiled run: the empty areas of group " + std::to_string(g) + " are not those of \"filled\" in " +
                          job.store.folder());
    };
    run.nb_lig = lines;
    run.nb_col = cols;
    if (by_spans) {
        // The window's lines read a block at a time; the group's areas
        // found from them, then only their pixels and ring held.
        LineBlocks read(job, rec.top, lines, rec.left);
        mine = group_stretches(read, lines, cols, rec, job, [](int, const Span&) {});
        check();
        gapfill::SpanGrids grids = held_spans(mine, rec.top, lines, cols);
        for (int i = 0; i < lines; ++i) {
            const int* row = nullptr;
            grids.spans(i, [&](int first, int last) {
                if (row == nullptr) row = read(i);
                const gapfill::SpanGrids::Line held = grids.line(i, first);
                for (int j = first; j <= last; ++j) held.itab(j) = row[j];
            });
        }
        read.release();
        const auto sample = take([&grids](int i, int j) { return grids.line(i, j).itab(j); });
        dilation_phase(run, grids);
        sample(true);
        residual_averaging(run, grids);
        sample(false);
    } else {
        const WindowGrids grids(lines, cols);
        const GridView<int> itab = grids.altitudes();
        {
            std::vector<std::int32_t> line(static_cast<std::size_t>(plan.nb_col));
            for (int i = 0; i < lines; ++i) {
                job.store.read_lines("filled", rec.top + i, 1, line.data());
                std::copy(line.begin() + rec.left, line.begin() + rec.right + 1, itab[i]);
            }
        }
        // Every empty pixel of the window outside the group's areas filled.
        mine = group_stretches([&](int i) { return itab[i]; }, lines, cols, rec, job,
                               [&](int i, const Span& sp) { std::fill(itab[i] + sp.first, itab[i] + sp.last + 1, 0); });
        check();
        const auto sample = take([itab](int i, int j) { return itab[i][j]; });
        dilation_phase(run, grids.dilation());
        sample(true);
        residual_averaging(run, grids.averaging());
        sample(false);
    }

    write_patches(job, g, group, rec.left, mine, values, codes);
}

void strip_finish_task(const TileJob& job, int s) {
    const StripPlan& plan = job.store.plan();
    const int line0 = plan.first(s), end = line0 + plan.lines(s);
    const std::size_t cols = static_cast<std::size_t>(plan.nb_col);
    std::vector<std::int32_t> done = job.store.read_strip<std::int32_t>("filled", s);
    std::vector<std::uint8_t> codes = job.store.read_strip<std::uint8_t>("codes", s);
    const std::vector<AreaGroup> groups = read_groups(job);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].last_line < line0 || groups[g].first_line >= end) continue;
        RecordReader r(job.store.read_blob(area_patch_blob(static_cast<int>(g), s)));
        const std::vector<PatchStretch> part = r.get_vector<PatchStretch>();
        const std::vector<std::int32_t> values = r.get_vector<std::int32_t>();
        const std::vector<std::uint8_t> filled = r.get_vector<std::uint8_t>();
        std::size_t n = 0;
        for (const PatchStretch& p : part) {
            if (p.line < line0 || p.line >= end || p.first < 0 || p.last >= plan.nb_col || p.first > p.last)
                throw Refusal("tiled run: a patch out of its strip in " + job.store.folder());
            const std::size_t at = static_cast<std::size_t>(p.line - line0) * cols;
            for (int j = p.first; j <= p.last; ++j, ++n) {
                if (n >= values.size() || n >= filled.size()) throw Refusal("tiled run: a short patch in " + job.store.folder());
                done[at + static_cast<std::size_t>(j)] = values[n];
                // The codes as the source map takes them after each phase:
                // only a pixel still without a code gets the phase's.
                std::uint8_t& c = codes[at + static_cast<std::size_t>(j)];
                if (c == source_empty) c = filled[n];
            }
        }
    }
    std::int64_t counts[source_codes] = {};
    for (const std::uint8_t c : codes) ++counts[c < source_codes ? c : 0];
    job.store.write_strip("done", s, done.data());
    job.store.write_strip("done_codes", s, codes.data());
    RecordWriter w;
    for (const std::int64_t c : counts) w.put(c);
    job.store.write_blob(code_count_blob(s), w.bytes());
}
