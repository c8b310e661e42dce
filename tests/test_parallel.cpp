// Strips and ordered strips, against what they promise, at several thread
// counts: strips cover their lines once each, in order, with sizes one
// apart at most; ordered strips take every strip in order with the state
// that made it, and of several failures return the first in strip order,
// taking no strip after it.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.h"

namespace {

// The random counts often exceed the lines, so empty strips must be legal: 3 lines in 5 strips can
// only be sizes 0 and 1. Lines may be 0 as well, and then every strip is empty.
TEST(Strips, CoverTheirLinesOnceInOrderWithSizesOneApart) {
    std::mt19937_64 rng(30);
    for (int n = 0; n < 5000; ++n) {
        const std::int64_t first = static_cast<std::int64_t>(rng() % 5);
        const std::int64_t lines = static_cast<std::int64_t>(rng() % 60);
        const int count = static_cast<int>(rng() % 70);  // 0 counts as 1
        const Strips strips(first, lines, count);
        ASSERT_GE(strips.count, 1);
        ASSERT_EQ(strips.begin(0), first);
        ASSERT_EQ(strips.end(strips.count - 1), first + lines);
        int smallest = 1 << 30, largest = 0;
        for (int s = 0; s < strips.count; ++s) {
            // At the last strip this asks for begin(count), so begin must accept the index one
            // past the end. With the two checks above, the chain of equal borders leaves no gap or
            // overlap.
            ASSERT_EQ(strips.end(s), strips.begin(s + 1));
            ASSERT_LE(strips.begin(s), strips.end(s));
            smallest = std::min(smallest, strips.end(s) - strips.begin(s));
            largest = std::max(largest, strips.end(s) - strips.begin(s));
        }
        ASSERT_LE(largest - smallest, 1) << first << " " << lines << " " << count;
    }
}

// Must be declared before the test sets its own thread count, since the old value is read at
// construction. The destructor restores it even when a failed ASSERT leaves the test early, so
// later tests keep their setting.
struct ThreadCountGuard {
    int saved = omp_get_max_threads();
    ~ThreadCountGuard() { omp_set_num_threads(saved); }
};

struct Made {
    int thread = -1;
    std::vector<int> strips;  // made by this state, in order
};

TEST(OrderedStrips, TakeEveryStripInOrderWithTheStateThatMadeIt) {
    const ThreadCountGuard guard;
    for (const int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        for (const int lines : {1, 7, 64, 1000}) {
            // Strip sizes run from one line to more than all of them: 7 lines by 3 give strips at
            // 0, 3 and 6 with counts 3, 3 and 1, while 1000 lines by 5000 give a single strip of
            // 1000.
            for (const int per_strip : {1, 3, 64, 5000}) {
                std::vector<int> taken_first;
                int left = 0;
                const std::exception_ptr e = ordered_strips<Made>(
                    lines, per_strip, true,
                    [&](Made& m, int s, int first, int count) {
                        m.thread = omp_get_thread_num();
                        m.strips.push_back(s);
                        EXPECT_EQ(first, s * per_strip);
                        EXPECT_EQ(count, std::min(per_strip, lines - first));
                    },
                    [&](Made& m, int s, int first, int) {
                        EXPECT_EQ(m.thread, omp_get_thread_num());
                        // Fails if a thread made a further strip with this state before the
                        // earlier one was taken, which could overwrite results not yet used.
                        EXPECT_EQ(m.strips.back(), s);  // made by this state, last
                        // Pushed without a lock, so the test relies on takes running one at a
                        // time.
                        taken_first.push_back(first);
                    },
                    [&](Made&) { ++left; });
                EXPECT_FALSE(e);
                std::vector<int> want;
                for (int f = 0; f < lines; f += per_strip) want.push_back(f);
                EXPECT_EQ(taken_first, want) << threads << " threads, " << lines << " lines by " << per_strip;
                // How many states are used may vary with the threads, so just a lower bound is
                // checked.
                EXPECT_GE(left, 1);
            }
        }
    }
}

// Each round plants two failures, at strips 40 and 60, one in the make step and one in the take
// step. The one at 40 must win whichever step it comes from, even if making strip 60 throws
// earlier in time.
TEST(OrderedStrips, TheFirstFailureInStripOrderIsReturnedAndNothingAfterItTaken) {
    const ThreadCountGuard guard;
    omp_set_num_threads(4);
    for (const bool make_fails_first : {true, false}) {
        std::vector<int> taken;
        const std::exception_ptr e = ordered_strips<Made>(
            100, 1, true,
            [&](Made&, int s, int, int) {
                if (s == (make_fails_first ? 40 : 60)) throw std::runtime_error("make " + std::to_string(s));
            },
            [&](Made&, int s, int, int) {
                if (s == (make_fails_first ? 60 : 40)) throw std::runtime_error("take " + std::to_string(s));
                // Reached only when the take did not throw, so a failing strip is not recorded and
                // strips 0 to 39 leave 40 entries.
                taken.push_back(s);
            },
            [](Made&) {});
        ASSERT_TRUE(e);
        try {
            std::rethrow_exception(e);
        } catch (const std::runtime_error& r) {
            EXPECT_EQ(std::string(r.what()), make_fails_first ? "make 40" : "take 40");
        }
        ASSERT_EQ(taken.size(), 40u);
        for (int s = 0; s < 40; ++s) EXPECT_EQ(taken[static_cast<std::size_t>(s)], s);
    }
}

}  // namespace
