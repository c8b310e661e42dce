#include "dilation.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pixel_index.h"
#include "runs.h"
#include "run.h"

using namespace gapfill;

namespace {

// Lists of pixel numbers, left unwritten when they are made or grown: each
// is written in full after (the lists of every empty pixel, several
// megabytes, would otherwise be cleared on one thread first).
template <class Key>
using KeyList = std::vector<Key, UnwrittenAllocator<Key>>;

// The list of a growth's pixels: a list of its own, or the part of a longer
// list that holds the pixels of the growth's empty area, which it then uses
// in their place (a growth lists each pixel of its area once at most, so it
// needs no more room; should it need more, it moves to a list of its own).
template <class Key>
class KeyBuffer {
public:
    explicit KeyBuffer(KeyList<Key> own)
        : own_(std::move(own)), data_(own_.data()), size_(own_.size()), room_(own_.size()) {}
    KeyBuffer(Key* data, std::size_t size) : data_(data), size_(size), room_(size) {}
    // A moved list keeps its storage, where data_ points.
    KeyBuffer(KeyBuffer&& other) noexcept
        : own_(std::move(other.own_)), data_(other.data_), size_(other.size_), room_(other.room_) {
        other.data_ = nullptr;
        other.size_ = other.room_ = 0;
    }
    KeyBuffer& operator=(KeyBuffer&&) = delete;

    std::size_t size() const { return size_; }
    Key& operator[](std::size_t x) { return data_[x]; }
    Key* begin() { return data_; }
    Key* end() { return data_ + size_; }
    void shrink(std::size_t size) { size_ = size; }  // size <= size()
    void push_back(Key k) {
        if (size_ == room_) move_out();
        data_[size_++] = k;
    }
    template <class It>
    void append(It from, It to) {
        for (; from != to; ++from) push_back(*from);
    }
    void release() {
        KeyList<Key>().swap(own_);
        data_ = nullptr;
        size_ = room_ = 0;
    }

private:
    void move_out() {
        KeyList<Key> more;
        more.reserve(std::max<std::size_t>(16, 2 * room_));
        more.assign(data_, data_ + size_);
        own_.swap(more);
        data_ = own_.data();
        room_ = own_.capacity();
    }

    KeyList<Key> own_;
    Key* data_;
    std::size_t size_;
    std::size_t room_;
};

// Fronts of the first growth with at least this many pixels are spread on
// several threads, at most one thread per front_share pixels.  Each such
// pass ends at a barrier, which on a machine running other programs waits
// for the thread that lost its CPU: thinner fronts are grown on one thread.
// (On a 2000 x 2000 raster whose one empty area is half the grid, fronts of
// some 2000 pixels, at 15 threads with 30 tasks of other programs running:
// 1.3 s shared from 1024 pixels on, 0.10 s from 16384 on, 0.11 s never.)
// Tests lower both to cover the shared fronts on small grids.
std::size_t parallel_front = 16384;
std::size_t front_share = 8192;

// Empty areas of at least this many pixels, and at least a thread's share
// of all, grow together on every thread; smaller ones each on one thread.
// Tests lower it to cover both ways on small grids.
std::size_t large_area = std::size_t{1} << 18;

// A large area this many times larger than any other area and than a
// thread's share of all the others grows together on every thread.
constexpr std::size_t dominance = 3;

// ---------------------------------------------------------------------------
// Dilation
//
// One iteration grows the filled pixels of itab over the whole grid in
// passes: pass p gives every pixel still empty at its start, and having a
// filled neighbour then, the smallest of those neighbours' values (from
// 9999999 down).  Odd passes look at the four side neighbours, even passes at
// the whole 3 x 3 block.  Then every empty pixel of itab whose grown value is
// below that of a side neighbour receives the midpoint of the step to the
// last higher one in the order above, left, right, below.
//
// The grown surface lives in itab2 and, in itab1, the pass that grew each
// pixel (its layer; 0 for a filled pixel).  A pass sees the grid as it stood
// at its start, so "filled at the start of pass p" is "layer < p", and the
// growth is a function of the layers: a pixel's layer is the first pass at
// which a pixel of lower layer lies in its neighbourhood, that is one more
// than the layer of a side neighbour, or the first even number above the
// layer of a diagonal one, whichever is smaller; its grown value is the
// minimum over the neighbours of lower layer in the neighbourhood of that
// pass.
//
// The first iteration computes the growth front by front.  Pass 1 tests
// every empty pixel; pass p >= 2 grows exactly the empty pixels that have a
// pixel of layer p - 1 in their neighbourhood.
//
// correctness: a pixel with a side neighbour of layer q grows by pass q + 1,
// so in pass p such a neighbour has layer p - 1; a pixel with a diagonal
// neighbour y of layer below p shares with y two side neighbours, which hold
// layer p - 1 or p (at most one more than y, not below p - 1), and if both
// hold p, y holds p - 1.  The grid is connected through side neighbours, so
// the growth reaches every empty pixel once one pixel is filled; with none
// filled nothing grows and nothing is stamped.
//
// Every later iteration starts from the layers and grown values of the one
// before and adds the pixels it stamped as filled pixels.  Layers can only
// fall, and only where a new filled pixel is nearer, so the update is a
// shortest-path relaxation from the stamped pixels: pixels are settled in
// increasing layer, each settled pixel whose layer fell or whose value
// changed lowers its neighbours' layers where it can and has its successors
// (the neighbours of higher layer) recomputed.  Midpoints are re-evaluated
// only at the empty pixels whose own or side neighbour's grown value changed.
//
// correctness: the arrival rule above is non-decreasing in the neighbour's
// layer, so settling in increasing layer gives each pixel its least layer,
// as the front-by-front growth does; a pixel's value depends only on its
// layer and on the layers and values of its neighbours, so a pixel none of
// whose neighbours changed keeps its value.  An empty pixel whose value and
// side neighbours' values are unchanged was left unstamped by the previous
// iteration from the same values (had it been stamped it would be filled),
// so it stays unstamped.  Test: GapfillDifferential compares itab, modif
// and the console with the pass-by-pass procedure on random grids.
template <class Index, class Grids>
class Dilation {
public:
    using Key = typename Index::Key;
    using Line = typename Grids::Line;
    // The growth of the empty pixels `empties` (each of them empty in itab,
    // with the layers and grown values of prepare_growth()), together: the
    // whole grid, or whole empty areas.  `threads`: large fronts and stamps
    // are shared among threads.  `shared_bits`: other instances work at the
    // same time on other areas, whose pixels may share words of `queued`.
    Dilation(const Run& run, const Grids& grids, KeyBuffer<Key> empties, bool threads, bool shared_bits,
             PixelBits& queued);
    // One iteration (the counters of the run are left to the caller).
    void iterate();
    // The pixels stamped by the last iteration.
    std::size_t stamped() const { return stamped_.size(); }

private:
    struct Queued {
        Key key;
        bool lowered;  // its layer fell in this update
    };

    bool grow();
    void stamp_all();
    void regrow();
    void stamp_changed();

    // Smallest value (from growth_start down) among the neighbours of (i, j)
    // of layer below `pass`; false when there is none.  Eight selects the
    // 3 x 3 block, otherwise the side neighbours.  The pixel itself never
    // counts: its layer is not below `pass`.  Written without branches on the
    // layers, which follow no pattern the processor could predict.
    template <bool Eight, bool Shared = false>
    bool lowest_before(int i, int j, int pass, int& alti) const {
        int best = growth_start;
        int found = 0;
        const auto take = [&](const Line& row, int l) {
            const int before = layer_at<Shared>(row, l) < pass;
            const int candidate = before ? row.grown(l) : growth_start;
            best = candidate < best ? candidate : best;
            found |= before;
        };
        const bool has_left = j > 0, has_right = j + 1 < cols_;
        if (i > 0) {
            const Line row = grids_.line(i - 1, j);
            if (Eight && has_left) take(row, j - 1);
            take(row, j);
            if (Eight && has_right) take(row, j + 1);
        }
        {
            const Line row = grids_.line(i, j);
            if (has_left) take(row, j - 1);
            if (has_right) take(row, j + 1);
        }
        if (i + 1 < lines_) {
            const Line row = grids_.line(i + 1, j);
            if (Eight && has_left) take(row, j - 1);
            take(row, j);
            if (Eight && has_right) take(row, j + 1);
        }
        alti = best;
        return found != 0;
    }

    int grown_value(int i, int j, int pass) const {
        int alti = growth_start;
        if (pass % 2 == 0) {
            lowest_before<true>(i, j, pass, alti);
        } else {
            lowest_before<false>(i, j, pass, alti);
        }
        return alti;
    }

    // A layer, read while other threads may be claiming pixels (Shared).
    template <bool Shared>
    static int layer_at(const Line& row, int l) {
        if constexpr (Shared) {
            return std::atomic_ref<const int>(row.layer(l)).load(std::memory_order_relaxed);
        } else {
            return row.layer(l);
        }
    }

    // Grows, in `pass` (odd for side neighbours, even for the 3 x 3 block),
    // the unreached neighbours of the pixel `from`, and appends them to out.
    // Away from the border the neighbours are tested together into a bit
    // mask, so that only the ones that grow cost a branch.
    //
    // Shared: several threads spread from the front at once.  A pixel is
    // claimed by setting its layer from unreached to the pass, which one
    // thread alone succeeds in; its value is then the same whoever claimed
    // it, since it depends only on the neighbours of lower layer, all of
    // them settled before the pass (a layer being claimed is unreached or
    // the pass, never below it).
    template <bool Eight, bool Shared = false, class Out>
    void spread(Key from, int pass, Out& out) {
        int i, j;
        index_.split(from, i, j);
        const auto reach = [&](int k, int l) {
            const Line row = grids_.line(k, l);
            if constexpr (Shared) {
                int expected = unreached;
                if (!std::atomic_ref<int>(row.layer(l)).compare_exchange_strong(expected, pass,
                                                                                 std::memory_order_relaxed)) {
                    return;
                }
            }
            int alti;
            lowest_before<Eight, Shared>(k, l, pass, alti);
            row.grown(l) = alti;
            if constexpr (!Shared) row.layer(l) = pass;
            out.push_back(index_.key(k, l));
        };
        if (i > 0 && i + 1 < lines_ && j > 0 && j + 1 < cols_) {
            static constexpr int dk[8] = {-1, 0, 0, 1, -1, -1, 1, 1};
            static constexpr int dl[8] = {0, -1, 1, 0, -1, 1, -1, 1};
            const Line up = grids_.line(i - 1, j);
            const Line at = grids_.line(i, j);
            const Line down = grids_.line(i + 1, j);
            const auto open = [](const Line& row, int l) { return unsigned{layer_at<Shared>(row, l) == unreached}; };
            unsigned mask = open(up, j) | open(at, j - 1) << 1 | open(at, j + 1) << 2 | open(down, j) << 3;
            if (Eight) {
                mask |= open(up, j - 1) << 4 | open(up, j + 1) << 5 | open(down, j - 1) << 6 | open(down, j + 1) << 7;
            }
            while (mask != 0) {
                const int n = __builtin_ctz(mask);
                mask &= mask - 1;
                reach(i + dk[n], j + dl[n]);
            }
            return;
        }
        for (int k = std::max(i - 1, 0); k <= std::min(i + 1, lines_ - 1); ++k) {
            const Line row = grids_.line(k, j);
            for (int l = std::max(j - 1, 0); l <= std::min(j + 1, cols_ - 1); ++l) {
                if (!Eight && k != i && l != j) continue;
                if (layer_at<Shared>(row, l) == unreached) reach(k, l);
            }
        }
    }

    // The settled pixel (i, j) of layer r changed: lowers its neighbours'
    // layers where it can, and queues its successors for a new value.  A
    // neighbour's new layer, or its old one when it is a successor, is r + 1
    // or r + 2, so three buckets by layer modulo 3 suffice.  A pixel queued
    // at its present layer is marked, and queued again only if its layer
    // falls.
    void relax_around(int i, int j, int r) {
        const int k0 = i > 0 ? i - 1 : 0, k1 = i + 1 < lines_ ? i + 1 : i;
        const int l0 = j > 0 ? j - 1 : 0, l1 = j + 1 < cols_ ? j + 1 : j;
        const int by_diagonal = r % 2 == 1 ? r + 1 : r + 2;
        for (int k = k0; k <= k1; ++k) {
            const Line row = grids_.line(k, j);
            for (int l = l0; l <= l1; ++l) {
                int& layer = row.layer(l);
                if (layer <= r) continue;  // filled, settled, or not a successor (and the pixel itself)
                const int arrival = k == i || l == j ? r + 1 : by_diagonal;
                const std::uint64_t cell = row.cell(l);
                if (arrival < layer) {
                    layer = arrival;
                    set_queued(cell);
                    buckets_[arrival % 3].push_back({index_.key(k, l), true});
                } else if (!is_queued(cell)) {
                    set_queued(cell);
                    buckets_[layer % 3].push_back({index_.key(k, l), false});
                }
            }
        }
    }

    // If the pixel is empty in itab and its grown value lies below that of a
    // side neighbour, stamps there the midpoint of the step to the last such
    // neighbour in the order above, left, right, below (checked in reverse,
    // first one wins).  A midpoint equal to the empty marker cannot be told
    // from "no step" and is not written.
    void stamp_at(int i, int j, KeyList<Key>& stamped, bool record = true) {
        const Line here = grids_.line(i, j);
        int* at = &here.itab(j);
        if (*at != empty_value) return;
        const int ival2 = here.grown(j);
        int alt_prov;
        if (i + 1 < lines_ && grids_.line(i + 1, j).grown(j) > ival2) {
            alt_prov = grids_.line(i + 1, j).grown(j);
        } else if (j + 1 < cols_ && here.grown(j + 1) > ival2) {
            alt_prov = here.grown(j + 1);
        } else if (j > 0 && here.grown(j - 1) > ival2) {
            alt_prov = here.grown(j - 1);
        } else if (i > 0 && grids_.line(i - 1, j).grown(j) > ival2) {
            alt_prov = grids_.line(i - 1, j).grown(j);
        } else {
            return;
        }
        // trunc((ival2 + alt_prov) * 0.5 + 0.5), exact in 64 bits; it lies
        // between the two altitudes.
        const std::int64_t midpoint = (static_cast<std::int64_t>(ival2) + alt_prov + 1) / 2;
        if (midpoint == empty_value) return;
        *at = static_cast<int>(midpoint);
        if (record) stamped.push_back(index_.key(i, j));
    }

    // The queued bit of a pixel, by pixel number.
    bool is_queued(std::uint64_t cell) const { return shared_bits_ ? queued_.test_shared(cell) : queued_.test(cell); }
    void set_queued(std::uint64_t cell) { shared_bits_ ? queued_.set_shared(cell) : queued_.set(cell); }
    void clear_queued(std::uint64_t cell) { shared_bits_ ? queued_.clear_shared(cell) : queued_.clear(cell); }

    const Grids& grids_;
    Index index_;
    int lines_;
    int cols_;
    bool threads_;
    bool shared_bits_;
    PixelBits& queued_;  // set while a pixel is queued at its present layer
    bool first_ = true;
    KeyBuffer<Key> order_;  // first iteration: the empty pixels, in the order they grow
    KeyList<Key> stamped_;  // pixels stamped by the last iteration
    KeyList<Key> changed_;  // pixels whose grown value changed in this update
    std::vector<Queued> buckets_[3];
};

template <class Index, class Grids>
Dilation<Index, Grids>::Dilation(const Run& run, const Grids& grids, KeyBuffer<Key> empties, bool threads,
                                 bool shared_bits, PixelBits& queued)
    : grids_(grids),
      index_(run.nb_col),
      lines_(run.nb_lig),
      cols_(run.nb_col),
      threads_(threads),
      shared_bits_(shared_bits),
      queued_(queued),
      order_(std::move(empties)) {}

// The first growth, front by front; false when nothing grows (no empty
// pixel, or no filled one).
template <class Index, class Grids>
bool Dilation<Index, Grids>::grow() {
    // Pass 1 tests every empty pixel; the grown ones, in their order, make
    // the front.  Large fronts are shared among threads: pass 1 in chunks of
    // the list (tested first, written after, so that no test sees a write),
    // later passes with the claims of spread<.., true>; each chunk's pixels
    // join the list in chunk order.
    const std::size_t empties = order_.size();
    const int chunks = threads_ ? omp_get_max_threads() : 1;
    // Each chunk's lists on cache lines of their own: their ends move with
    // every pixel added.
    // No exception leaves the parallel loops: a chunk keeps its own, and
    // the first one is thrown after the loop.
    struct alignas(64) Chunk {
        KeyList<Key> keys;
        std::vector<int> values;
        std::exception_ptr error;
    };
    auto rethrow_first = [](const std::vector<Chunk>& chunks_done) {
        for (const Chunk& chunk : chunks_done) {
            if (chunk.error) std::rethrow_exception(chunk.error);
        }
    };
    std::vector<Chunk> found(static_cast<std::size_t>(chunks));
    auto chunk_begin = [&](std::size_t from, std::size_t to, int c, int parts) {
        return from + (to - from) * static_cast<std::size_t>(c) / static_cast<std::size_t>(parts);
    };
    std::size_t grown = 0;
    if (chunks > 1 && empties >= parallel_front) {
#pragma omp parallel for schedule(static, 1)
        for (int c = 0; c < chunks; ++c) {
            KeyList<Key>& keys = found[static_cast<std::size_t>(c)].keys;
            std::vector<int>& alts = found[static_cast<std::size_t>(c)].values;
            keys.clear();
            alts.clear();
            try {
                for (std::size_t r = chunk_begin(0, empties, c, chunks); r < chunk_begin(0, empties, c + 1, chunks); ++r) {
                    int i, j, alti;
                    index_.split(order_[r], i, j);
                    if (lowest_before<false>(i, j, 1, alti)) {
                        keys.push_back(order_[r]);
                        alts.push_back(alti);
                    }
                }
            } catch (...) {
                found[static_cast<std::size_t>(c)].error = std::current_exception();
            }
        }
        rethrow_first(found);
        for (const Chunk& chunk : found) {
            std::copy(chunk.keys.begin(), chunk.keys.end(), order_.begin() + static_cast<std::ptrdiff_t>(grown));
            grown += chunk.keys.size();
        }
#pragma omp parallel for schedule(static, 1)
        for (int c = 0; c < chunks; ++c) {
            const Chunk& chunk = found[static_cast<std::size_t>(c)];
            for (std::size_t x = 0; x < chunk.keys.size(); ++x) {
                int i, j;
                index_.split(chunk.keys[x], i, j);
                const Line row = grids_.line(i, j);
                row.grown(j) = chunk.values[x];
                row.layer(j) = 1;
            }
        }
    } else {
        for (std::size_t r = 0; r < empties; ++r) {
            int i, j, alti;
            index_.split(order_[r], i, j);
            if (lowest_before<false>(i, j, 1, alti)) {
                const Line row = grids_.line(i, j);
                row.grown(j) = alti;
                row.layer(j) = 1;
                std::swap(order_[grown++], order_[r]);
            }
        }
    }
    if (grown == 0) return false;
    // The others are reached again from the front and appended as they grow.
    order_.shrink(grown);
    std::size_t prev = 0, prev_end = grown;  // layer pass - 1
    for (int pass = 2; prev_end > prev; ++pass) {
        const std::size_t begin = order_.size();
        const bool even = pass % 2 == 0;
        // A front of parallel_front pixels or more is shared among as many
        // threads as have front_share pixels of it each: a thin front is
        // not worth waking every thread.
        const std::size_t front = prev_end - prev;
        const int parts = front < parallel_front ? 1
                                                 : static_cast<int>(std::min<std::size_t>(
                                                       static_cast<std::size_t>(chunks), front / front_share));
        if (parts > 1) {
#pragma omp parallel for schedule(static, 1) num_threads(parts)
            for (int c = 0; c < parts; ++c) {
                KeyList<Key>& out = found[static_cast<std::size_t>(c)].keys;
                out.clear();
                try {
                    const std::size_t from = chunk_begin(prev, prev_end, c, parts);
                    const std::size_t to = chunk_begin(prev, prev_end, c + 1, parts);
                    for (std::size_t q = from; q < to; ++q) {
                        if (even) {
                            spread<true, true>(order_[q], pass, out);
                        } else {
                            spread<false, true>(order_[q], pass, out);
                        }
                    }
                } catch (...) {
                    found[static_cast<std::size_t>(c)].error = std::current_exception();
                }
            }
            rethrow_first(found);
            for (int c = 0; c < parts; ++c) {
                const KeyList<Key>& keys = found[static_cast<std::size_t>(c)].keys;
                order_.append(keys.begin(), keys.end());
            }
        } else if (even) {
            for (std::size_t q = prev; q < prev_end; ++q) spread<true>(order_[q], pass, order_);
        } else {
            for (std::size_t q = prev; q < prev_end; ++q) spread<false>(order_[q], pass, order_);
        }
        prev = begin;
        prev_end = order_.size();
    }
    return true;
}

// Every pixel the growth reached (order_), on several threads in chunks
// of the list when it is long.  Each pixel's stamp depends on the grown
// values alone.  The stamps are written first, each chunk counting its own;
// the list is then filled chunk by chunk at the offsets the counts give,
// from the pixels that hold a value now (all of them were empty).  The order
// of the list does not matter: the next growth settles its pixels by layer.
template <class Index, class Grids>
void Dilation<Index, Grids>::stamp_all() {
    const std::size_t n = order_.size();
    constexpr std::size_t chunk = std::size_t{1} << 16;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    KeyList<Key> none;
    if (chunks < 2) {
        for (const Key k : order_) {
            int i, j;
            index_.split(k, i, j);
            stamp_at(i, j, stamped_);
        }
        return;
    }
    std::vector<std::size_t> first(chunks + 1, 0);
#pragma omp parallel for schedule(dynamic, 1) if (threads_)
    for (std::size_t c = 0; c < chunks; ++c) {
        std::size_t count = 0;
        for (std::size_t x = c * chunk; x < std::min(n, (c + 1) * chunk); ++x) {
            int i, j;
            index_.split(order_[x], i, j);
            stamp_at(i, j, none, false);
            count += grids_.line(i, j).itab(j) != empty_value;
        }
        first[c + 1] = count;
    }
    for (std::size_t c = 0; c < chunks; ++c) first[c + 1] += first[c];
    stamped_.resize(first[chunks]);
#pragma omp parallel for schedule(dynamic, 1) if (threads_)
    for (std::size_t c = 0; c < chunks; ++c) {
        std::size_t at = first[c];
        for (std::size_t x = c * chunk; x < std::min(n, (c + 1) * chunk); ++x) {
            int i, j;
            index_.split(order_[x], i, j);
            if (grids_.line(i, j).itab(j) != empty_value) stamped_[at++] = order_[x];
        }
    }
}

// The growth of the next iteration, from that of the last one and the pixels
// it stamped.
template <class Index, class Grids>
void Dilation<Index, Grids>::regrow() {
    for (auto& bucket : buckets_) bucket.clear();
    // The stamped pixels are layer 0 now and all changed: the list of
    // changes starts as their list (taken over, not copied), and they are
    // settled first, in that order, before any bucket.
    changed_.clear();
    changed_.swap(stamped_);
    const std::size_t stamped = changed_.size();
    for (std::size_t n = 0; n < stamped; ++n) {
        int i, j;
        index_.split(changed_[n], i, j);
        const Line row = grids_.line(i, j);
        row.layer(j) = 0;
        row.grown(j) = row.itab(j);
    }
    // Layer 0: their successors go to layers 1 and 2 only.
    for (std::size_t n = 0; n < stamped; ++n) {
        int i, j;
        index_.split(changed_[n], i, j);
        clear_queued(grids_.line(i, j).cell(j));
        relax_around(i, j, 0);
    }
    for (int r = 1; !buckets_[0].empty() || !buckets_[1].empty() || !buckets_[2].empty(); ++r) {
        std::vector<Queued>& bucket = buckets_[r % 3];  // nothing joins it while it is settled
        for (const Queued& q : bucket) {
            int i, j;
            index_.split(q.key, i, j);
            const Line row = grids_.line(i, j);
            if (row.layer(j) != r) continue;  // queued before its layer fell further
            clear_queued(row.cell(j));
            bool changed = q.lowered;
            if (r > 0) {
                const int alti = grown_value(i, j, r);
                if (alti != row.grown(j)) {
                    row.grown(j) = alti;
                    changed = true;
                    changed_.push_back(q.key);
                }
            }
            if (changed) relax_around(i, j, r);
        }
        bucket.clear();
    }
}

template <class Index, class Grids>
void Dilation<Index, Grids>::stamp_changed() {
    for (const Key k : changed_) {
        int i, j;
        index_.split(k, i, j);
        stamp_at(i, j, stamped_);
        if (i > 0) stamp_at(i - 1, j, stamped_);
        if (j > 0) stamp_at(i, j - 1, stamped_);
        if (j + 1 < cols_) stamp_at(i, j + 1, stamped_);
        if (i + 1 < lines_) stamp_at(i + 1, j, stamped_);
    }
}

template <class Index, class Grids>
void Dilation<Index, Grids>::iterate() {
    if (first_) {
        first_ = false;
        stamped_.clear();
        if (grow()) stamp_all();
        order_.release();
    } else {
        regrow();
        stamped_.clear();
        stamp_changed();
    }
}

// Every pixel's layer and grown value before the first growth: 0 and its
// altitude where itab holds one, unreached and the empty marker elsewhere;
// the queued bits all clear.
template <class Grids>
void prepare_growth(const Run& run, const Grids& grids, PixelBits& queued) {
    const int lines = run.nb_lig;
    const std::uint64_t cells = grids.cells(lines);
    queued.resize(cells);
#pragma omp parallel for schedule(static) if (cells >= parallel_cells)
    for (int i = 0; i < lines; ++i) {
        grids.spans(i, [&](int first, int last) {
            // A stretch's cells follow one another in each grid.
            const typename Grids::Line row = grids.line(i, first);
            const int* in = &row.itab(first);
            int* grown = &row.grown(first);
            int* layer = &row.layer(first);
            for (int j = 0; j <= last - first; ++j) {
                grown[j] = in[j];
                layer[j] = in[j] == empty_value ? unreached : 0;
            }
        });
    }
}

// The empty pixels of itab in scan order, gathered by strips on several
// threads.
template <class Index, class Grids>
KeyList<typename Index::Key> empty_pixels(const Run& run, const Grids& grids, const Index& index) {
    const int lines = run.nb_lig;
    const std::uint64_t cells = grids.cells(lines);
    std::vector<std::size_t> first(static_cast<std::size_t>(lines) + 1, 0);
#pragma omp parallel for schedule(static) if (cells >= parallel_cells)
    for (int i = 0; i < lines; ++i) {
        std::size_t empty = 0;
        grids.spans(i, [&](int from, int last) {
            const int* in = &grids.line(i, from).itab(from);
            for (int j = 0; j <= last - from; ++j) empty += in[j] == empty_value;
        });
        first[static_cast<std::size_t>(i) + 1] = empty;
    }
    for (int i = 0; i < lines; ++i) first[i + 1] += first[i];
    KeyList<typename Index::Key> keys(first[lines]);
#pragma omp parallel for schedule(static) if (cells >= parallel_cells)
    for (int i = 0; i < lines; ++i) {
        std::size_t at = first[i];
        grids.spans(i, [&](int from, int last) {
            const int* in = &grids.line(i, from).itab(from);
            for (int j = from; j <= last; ++j) {
                if (in[j - from] == empty_value) keys[at++] = index.key(i, j);
            }
        });
    }
    return keys;
}

// A stretch of empty pixels of a line, columns first .. last; stretches are
// joined into areas by the union-find over runs (runs.h), whose root is the
// earliest stretch of its area.
struct Stretch {
    int line, first, last;
};

// The empty areas of itab, 8-connected: each area's pixels in scan order,
// area after area (pixels[first[a] .. first[a + 1])).  Nothing when there
// are more stretches than 32 bits number.
template <class Index, class Grids>
bool empty_areas(const Run& run, const Grids& grids, const Index& index, KeyList<typename Index::Key>& pixels,
                 std::vector<std::size_t>& first) {
    const int lines = run.nb_lig;
    const std::uint64_t cells = grids.cells(lines);
    const bool threads = cells >= parallel_cells;
    // The stretches of each line, left to right, each given to the joins of
    // runs.h one column longer on the right: stretches of neighbour lines
    // touch at a side or a corner (columns first - 1 .. last + 1 of the other
    // line) exactly when the lengthened ones share a column, and lengthened
    // stretches of one line still neither overlap nor leave their order (a
    // stretch of empty pixels never runs out of the columns a line holds:
    // the right neighbour of an empty pixel is held, or the grid ends).
    const auto line_runs = [&grids](int i, std::vector<Span>& out) -> const std::vector<Span>& {
        empty_stretches(grids, i, 1, out);
        return out;
    };
    const Strips strips(0, lines, std::min(lines, 4 * (threads ? region_threads() : 1)));
    const std::vector<std::int64_t> strip_first = first_runs(strips, threads, [&grids](int i) {
        std::int64_t starts = 0;
        grids.spans(i, [&](int from, int last) {
            const typename Grids::Line row = grids.line(i, from);
            bool before = false;
            for (int j = from; j <= last; ++j) {
                const bool empty = row.itab(j) == empty_value;
                starts += empty && !before;
                before = empty;
            }
        });
        return starts;
    });
    const std::size_t total = static_cast<std::size_t>(strip_first.back());
    if (total >= UINT32_MAX) return false;
    std::vector<Stretch> st(total);
    RunSets<std::uint32_t> sets;
    connect_runs(sets, strips, strip_first, threads, line_runs, [&st](int, int i, const Span& span, std::int64_t x) {
        st[static_cast<std::size_t>(x)] = {i, span.first, span.last - 1};
    });
    // Area numbers in the order of their first stretch, each area's pixel
    // count, and its pixels placed stretch by stretch (so in scan order).
    std::vector<std::uint32_t> area_of(total);
    std::size_t areas = 0;
    for (std::size_t x = 0; x < total; ++x) {
        const std::uint32_t r = sets.find(static_cast<std::int64_t>(x));
        area_of[x] = r == x ? static_cast<std::uint32_t>(areas++) : area_of[r];
    }
    first.assign(areas + 1, 0);
    for (std::size_t x = 0; x < total; ++x) {
        first[area_of[x] + 1] += static_cast<std::size_t>(st[x].last - st[x].first) + 1;
    }
    for (std::size_t a = 0; a < areas; ++a) first[a + 1] += first[a];
    pixels.resize(first[areas]);
    std::vector<std::size_t> place(total);  // of each stretch's first pixel in the list
    {
        // Each stretch's place, then the pixels written on several threads.
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t x = 0; x < total; ++x) {
            place[x] = next[area_of[x]];
            next[area_of[x]] += static_cast<std::size_t>(st[x].last - st[x].first) + 1;
        }
    }
#pragma omp parallel for schedule(static) if (cells >= parallel_cells)
    for (std::size_t x = 0; x < total; ++x) {
        std::size_t at = place[x];
        for (int j = st[x].first; j <= st[x].last; ++j) pixels[at++] = index.key(st[x].line, j);
    }
    return true;
}

// The pixels of pixels[from .. to) that have a filled side neighbour: the
// first front of their growth, counted on several threads.
template <class Index, class Grids>
std::size_t first_front(const Run& run, const Grids& grids, const Index& index,
                        const KeyList<typename Index::Key>& pixels, std::size_t from, std::size_t to) {
    const int lines = run.nb_lig, cols = run.nb_col;
    std::size_t front = 0;
#pragma omp parallel for schedule(static) reduction(+ : front) if (to - from >= static_cast<std::size_t>(parallel_cells))
    for (std::size_t x = from; x < to; ++x) {
        int i, j;
        index.split(pixels[x], i, j);
        const typename Grids::Line row = grids.line(i, j);
        const bool filled = (i > 0 && grids.line(i - 1, j).layer(j) == 0) || (j > 0 && row.layer(j - 1) == 0) ||
                            (j + 1 < cols && row.layer(j + 1) == 0) ||
                            (i + 1 < lines && grids.line(i + 1, j).layer(j) == 0);
        front += filled;
    }
    return front;
}

// The iterations of one growth until one stamps nothing: the number each
// stamped, the last one 0.
template <class Index, class Grids>
std::vector<std::int64_t> stamps_by_iteration(Dilation<Index, Grids>& dilation) {
    std::vector<std::int64_t> counts;
    do {
        dilation.iterate();
        counts.push_back(static_cast<std::int64_t>(dilation.stamped()));
    } while (counts.back() > 0);
    return counts;
}

// The empty areas take no value from one another: a pixel's layer, grown
// value and stamp depend only on the pixels of its 3 x 3 block, which are
// filled (layer 0, never changed) or of its own area (8-connected).  So
// each area goes through the iterations on its own, and an iteration of the
// whole grid stamps what the same iteration of every area stamps; once an
// area stamps nothing, its later iterations stamp nothing either (nothing
// in it changes).  The small areas go first, one by one, each on a thread
// of its own, the largest first; then the areas of at least large_area
// pixels and a thread's share of the empty pixels grow together on every
// thread, as the whole grid does, in the list of all empty pixels, but only
// those whose first front has parallel_front pixels, and the largest area
// when it holds more than `dominance` times the pixels of any other and of
// a thread's share of all the others.  Another large area would grow front
// by front on one thread all the same, and waits less on a thread of its own
// beside the others; only its first pass and its stamps are shared, which
// pays when it would hold up the others' threads long after they are done.
// (3728 x 3728 raster of 41 bands, seed 1, at 9 threads: areas of 0.70 and
// 0.36 M pixels of the 1.86 M with first fronts under 10000: 31 ms for all
// areas with these two together after the others, 19 ms all alone.  4000 x
// 4000 raster of 30 bands, its lower-left half beyond the lowest contour,
// at 15 threads: an area of 8.06 M pixels of 8.57 M, first front 8771: 200
// ms with it together after the others, 257 ms all alone.)  Large areas
// grow alone only while they hold an eighth of the cells in all, for the
// memory their lists take (two areas of 2 M pixels, the whole of a 2000 x
// 2000 grid, at 2 threads: 0.34 s alone, 0.72 s together, but 14 MB more at
// the peak); the others grow together.  An area alone lists its growth in
// its own part of the list of all empty pixels.  The
// iterations' counts are then summed and the console written from them.
// Test: GapfillDifferential compares the console, itab, modif and
// nb_pix_mod with the pass-by-pass procedure on random grids at several
// thread counts.
template <class Index, class Grids>
void dilation_loop(Run& run, const Grids& grids) {
    const Index index(run.nb_col);
    const std::uint64_t cells = grids.cells(run.nb_lig);
    std::vector<std::int64_t> totals;
    const auto add = [&totals](const std::vector<std::int64_t>& counts) {
        if (totals.size() < counts.size()) totals.resize(counts.size(), 0);
        for (std::size_t k = 0; k < counts.size(); ++k) totals[k] += counts[k];
    };
    if (run.nb_lig > 0 && run.nb_col > 0) {
        PixelBits queued;
        prepare_growth(run, grids, queued);
        using Key = typename Index::Key;
        KeyList<Key> pixels;
        std::vector<std::size_t> first;
        const int threads = omp_get_max_threads();
        if (threads > 1 && empty_areas(run, grids, index, pixels, first) && first.size() > 2) {
            const std::size_t areas = first.size() - 1;
            const std::size_t share = pixels.size() / static_cast<std::size_t>(threads);
            const auto size = [&first](std::size_t a) { return first[a + 1] - first[a]; };
            // The largest area and the size of the second.
            std::size_t largest = 0, second = 0;
            for (std::size_t a = 1; a < areas; ++a) {
                if (size(a) > size(largest)) {
                    second = size(largest);
                    largest = a;
                } else {
                    second = std::max(second, size(a));
                }
            }
            const std::size_t others = (pixels.size() - size(largest)) / static_cast<std::size_t>(threads);
            const bool dominant = size(largest) / dominance > std::max(second, others);
            // Each growth alone keeps lists of its own for its later
            // iterations, which grow with its area (up to some 7 bytes a
            // pixel were seen); large areas grow alone while they hold no
            // more than an eighth of the grid's cells, the others together.
            std::size_t alone_room = static_cast<std::size_t>(cells / 8);
            std::vector<std::uint32_t> large, small;
            for (std::size_t a = 0; a < areas; ++a) {
                const bool is_large = size(a) >= std::max(share, large_area);
                bool wide = is_large && ((dominant && a == largest) ||
                                         first_front(run, grids, index, pixels, first[a], first[a + 1]) >= parallel_front);
                if (is_large && !wide) {
                    if (size(a) <= alone_room) {
                        alone_room -= size(a);
                    } else {
                        wide = true;
                    }
                }
                (wide ? large : small).push_back(static_cast<std::uint32_t>(a));
            }
            std::stable_sort(small.begin(), small.end(), [&first](std::uint32_t p, std::uint32_t q) {
                return first[p + 1] - first[p] > first[q + 1] - first[q];
            });
            // Each thread sums its areas' counts; no exception leaves the
            // loop: the first one is thrown after it.
            std::vector<std::vector<std::int64_t>> sums(static_cast<std::size_t>(threads));
            std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
#pragma omp parallel for schedule(dynamic, 1) if (small.size() > 1)
            for (std::size_t n = 0; n < small.size(); ++n) {
                const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
                if (errors[t]) continue;
                try {
                    const std::uint32_t a = small[n];
                    // The area's part of the list becomes its growth's.
                    Dilation<Index, Grids> alone(run, grids, KeyBuffer<Key>(pixels.data() + first[a], size(a)),
                                                 false, true, queued);
                    const std::vector<std::int64_t> counts = stamps_by_iteration(alone);
                    std::vector<std::int64_t>& sum = sums[t];
                    if (sum.size() < counts.size()) sum.resize(counts.size(), 0);
                    for (std::size_t k = 0; k < counts.size(); ++k) sum[k] += counts[k];
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            }
            for (const std::exception_ptr& e : errors) {
                if (e) std::rethrow_exception(e);
            }
            for (const auto& sum : sums) add(sum);
            if (!large.empty()) {
                // The large areas' pixels moved to the front of the list
                // (each area's only leftwards), which becomes theirs.
                std::size_t kept = 0;
                for (const std::uint32_t a : large) {
                    std::copy(pixels.begin() + static_cast<std::ptrdiff_t>(first[a]),
                              pixels.begin() + static_cast<std::ptrdiff_t>(first[a + 1]),
                              pixels.begin() + static_cast<std::ptrdiff_t>(kept));
                    kept += first[a + 1] - first[a];
                }
                pixels.resize(kept);
                Dilation<Index, Grids> together(run, grids, KeyBuffer<Key>(std::move(pixels)), cells >= parallel_cells, false, queued);
                add(stamps_by_iteration(together));
            }
        } else {
            KeyList<Key>().swap(pixels);
            Dilation<Index, Grids> whole(run, grids, KeyBuffer<Key>(empty_pixels(run, grids, index)), cells >= parallel_cells, false,
                                         queued);
            add(stamps_by_iteration(whole));
        }
    }
    run.nb_pix_mod = 0;  // the last growth pass filled nothing
    std::size_t lco = 0;
    do {
        if (lco > 0) say(run, "\n numero de puntos interpolados = %d ", run.modif);
        ++lco;
        say(run, "\n\n Iteracion de Tremaloz numero  %d \n", saturated(static_cast<std::int64_t>(lco)));
        run.modif = lco <= totals.size() ? saturated(totals[lco - 1]) : 0;
    } while (run.modif > 0);
}

}  // namespace

void gonflette(Run& run) {
    if (run.nb_lig <= 0 || run.nb_col <= 0) {
        run.nb_pix_mod = 0;
        run.modif = 0;
        return;
    }
    PixelBits queued;
    const WholeGrids grids(run);
    prepare_growth(run, grids, queued);
    const bool threads = static_cast<std::int64_t>(run.nb_lig) * run.nb_col >= parallel_cells;
    std::size_t stamped;
    if (wide_indices(run)) {
        Dilation<WideIndex, WholeGrids> d(run, grids, KeyBuffer<WideIndex::Key>(empty_pixels(run, grids, WideIndex(run.nb_col))), threads, false,
                                          queued);
        d.iterate();
        stamped = d.stamped();
    } else {
        Dilation<NarrowIndex, WholeGrids> d(run, grids, KeyBuffer<NarrowIndex::Key>(empty_pixels(run, grids, NarrowIndex(run.nb_col))), threads,
                                            false, queued);
        d.iterate();
        stamped = d.stamped();
    }
    run.nb_pix_mod = 0;  // the last growth pass filled nothing
    run.modif = saturated(static_cast<std::int64_t>(stamped));
}

DilationSharing dilation_sharing() { return {large_area, parallel_front, front_share}; }

void dilation_set_sharing(const DilationSharing& sharing) {
    large_area = sharing.large_area;
    parallel_front = sharing.parallel_front;
    front_share = std::max<std::size_t>(sharing.front_share, 1);
}

namespace {

template <class Grids>
void dilation_of(Run& run, const Grids& grids) {
    say(run, "\n\n Tratamiento por dilatacion\n");
    run.out->flush();
    if (wide_indices(run)) {
        dilation_loop<WideIndex>(run, grids);
    } else {
        dilation_loop<NarrowIndex>(run, grids);
    }
}

}  // namespace

void dilation_phase(Run& run, const DilationGrids& grids) { dilation_of(run, WholeGrids(grids)); }

void dilation_phase(Run& run, gapfill::SpanGrids& grids) {
    if (grids.lines() != run.nb_lig) throw std::logic_error("dilation_phase: the stretches are not the run's lines");
    dilation_of(run, grids);
}
