// The result rasters and the source map as files, on grids of several
// strips: each file holds its grid line after line whatever the thread
// count, and the census counts every pixel.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "encodings.h"
#include "output_set.h"
#include "result_files.h"
#include "run.h"
#include "source_map_file.h"
#include "sourcemap.h"

namespace {

namespace fs = std::filesystem;

// The initializer of saved runs before the constructor's body, so it holds the limit from before
// the change. The destructor puts it back at the end of each pass of a thread loop.
struct ThreadCount {
    int saved = omp_get_max_threads();
    explicit ThreadCount(int n) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved); }
};

// A grid of lines x cols whose values tell their place, and its outputs
// created in a scratch folder.
struct Written {
    e2e::ScratchDir dir;
    ::Run run;
    std::ostringstream con;
    OutputSet set;

    Written(int lines, int cols) {
        run.out = &con;
        // EXPECT and not ASSERT: a failed ASSERT returns in a way a constructor does not allow. A
        // failure is recorded and construction goes on.
        EXPECT_TRUE(make_grids(run, lines, cols));
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) {
                run.itab1[i][j] = static_cast<int>((std::int64_t{i} * 7919 + std::int64_t{j} * 104729) % 2000003 - 1000000);
                run.itab3[i][j] = static_cast<unsigned short>((std::int64_t{i} * 3 + j) % 7);  // codes 0 .. 6
            }
        // Comes back as the 5 that ends the expected m4 descriptor.
        run.taille_pix = 5;
        const std::string base = (dir.path() / "r").string();
        EXPECT_TRUE(set.create(set.m1_raster, base + "_m1.raw", "m1"));
        EXPECT_TRUE(set.create(set.m2_raster, base + "_m2.raw", "m2"));
        EXPECT_TRUE(set.create(set.m4_raster, base + "_m4.raw", "m4"));
        EXPECT_TRUE(set.create(set.m1_descriptor, base + "_m1.txt", "m1t"));
        EXPECT_TRUE(set.create(set.m2_descriptor, base + "_m2.txt", "m2t"));
        EXPECT_TRUE(set.create(set.m4_descriptor, base + "_m4.txt", "m4t"));
    }
    // Reads under the final name, so the tests call set.commit() first.
    std::string bytes_of(const char* suffix) const { return e2e::read_file(dir.path() / (std::string("r") + suffix)); }
};

struct Shape {
    const char* name;
    int lines, cols;
};

class ResultRasters : public ::testing::TestWithParam<Shape> {};

TEST_P(ResultRasters, HoldTheirLinesInOrderAtAnyThreadCount) {
    const int lines = GetParam().lines, cols = GetParam().cols;
    for (const int threads : {1, 3}) {
        const ThreadCount count(threads);
        // Built anew for each thread count, so the second pass does not read files the first one
        // wrote.
        Written w(lines, cols);
        // Goes before the writing: the m4 descriptor is checked against run.min_al and run.max_al.
        find_range(w.run);
        // The encoder gives each pixel bytes telling its line and column.
        write_results(w.run, w.set, [&](int from, int n, unsigned char* one, unsigned char* two) {
            // k and p count from the start of the block, from + k from the start of the grid. With
            // 1000 columns, k = 2 and j = 3 give p = 2003 and bytes 4006 and 4007 of two.
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < cols; ++j) {
                    const std::size_t p = static_cast<std::size_t>(k) * cols + j;
                    one[p] = static_cast<unsigned char>((std::int64_t{from} + k) * 31 + j);
                    two[2 * p] = static_cast<unsigned char>(from + k);
                    two[2 * p + 1] = static_cast<unsigned char>(j);
                }
        });
        w.set.commit();
        std::string one, two, four;
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) {
                one.push_back(static_cast<char>(static_cast<unsigned char>(std::int64_t{i} * 31 + j)));
                two.push_back(static_cast<char>(static_cast<unsigned char>(i)));
                two.push_back(static_cast<char>(static_cast<unsigned char>(j)));
                const auto v = static_cast<std::uint32_t>(w.run.itab1[i][j]);
                // Lowest byte first, whatever the machine's own order: -1000000 is 0xFFF0BDC0 and
                // is expected as C0 BD F0 FF.
                for (int b = 0; b < 4; ++b) four.push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * b))));
            }
        EXPECT_EQ(w.bytes_of("_m1.raw"), one) << threads << " threads";
        EXPECT_EQ(w.bytes_of("_m2.raw"), two) << threads << " threads";
        EXPECT_EQ(w.bytes_of("_m4.raw"), four) << threads << " threads";
        EXPECT_EQ(w.bytes_of("_m4.txt"),
                  std::to_string(w.run.min_al) + "\n" + std::to_string(w.run.max_al) + "\n5\n");
    }
}

// The 700 lines split as 262 + 262 + 176, since 262 lines of 1000 pixels make 262000, the most
// whole lines within 262144; the tall grid splits as 262144 + 37856.
INSTANTIATE_TEST_SUITE_P(
    ResultFiles, ResultRasters,
    ::testing::Values(Shape{"strips_of_262_lines", 700, 1000},  // two whole strips and a short one
                      Shape{"one_column_tall", 300000, 1},      // strips of 262144 lines
                      Shape{"one_line_wide", 1, 300000}),       // one line wider than a strip
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResultFiles, SourceMapHoldsTheLowByteOfEveryCodeAndCountsThem) {
    const int lines = 1100, cols = 1000;  // two strips of 1048 lines and a short one
    for (const int threads : {1, 3}) {
        const ThreadCount count(threads);
        Written w(lines, cols);
        SourceCensus census;
        write_source_map(w.run, w.set, census);
        w.set.commit();
        std::string expected;
        std::int64_t counted[source_codes] = {};
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) {
                const unsigned short c = w.run.itab3[i][j];
                expected.push_back(static_cast<char>(c));
                // A code with no slot in the table is expected under 0; the codes made here stop
                // at 6.
                ++counted[c < source_codes ? c : 0];
            }
        EXPECT_EQ(w.bytes_of("_source.raw"), expected) << threads << " threads";
        for (int c = 0; c < source_codes; ++c) EXPECT_EQ(census.pixels[c], counted[c]) << "code " << c;
    }
}

}  // namespace
