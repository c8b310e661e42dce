// --help lists the groups of options in one order, each option under its
// own group, as the options are declared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace {

TEST(CommandLineHelp, GroupsInOrderEachOptionUnderItsOwn) {
    CommandLineOptions o;
    const char* argv[] = {"talveron", "--help"};
    testing::internal::CaptureStdout();
    const int status = parse_command_line(2, argv, o);
    const std::string help = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    // Each group's heading, then one of its options before the next one.
    const std::vector<std::pair<const char*, const char*>> groups = {
        {"Positionals:", "INPUT TEXT REQUIRED"},
        {"Vector contours (the grid options as gdal_rasterize reads them):", "--config KEY VALUE"},
        {"Raster contours:", "--background V"},
        {"Levels (each one left out is derived from the contour values present):", "--smoothing N"},
        {"Surface:", "--hull"},
        {"Output:", "--burn-only"},
        {"Run:", "--threads N"},
        {"Tiled run:", "--dask ADDRESS"},
    };
    std::size_t at = 0;
    for (const auto& [heading, option] : groups) {
        const std::size_t h = help.find(std::string("\n") + heading + "\n", at);
        ASSERT_NE(h, std::string::npos) << heading << " after byte " << at << " of\n" << help;
        const std::size_t next = help.find(":\n", h + 1 + std::string(heading).size());
        const std::size_t opt = help.find(option, h);
        EXPECT_LT(opt, next) << option << " is not under " << heading;
        at = h + 1;
    }
    // The hidden second value of -tr is not listed.
    EXPECT_EQ(help.find("--tr-height"), std::string::npos);
}

}  // namespace
