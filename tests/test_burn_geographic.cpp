// Vector contours in geographic coordinates: -tr is in degrees and the
// cells are taken as square, which the run says once; a layer in a
// projected system is burnt without a word about it.
#include <gtest/gtest.h>

#include <string>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;

// One run of the test. The two coordinate strings are the bracketed points of two LineStrings, and
// cell is the text handed to -tr, so it is in the layer's own unit: 0.001 of a degree in the first
// case, 10 metres in the second.
struct GeographicCase {
    const char* name;
    // The text is spliced in just before "features", so a non-empty member has to end with its own
    // comma.
    const char* crs_member;  // GeoJSON's "crs" member, or "" for none (WGS 84)
    const char* coordinates[2];
    const char* cell;
    bool warned;
};

const GeographicCase kCases[] = {
    {"wgs84_by_default", "", {"[7.0,45.0],[7.1,45.1]", "[7.0,45.05],[7.1,45.15]"}, "0.001", true},
    {"projected",
     R"("crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32632"}},)",
     {"[0,50],[500,60]", "[0,150],[500,160]"},
     "10",
     false},
};

void PrintTo(const GeographicCase& c, std::ostream* os) { *os << c.name; }

class BurnGeographic : public ::testing::TestWithParam<GeographicCase> {};

TEST_P(BurnGeographic, SaidOnceWhenTheCellsAreDegrees) {
    const GeographicCase& c = GetParam();
    e2e::ScratchDir dir;
    std::string features;
    for (int k = 0; k < 2; ++k) {
        features += std::string(k ? "," : "") + R"({"type":"Feature","properties":{"elev":)" +
                    std::to_string(100 * (k + 1)) + R"(},"geometry":{"type":"LineString","coordinates":[)" +
                    c.coordinates[k] + "]}}";
    }
    // GDAL names a GeoJSON layer without a "name" member after its file, so the base name here
    // must stay the 'lines' of the expected warning.
    const fs::path lines = dir.path() / "lines.geojson";
    e2e::write_file(lines, std::string(R"({"type":"FeatureCollection",)") + c.crs_member + R"("features":[)" +
                               features + "]}");
    const e2e::Result r = e2e::run_command(
        {TALVERON_BINARY, "-a", "elev", "-tr", c.cell, lines.string(), (dir.path() / "dem.tif").string()}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line =
        "talveron: warning: layer 'lines' is in geographic coordinates: -tr is in degrees and cells are taken as "
        "square; reproject first (ogr2ogr -t_srs EPSG:...)\n";
    const std::size_t at = r.err.find(line);
    if (c.warned) {
        ASSERT_NE(at, std::string::npos) << r.err;
        // Searching again from one character past the first match finds a repetition wherever it
        // stands.
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said twice: " << r.err;
    } else {
        EXPECT_EQ(r.err.find("geographic"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "dem.tif"));
}

INSTANTIATE_TEST_SUITE_P(Layers, BurnGeographic, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GeographicCase>& info) { return info.param.name; });

}  // namespace
