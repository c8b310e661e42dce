/*
 * Checks the matrix and vector allocators of NRUTIL.h: zeroed cells, columns before lines in the
 * arguments, and null for dimensions below one. The hooked tests swap in an allocator that counts
 * calls, can fail a chosen one and logs pointers in globals, which shows how many blocks a matrix
 * takes and what a failure releases. SetUp resets those globals before installing the hooks, so
 * each hooked test starts from empty logs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "NRUTIL.h"
#include "switches.h"

namespace {

// Counts allocations and fails the n-th one, recording every release.
int g_calls = 0;
// Compared with the count before it goes up, so it is zero-based: 0 fails the first call, 1 the
// second. The count starts at 0, so -1 fails none.
int g_fail_at = -1;
std::vector<void*> g_made;
std::vector<void*> g_released;

// A call failed on purpose still counts but is not logged in g_made.
void* counting_calloc(std::size_t n, std::size_t size) {
    if (g_calls++ == g_fail_at) return nullptr;
    void* p = std::calloc(n, size);
    g_made.push_back(p);
    return p;
}
void recording_free(void* p) {
    g_released.push_back(p);
    std::free(p);
}

class NrutilHooked : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = 0;
        g_fail_at = -1;
        g_made.clear();
        g_released.clear();
        nrutil_set_allocator(counting_calloc, recording_free);
    }
    void TearDown() override { nrutil_set_allocator(nullptr, nullptr); }
};

template <typename T>
void expect_all_zero(T** m, int col, int lig) {
    ASSERT_NE(m, nullptr);
    for (int l = 0; l < lig; ++l)
        for (int c = 0; c < col; ++c) ASSERT_EQ(m[l][c], T{0}) << l << "," << c;
}

}  // namespace

TEST(Nrutil, EveryMemberIsZeroFilledWithColumnsFirst) {
    // imatrice(3, 2): two lines of three ints.
    int** i = imatrice(3, 2);
    expect_all_zero(i, 3, 2);
    i[1][2] = 7;  // last cell of the last line exists
    frimatrice(i, 2);

    auto* f = fmatrice(5, 4); expect_all_zero(f, 5, 4); frfmatrice(f, 4);
    auto* uc = ucmatrice(5, 4); expect_all_zero(uc, 5, 4); frucmatrice(uc, 4);
    auto* us = usmatrice(5, 4); expect_all_zero(us, 5, 4); frusmatrice(us, 4);
    auto* s = smatrice(5, 4); expect_all_zero(s, 5, 4); frsmatrice(s, 4);
    auto* d = dmatrice(5, 4); expect_all_zero(d, 5, 4); frdmatrice(d, 4);
    auto* ld = ldmatrice(5, 4); expect_all_zero(ld, 5, 4); frldmatrice(ld, 4);

    float* fv = fvecteur(9);
    ASSERT_NE(fv, nullptr);
    for (int c = 0; c < 9; ++c) EXPECT_EQ(fv[c], 0.0f);
    frfvecteur(fv);
    int* iv = ivecteur(9);
    ASSERT_NE(iv, nullptr);
    EXPECT_EQ(iv[8], 0);
    frivecteur(iv);
    frucvecteur(ucvecteur(3));
    frusvecteur(usvecteur(3));
    frsvecteur(svecteur(3));
    frdvecteur(dvecteur(3));
}

TEST(Nrutil, DimensionsBelowOneGiveNull) {
    EXPECT_EQ(imatrice(0, 3), nullptr);
    EXPECT_EQ(imatrice(3, 0), nullptr);
    EXPECT_EQ(imatrice(-1, 3), nullptr);
    EXPECT_EQ(ivecteur(0), nullptr);
}

TEST_F(NrutilHooked, FailingBlockGivesNullAndReleasesThePointerArray) {
    g_fail_at = 1;  // pointer array, then the block fails
    EXPECT_EQ(imatrice(4, 5), nullptr);
    EXPECT_EQ(g_calls, 2);
    // Call 0 made the pointer array, the one entry of g_made; equal lists mean it was released
    // exactly once and nothing else was.
    EXPECT_EQ(g_released, g_made);
}

TEST_F(NrutilHooked, FailingPointerArrayGivesNull) {
    g_fail_at = 0;
    EXPECT_EQ(dmatrice(4, 5), nullptr);
    EXPECT_EQ(g_calls, 1);
}

// Two allocations whatever the shape: the pointer array and one block of
// cells, the rows one after another in it.
struct BlockShape {
    int cols, lines;
};

class NrutilBlock : public NrutilHooked, public ::testing::WithParamInterface<BlockShape> {};

TEST_P(NrutilBlock, RowsFollowEachOtherInOneBlockReleasedAfterwards) {
    const auto [cols, lines] = GetParam();
    short** m = smatrice(cols, lines);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(g_calls, 2);
    for (int l = 1; l < lines; ++l) ASSERT_EQ(m[l], m[l - 1] + cols) << l;
    m[lines - 1][cols - 1] = 7;
    // Built before the release, because m[0] cannot be read once m is freed. The order matters
    // too: the cells go first, then the pointer array.
    std::vector<void*> expected{m[0], static_cast<void*>(m)};
    frsmatrice(m, lines);
    EXPECT_EQ(g_released, expected);
}

// One column and one line are the extremes; 37 by 53 would show swapped dimensions, as rows would
// then lie 53 cells apart instead of 37.
INSTANTIATE_TEST_SUITE_P(Nrutil, NrutilBlock,
                         ::testing::Values(BlockShape{1, 1}, BlockShape{1, 100000}, BlockShape{100000, 1},
                                           BlockShape{37, 53}));
