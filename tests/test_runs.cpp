// Connected runs against a flood fill of the pixels, on many small random
// grids cut into strips of every kind (none of a line, one of every line),
// at one and several threads, with 32- and 64-bit run numbers: two runs are
// in one set exactly when their pixels are 4-connected, each set's root is
// the member its order ranks first, and what the order sums per set is the
// sum over its members.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "runs.h"

namespace {

struct BitGrid {
    int lines = 0;
    int cols = 0;
    std::vector<char> in;  // line by line
    bool at(int i, int j) const { return in[static_cast<std::size_t>(i) * cols + j] != 0; }
};

BitGrid random_grid(std::mt19937_64& rng) {
    BitGrid g;
    g.lines = static_cast<int>(rng() % 24) + 1;
    g.cols = static_cast<int>(rng() % 24) + 1;
    const unsigned density = static_cast<unsigned>(rng() % 9) + 1;  // tenths
    g.in.resize(static_cast<std::size_t>(g.lines) * g.cols);
    for (char& c : g.in) c = rng() % 10 < density;
    return g;
}

std::vector<std::vector<Span>> runs_of(const BitGrid& g) {
    std::vector<std::vector<Span>> out(static_cast<std::size_t>(g.lines));
    for (int i = 0; i < g.lines; ++i) {
        for (int j = 0; j < g.cols; ++j) {
            if (!g.at(i, j)) continue;
            if (j == 0 || !g.at(i, j - 1)) out[static_cast<std::size_t>(i)].push_back({j, j});
            out[static_cast<std::size_t>(i)].back().last = j;
        }
    }
    return out;
}

// Component of every pixel by a plain flood fill (-1 outside), numbered
// from 0 in the order of their first pixel.
std::vector<int> flood_components(const BitGrid& g) {
    std::vector<int> comp(g.in.size(), -1);
    int next = 0;
    std::vector<std::pair<int, int>> stack;
    for (int si = 0; si < g.lines; ++si)
        for (int sj = 0; sj < g.cols; ++sj) {
            if (!g.at(si, sj) || comp[static_cast<std::size_t>(si) * g.cols + sj] >= 0) continue;
            stack.assign(1, {si, sj});
            comp[static_cast<std::size_t>(si) * g.cols + sj] = next;
            while (!stack.empty()) {
                const auto [i, j] = stack.back();
                stack.pop_back();
                const int di[4] = {-1, 1, 0, 0}, dj[4] = {0, 0, -1, 1};
                for (int d = 0; d < 4; ++d) {
                    const int a = i + di[d], b = j + dj[d];
                    if (a < 0 || a >= g.lines || b < 0 || b >= g.cols || !g.at(a, b)) continue;
                    int& c = comp[static_cast<std::size_t>(a) * g.cols + b];
                    if (c < 0) {
                        c = next;
                        stack.push_back({a, b});
                    }
                }
            }
            ++next;
        }
    return comp;
}

// Marked runs before the others, then by number; each root holds the pixel
// count of its set.
struct MarkedFirstCounting {
    const std::vector<char>* marked;
    std::vector<std::int64_t>* size;
    bool before(std::int64_t a, std::int64_t b) const {
        const bool ma = (*marked)[static_cast<std::size_t>(a)] != 0;
        const bool mb = (*marked)[static_cast<std::size_t>(b)] != 0;
        return ma != mb ? ma : a < b;
    }
    void merged(std::int64_t root, std::int64_t child) const {
        (*size)[static_cast<std::size_t>(root)] += (*size)[static_cast<std::size_t>(child)];
    }
};

template <typename Id>
void check_grid(const BitGrid& g, int strip_count, bool threads, std::mt19937_64& rng, const std::string& what) {
    const std::vector<std::vector<Span>> runs = runs_of(g);
    const Strips strips(0, g.lines, strip_count);
    const std::vector<std::int64_t> first = first_runs(strips, threads, [&](int i) {
        return static_cast<std::int64_t>(runs[static_cast<std::size_t>(i)].size());
    });
    const std::int64_t total = first.back();
    // Each run's line and first column, in scan order, and its mark.
    std::vector<std::pair<int, int>> where;
    for (int i = 0; i < g.lines; ++i)
        for (const Span& s : runs[static_cast<std::size_t>(i)]) where.push_back({i, s.first});
    ASSERT_EQ(static_cast<std::int64_t>(where.size()), total) << what;
    std::vector<char> marked(static_cast<std::size_t>(total));
    for (char& m : marked) m = rng() % 4 == 0;
    std::vector<std::int64_t> size(static_cast<std::size_t>(total), -1);

    RunSets<Id, MarkedFirstCounting> sets(MarkedFirstCounting{&marked, &size});
    std::vector<char> seen(static_cast<std::size_t>(total), 0);
    connect_runs(
        sets, strips, first, threads,
        [&](int i, std::vector<Span>& scratch) -> const std::vector<Span>& {
            // Half the lines from the scratch, half from the stored list.
            if (i % 2 == 0) return runs[static_cast<std::size_t>(i)];
            scratch = runs[static_cast<std::size_t>(i)];
            return scratch;
        },
        [&](int s, int i, const Span& span, std::int64_t x) {
            // Numbered in scan order, by the strip holding the line.
            EXPECT_TRUE(i >= strips.begin(s) && i < strips.end(s)) << what;
            EXPECT_EQ(where[static_cast<std::size_t>(x)], std::make_pair(i, span.first)) << what;
            seen[static_cast<std::size_t>(x)] = 1;
            size[static_cast<std::size_t>(x)] = span.last - span.first + 1;
        });
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), total) << what;

    const std::vector<int> comp = flood_components(g);
    const auto comp_of = [&](std::int64_t x) {
        return comp[static_cast<std::size_t>(where[static_cast<std::size_t>(x)].first) * g.cols +
                    where[static_cast<std::size_t>(x)].second];
    };
    // The expected root of each component: marked runs first, then the
    // earliest; and its pixel count.
    const int comps = comp.empty() ? 0 : *std::max_element(comp.begin(), comp.end()) + 1;
    std::vector<std::int64_t> want_root(static_cast<std::size_t>(comps), -1);
    for (std::int64_t x = 0; x < total; ++x) {
        std::int64_t& r = want_root[static_cast<std::size_t>(comp_of(x))];
        if (r < 0 || MarkedFirstCounting{&marked, &size}.before(x, r)) r = x;
    }
    std::vector<std::int64_t> want_size(static_cast<std::size_t>(comps), 0);
    for (int c : comp)
        if (c >= 0) ++want_size[static_cast<std::size_t>(c)];
    for (std::int64_t x = 0; x < total; ++x) {
        const std::int64_t r = sets.root(x);
        ASSERT_EQ(r, want_root[static_cast<std::size_t>(comp_of(x))]) << what << ", run " << x;
        // A run's parent is its root or a child of it.
        const std::int64_t p = sets.parent(x);
        ASSERT_TRUE(p == r || sets.parent(p) == r) << what << ", run " << x;
        if (sets.is_root(x)) {
            ASSERT_EQ(size[static_cast<std::size_t>(x)], want_size[static_cast<std::size_t>(comp_of(x))])
                << what << ", run " << x;
        }
    }
}

struct ThreadCountGuard {
    int saved = omp_get_max_threads();
    ~ThreadCountGuard() { omp_set_num_threads(saved); }
};

TEST(RunComponents, AreTheFloodFillsOnRandomGrids) {
    const ThreadCountGuard guard;
    std::mt19937_64 rng(24);
    for (int n = 0; n < 3000; ++n) {
        const BitGrid g = random_grid(rng);
        // One strip, a strip per line, more strips than lines (some
        // without a line), or any count between.
        const int counts[] = {1, g.lines, g.lines + 3, static_cast<int>(rng() % 6) + 2};
        const int strip_count = counts[n % 4];
        const bool threads = n % 3 != 0;
        omp_set_num_threads(threads ? 1 + n % 4 : 1);
        const std::string what = "grid " + std::to_string(n) + ", " + std::to_string(g.lines) + " x " +
                                 std::to_string(g.cols) + ", " + std::to_string(strip_count) + " strips";
        if (n % 2 == 0) {
            check_grid<std::int32_t>(g, strip_count, threads, rng, what);
        } else {
            check_grid<std::int64_t>(g, strip_count, threads, rng, what + ", 64-bit");
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// An exception from a line's runs leaves the parallel strips and is thrown
// again after them.
TEST(RunComponents, AnExceptionFromALineIsThrownAgainAfterTheStrips) {
    const ThreadCountGuard guard;
    omp_set_num_threads(3);
    const Strips strips(0, 40, 8);
    const std::vector<std::int64_t> first = first_runs(strips, true, [](int) { return std::int64_t{1}; });
    RunSets<std::int32_t> sets;
    const std::vector<Span> one{{0, 0}};
    EXPECT_THROW(connect_runs(
                     sets, strips, first, true,
                     [&](int i, std::vector<Span>&) -> const std::vector<Span>& {
                         if (i == 17) throw std::runtime_error("line 17");
                         return one;
                     },
                     [](int, int, const Span&, std::int64_t) {}),
                 std::runtime_error);
}

}  // namespace
