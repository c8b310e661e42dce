// The input's side files as both front ends read them: NAME_c4.hdr places
// the grid, NAME_c4.prj gives its coordinate system, each opened without
// waiting, and every one that cannot be used told, once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "georef.h"

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

struct Told {
    SideFileProblem problem;
    bool header;
    std::string file;  // the path's file name
};

struct SideCase {
    const char* name;
    const char* header;  // its text; nullptr: none; "FIFO": a FIFO; "LARGE": over 1 MiB
    const char* prj;     // likewise
    bool by_header;      // placed by the header, else by the default
    std::optional<std::string> prj_text;
    std::vector<Told> told;
};

const char* kHeader = "NROWS 4\nNCOLS 5\nULXMAP 1000.5\nULYMAP 2003.5\nXDIM 1\nYDIM 1\n";

const SideCase side_cases[] = {
    {"none", nullptr, nullptr, false, std::nullopt, {}},
    {"both", kHeader, "GEOGCS[]", true, "GEOGCS[]", {}},
    {"empty_projection_kept", kHeader, "", true, "", {}},
    {"malformed_header", "NROWS 9\n", nullptr, false, std::nullopt,
     {{SideFileProblem::malformed, true, "in_c4.hdr"}}},
    {"empty_header", "", nullptr, false, std::nullopt, {{SideFileProblem::malformed, true, "in_c4.hdr"}}},
    {"fifo_header", "FIFO", "GEOGCS[]", false, "GEOGCS[]", {{SideFileProblem::not_regular, true, "in_c4.hdr"}}},
    {"fifo_projection", kHeader, "FIFO", true, std::nullopt, {{SideFileProblem::not_regular, false, "in_c4.prj"}}},
    {"large_header", "LARGE", nullptr, false, std::nullopt, {{SideFileProblem::too_large, true, "in_c4.hdr"}}},
};

class SideFiles : public ::testing::TestWithParam<SideCase> {};

TEST_P(SideFiles, ReadOrToldOnce) {
    const SideCase& c = GetParam();
    e2e::ScratchDir dir;
    const fs::path base = dir.path() / "in_c4";
    auto make = [&](const char* text, const char* ext) {
        const fs::path p = base.string() + ext;
        if (text == nullptr) return;
        if (std::string(text) == "FIFO") {
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        } else if (std::string(text) == "LARGE") {
            write_text(p, std::string((1u << 20) + 10, ' '));
        } else {
            write_text(p, text);
        }
    };
    make(c.header, ".hdr");
    make(c.prj, ".prj");
    std::vector<Told> told;
    std::string why;
    const InputSideFiles side = read_input_side_files(
        base.string(), 4, 5, 2, [&](SideFileProblem p, bool header, const std::string& path, const std::string& w) {
            told.push_back({p, header, fs::path(path).filename().string()});
            if (p == SideFileProblem::malformed) why = w;
        });
    // The header's, or the default: the lower-left corner at (0, 0), cells of 2.
    EXPECT_EQ(side.geo.ulxmap, c.by_header ? 1000.5 : 1.0);
    EXPECT_EQ(side.geo.ulymap, c.by_header ? 2003.5 : 7.0);
    EXPECT_EQ(side.geo.xdim, c.by_header ? 1.0 : 2.0);
    EXPECT_EQ(side.prj, c.prj_text);
    ASSERT_EQ(told.size(), c.told.size());
    for (std::size_t k = 0; k < told.size(); ++k) {
        EXPECT_EQ(told[k].problem, c.told[k].problem) << k;
        EXPECT_EQ(told[k].header, c.told[k].header) << k;
        EXPECT_EQ(told[k].file, c.told[k].file) << k;
    }
    if (!c.told.empty() && c.told[0].problem == SideFileProblem::malformed) {
        EXPECT_FALSE(why.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SideFiles, ::testing::ValuesIn(side_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
