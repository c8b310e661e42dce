// -3d: each line's altitude is its Z, one at every vertex; a line without
// Z, or whose Z varies, is refused by name.
#include <gtest/gtest.h>

#include <string>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;

struct ZCase {
    const char* name;
    // Pasted between the brackets of the coordinates array, so it has none around the whole list.
    const char* second_line;  // the coordinates of the line beside [0,50,100],[500,60,100]
    int status;
    // Empty when the run is to succeed.
    const char* said;  // the refusal, after "talveron: DIR/lines.geojson: "
};

// Feature 0 has Z 100 throughout, so the refusals name feature 1. In z_varies only the last vertex
// differs, 250 against 200, and both ends of the range are reported.
const ZCase kCases[] = {
    {"one_z_a_line", "[0,150,200],[250,155,200],[500,160,200]", 0, ""},
    {"z_varies", "[0,150,200],[250,155,200],[500,160,250]", 1,
     "feature 1 of layer 'lines' has Z from 200 to 250: a contour line has one altitude at every vertex"},
    {"no_z", "[0,150],[500,160]", 1,
     "feature 1 of layer 'lines' has no Z: -3d takes the altitudes from the lines' Z; give the altitude field with "
     "-a FIELD"},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ZCase.
void PrintTo(const ZCase& c, std::ostream* os) { *os << c.name; }

class SelectedZ : public ::testing::TestWithParam<ZCase> {};

TEST_P(SelectedZ, OneAltitudeALine) {
    const ZCase& c = GetParam();
    e2e::ScratchDir dir;
    const fs::path lines = dir.path() / "lines.geojson";
    e2e::write_file(lines,
                    std::string(R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":)") +
                        R"("urn:ogc:def:crs:EPSG::32632"}},"features":[)" +
                        R"({"type":"Feature","id":0,"properties":{},"geometry":{"type":"LineString","coordinates":)" +
                        R"([[0,50,100],[500,60,100]]}},)" +
                        R"({"type":"Feature","id":1,"properties":{},"geometry":{"type":"LineString","coordinates":[)" +
                        c.second_line + "]}}]}");
    const fs::path dem = dir.path() / "dem.tif";
    // With -q a successful run is expected to leave stderr empty, which is checked below.
    const e2e::Result r = e2e::run_command({TALVERON_BINARY, "-q", "-3d", "-tr", "10", lines.string(), dem.string()}, "");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::exists(dem));
    } else {
        // The whole of stderr is compared, so a second message or a missing newline fails too.
        EXPECT_EQ(r.err, "talveron: " + lines.string() + ": " + c.said + "\n");
        // A refused run must not leave even a partial dem.tif.
        EXPECT_FALSE(fs::exists(dem));
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, SelectedZ, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ZCase>& info) { return info.param.name; });

}  // namespace
