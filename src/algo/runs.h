// Connected components of line runs.
//
// A run is a stretch of pixels of one line, columns first .. last, that
// pass some test; the runs of a grid are numbered in scan order (line by
// line, left to right) and joined into 4-connected components: a run meets
// the runs of the lines above and below whose columns overlap its own.  The
// components are kept in a union-find (RunSets) whose root is always the
// member that its Order ranks first, so the root of a component does not
// depend on the order of the joins.
//
// connect_runs() does the joins on several threads: the lines are cut into
// strips, each strip's runs are joined among themselves on its own thread,
// then the strips' borders are joined on one.  The components, and so every
// root, are those of the whole grid whatever the strips and threads.
//
// correctness: the RunComponents tests compare the components with a flood
// fill of the pixels, on many small random grids and on grids cut into
// strips at several threads, with 32- and 64-bit run numbers; the users'
// differential tests (zones, source map, contour field) do the same through
// their results.
#ifndef TALVERON_RUNS_H
#define TALVERON_RUNS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "parallel.h"

struct Span {
    int first;
    int last;
};

// Calls joined(u, d) for every pair of overlapping runs of two neighbour
// lines: u a run of the upper line `up` (numbered from up_base), d one of
// the lower line `down` (numbered from down_base).  Both lists are left to
// right.
template <typename Joined>
void join_overlaps(const std::vector<Span>& up, std::int64_t up_base, const std::vector<Span>& down,
                   std::int64_t down_base, Joined&& joined) {
    std::size_t u = 0;
    std::size_t d = 0;
    while (u < up.size() && d < down.size()) {
        if (up[u].first <= down[d].last && down[d].first <= up[u].last)
            joined(up_base + static_cast<std::int64_t>(u), down_base + static_cast<std::int64_t>(d));
        if (up[u].last < down[d].last)
            ++u;
        else
            ++d;
    }
}

// Of two roots, the earlier run stays the root.
struct EarlierRunFirst {
    bool before(std::int64_t a, std::int64_t b) const { return a < b; }
    void merged(std::int64_t, std::int64_t) const {}
};

// Union-find over runs 0 .. count - 1, numbered by Id (32 or 64 bits).  The
// root of a set is its member that order.before ranks first; order.merged
// (root, child) is told of every join of two sets, so that the order can
// keep whatever it sums per set.
template <typename Id, typename Order = EarlierRunFirst>
class RunSets {
public:
    explicit RunSets(Order order = Order()) : order_(std::move(order)) {}

    // Room for n runs, left unset: make() makes each a set of its own.
    void allocate(std::int64_t n) {
        parent_ = std::make_unique_for_overwrite<Id[]>(static_cast<std::size_t>(n));
        count_ = n;
    }
    void release() {
        parent_.reset();
        count_ = 0;
    }
    std::int64_t count() const { return count_; }
    void make(std::int64_t x) { parent_[x] = static_cast<Id>(x); }
    bool is_root(std::int64_t x) const { return parent_[x] == static_cast<Id>(x); }
    Id parent(std::int64_t x) const { return parent_[x]; }

    // Root of x, halving the path on the way.
    Id find(std::int64_t x) {
        Id r = static_cast<Id>(x);
        while (parent_[r] != r) {
            parent_[r] = parent_[parent_[r]];
            r = parent_[r];
        }
        return r;
    }
    // Root of x without writing, for concurrent readers.
    Id root(std::int64_t x) const {
        Id r = static_cast<Id>(x);
        while (parent_[r] != r) r = parent_[r];
        return r;
    }
    // Joins the sets of a and b: the root that became a child when two sets
    // met, else -1.
    std::int64_t join(std::int64_t a, std::int64_t b) {
        Id ra = find(a);
        Id rb = find(b);
        if (ra == rb) return -1;
        if (order_.before(rb, ra)) std::swap(ra, rb);
        parent_[rb] = ra;
        order_.merged(ra, rb);
        return rb;
    }
    // Points x straight at its root.
    void flatten(std::int64_t x) { parent_[x] = find(x); }

private:
    Order order_;
    std::unique_ptr<Id[]> parent_;
    std::int64_t count_ = 0;
};

// The number of the first run of each strip, first[s], and the number of
// runs, first[strips.count]: count_line(i) is the number of runs of line i.
// Counted on several threads when `threads`.
template <typename CountLine>
std::vector<std::int64_t> first_runs(const Strips& strips, bool threads, CountLine&& count_line) {
    std::vector<std::int64_t> first(static_cast<std::size_t>(strips.count) + 1, 0);
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips.count; ++s) {
        std::int64_t n = 0;
        for (int i = strips.begin(s); i < strips.end(s); ++i) n += count_line(i);
        first[static_cast<std::size_t>(s) + 1] = n;
    }
    for (int s = 0; s < strips.count; ++s) first[static_cast<std::size_t>(s) + 1] += first[static_cast<std::size_t>(s)];
    return first;
}

// Numbers the runs of the strips' lines in scan order from first[s] (as
// first_runs gives them) and joins them into their components in `sets`,
// which it allocates.  line_runs(i, scratch) gives the runs of line i, left
// to right: in `scratch` (a vector of the caller's thread), or a list of its
// own, returned by reference.  on_run(s, i, span, x) sees each run of strip
// s as it is numbered x, before any join of its line, on the strip's
// thread.  The strips run on several threads when `threads`; an exception
// from a callback is thrown again once they are done.  On return every
// run's parent is its root or a root's child.
template <typename Id, typename Order, typename LineRuns, typename OnRun>
void connect_runs(RunSets<Id, Order>& sets, const Strips& strips, const std::vector<std::int64_t>& first, bool threads,
                  LineRuns&& line_runs, OnRun&& on_run) {
    sets.allocate(first[static_cast<std::size_t>(strips.count)]);
    RegionErrors errors;
    // Every write of a strip stays among its own runs.
#pragma omp parallel for schedule(dynamic, 1) if (threads)
    for (int s = 0; s < strips.count; ++s) errors.guard([&] {
        std::vector<Span> scratch[2];
        const std::vector<Span>* above = nullptr;
        std::int64_t base = first[static_cast<std::size_t>(s)];
        std::int64_t up = 0;
        for (int i = strips.begin(s); i < strips.end(s); ++i) {
            const std::vector<Span>& here = line_runs(i, scratch[i & 1]);
            for (std::size_t k = 0; k < here.size(); ++k) {
                const std::int64_t x = base + static_cast<std::int64_t>(k);
                sets.make(x);
                on_run(s, i, here[k], x);
            }
            if (above != nullptr) join_overlaps(*above, up, here, base, [&](std::int64_t u, std::int64_t d) { sets.join(u, d); });
            above = &here;
            up = base;
            base += static_cast<std::int64_t>(here.size());
        }
        for (std::int64_t x = first[static_cast<std::size_t>(s)]; x < base; ++x) sets.flatten(x);
    });
    errors.rethrow();
    // Across each border: the last line of the strip above ends where the
    // strip's own runs begin.
    std::vector<Span> scratch[2];
    std::vector<std::int64_t> linked;  // roots made children across the borders
    for (int s = 1; s < strips.count; ++s) {
        const int i = strips.begin(s);
        if (i == strips.end(s) || i == strips.first) continue;  // no line, or none above it
        const std::vector<Span>& above = line_runs(i - 1, scratch[0]);
        const std::vector<Span>& here = line_runs(i, scratch[1]);
        const std::int64_t down = first[static_cast<std::size_t>(s)];
        join_overlaps(above, down - static_cast<std::int64_t>(above.size()), here, down,
                      [&](std::int64_t u, std::int64_t d) {
                          const std::int64_t child = sets.join(u, d);
                          if (child >= 0) linked.push_back(child);
                      });
    }
    for (const std::int64_t x : linked) sets.flatten(x);
}

#endif
