// The vector input kept open between the kind check and the reads that
// follow: what is read is always the file at the path now, and a failed
// read leaves nothing behind for the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "gdal_raster.h"
#include "messages.h"
#include "vector_lines.h"

namespace fs = std::filesystem;

namespace {

// Horizontal lines at the given altitudes, one a line of cells apart, over
// a 10 x 10 grid of 1 m cells.
std::string lines_at(const std::vector<std::string>& altitudes) {
    std::string s = R"({"type":"FeatureCollection","features":[)";
    for (std::size_t k = 0; k < altitudes.size(); ++k) {
        const std::string y = std::to_string(1.5 + 2.0 * static_cast<double>(k));
        if (k > 0) s += ",";
        s += R"({"type":"Feature","properties":{"alt":)" + altitudes[k] +
             R"(},"geometry":{"type":"LineString","coordinates":[[0.5,)" + y + "],[9.5," + y + "]]}}";
    }
    return s + "]}";
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

VectorBurnOptions burn_options(const std::string& where = "") {
    VectorBurnOptions v;
    v.attribute = "alt";
    v.cell = 1;
    v.extent = std::array<double, 4>{0, 0, 10, 10};
    v.rasterize_grid = true;
    v.where = where;
    v.levels_given = true;
    return v;
}

// The distinct altitudes the burn drew.
std::vector<int> burnt_levels(const ContourGrid& g) {
    std::vector<int> out;
    for (std::int32_t v : g.values) {
        if (v != 10000000 && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    std::sort(out.begin(), out.end());
    return out;
}

ContourGrid burn(const fs::path& p, const VectorBurnOptions& v = burn_options()) {
    return burn_vector_contours(p.string(), v, [](const std::string&) {});
}

}  // namespace

struct ChangedInput {
    const char* name;
    // Changes the file at `p` after the kind check.
    void (*change)(const fs::path& p);
    std::vector<int> expected;
};

const ChangedInput changed_inputs[] = {
    {"unchanged", [](const fs::path&) {}, {100, 200}},
    {"rewritten_in_place_longer",
     [](const fs::path& p) { write_text(p, lines_at({"100", "200", "300"})); },
     {100, 200, 300}},
    {"replaced_by_rename",
     [](const fs::path& p) {
         const fs::path other = p.parent_path() / "other.geojson";
         write_text(other, lines_at({"500", "600"}));
         fs::rename(other, p);
     },
     {500, 600}},
};

class KeptSourceChanged : public ::testing::TestWithParam<ChangedInput> {};

TEST_P(KeptSourceChanged, TheBurnReadsTheFileThatIsThereNow) {
    e2e::ScratchDir dir;
    const fs::path p = dir.path() / "lines.geojson";
    write_text(p, lines_at({"100", "200"}));
    std::string why;
    ASSERT_EQ(source_kind(p.string(), why), SourceKind::vector) << why;
    GetParam().change(p);
    EXPECT_EQ(burnt_levels(burn(p)), GetParam().expected);
    // The lines read for the refined surface come from the same file.
    const ContourGrid g = burn(p);
    const ContourLines lines = read_contour_lines(p.string(), burn_options(), g.placement);
    EXPECT_EQ(lines.lines, static_cast<int>(GetParam().expected.size()));
    release_kept_input();
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptSourceChanged, ::testing::ValuesIn(changed_inputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeptSource, ASameSizeRewriteIsReadAgain) {
    e2e::ScratchDir dir;
    const fs::path p = dir.path() / "lines.geojson";
    write_text(p, lines_at({"100", "200"}));
    std::string why;
    ASSERT_EQ(source_kind(p.string(), why), SourceKind::vector) << why;
    EXPECT_EQ(burnt_levels(burn(p)), (std::vector<int>{100, 200}));
    // Same size, same inode, the modification time put back.
    const auto modified = fs::last_write_time(p);
    write_text(p, lines_at({"300", "400"}));
    fs::last_write_time(p, modified);
    EXPECT_EQ(burnt_levels(burn(p)), (std::vector<int>{300, 400}));
    release_kept_input();
    write_text(p, lines_at({"500", "600"}));
    EXPECT_EQ(burnt_levels(burn(p)), (std::vector<int>{500, 600}));
}

TEST(KeptSource, AFailedFilteredBurnLeavesNoFilterForTheNextRead) {
    e2e::ScratchDir dir;
    const fs::path p = dir.path() / "lines.geojson";
    // Two lines and a polygon, which the burn refuses once the filter is set.
    std::string text = lines_at({"100", "200"});
    text.insert(text.size() - 2, R"(,{"type":"Feature","properties":{"alt":300},"geometry":{"type":"Polygon",)"
                                 R"("coordinates":[[[1,8],[3,8],[3,9],[1,8]]]}})");
    write_text(p, text);
    std::string why;
    ASSERT_EQ(source_kind(p.string(), why), SourceKind::vector) << why;
    EXPECT_THROW(burn(p, burn_options("alt > 150")), Refusal);
    // Every feature again: the two lines and the polygon's ring.
    GridPlacement placement;
    placement.transform = {0, 1, 0, 10, 0, -1};
    placement.has_transform = true;
    EXPECT_EQ(read_contour_lines(p.string(), burn_options(), placement).lines, 3);
    release_kept_input();
}
