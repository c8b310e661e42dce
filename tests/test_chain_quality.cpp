// The whole contour chain, judged by its result: a smooth terrain made
// here -> gdal_contour -> tools/contours_to_talveron (its command line) ->
// talveron with the answers the helper prints, compared with the terrain
// itself and with a plain nearest-contour fill of the same burnt raster.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using e2e::value_after;
using e2e::on_path;

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

constexpr std::int32_t E = 10000000;
const std::string kHelper = std::string(TALVERON_SOURCE_DIR) + "/tools/contours_to_talveron";

bool have_chain_tools() {
    for (const char* tool : {"python3", "gdal_contour", "gdal_translate", "gdal_rasterize", "ogrinfo"})
        if (!on_path(tool)) return false;
    return true;
}

e2e::Result run_tool(const std::vector<std::string>& argv) { return e2e::run_command(argv, ""); }

// The terrain: a slope rising to the east and south that runs off every
// edge of the map, two hills and two hollows on it.  Line 0 is the north.
struct Terrain {
    int lig = 120, col = 160;
    double cell = 10;
    std::vector<double> z;  // as stored (float32)
};

Terrain make_terrain() {
    Terrain t;
    auto bump = [](double i, double j, double ci, double cj, double r, double h) {
        return h * std::exp(-((i - ci) * (i - ci) + (j - cj) * (j - cj)) / (2 * r * r));
    };
    for (int i = 0; i < t.lig; ++i)
        for (int j = 0; j < t.col; ++j) {
            const double z = 300 + 1.2 * j + 0.5 * i + bump(i, j, 40, 50, 14, 120) + bump(i, j, 80, 110, 18, 90) -
                             bump(i, j, 90, 40, 12, 70) - bump(i, j, 30, 125, 10, 50);
            t.z.push_back(static_cast<float>(std::floor(z * 100) / 100));
        }
    return t;
}

// A float32 EHdr raster with the lower-left corner at (0, 0).
void write_terrain(const fs::path& bil, const Terrain& t) {
    std::string bytes;
    for (double v : t.z) {
        const float f = static_cast<float>(v);
        char b[4];
        std::memcpy(b, &f, 4);
        bytes.append(b, 4);
    }
    write_file(bil, bytes);
    std::ostringstream h;
    h << "BYTEORDER I\nLAYOUT BIL\nNROWS " << t.lig << "\nNCOLS " << t.col
      << "\nNBANDS 1\nNBITS 32\nPIXELTYPE FLOAT\nULXMAP " << t.cell / 2 << "\nULYMAP " << t.lig * t.cell - t.cell / 2
      << "\nXDIM " << t.cell << "\nYDIM " << t.cell << "\n";
    write_file(fs::path(bil).replace_extension(".hdr"), h.str());
}

std::map<std::string, std::string> header_keys(const fs::path& hdr) {
    std::map<std::string, std::string> keys;
    std::istringstream in(read_file(hdr));
    for (std::string k, v; in >> k >> v;) keys[k] = v;
    return keys;
}

std::vector<std::int32_t> int32_raster(const fs::path& raw) {
    const std::string s = read_file(raw);
    std::vector<std::int32_t> v(s.size() / 4);
    std::memcpy(v.data(), s.data(), v.size() * 4);
    return v;
}

// A raster written beside a .hdr (the helper's input, talveron's result)
// on the terrain's cells: NaN where it does not reach or holds no altitude.
std::vector<double> on_terrain(const std::vector<std::int32_t>& v, const fs::path& hdr, const Terrain& t) {
    auto keys = header_keys(hdr);
    const int lig = std::stoi(keys["NROWS"]), col = std::stoi(keys["NCOLS"]);
    const int j0 = static_cast<int>(std::lround(std::stod(keys["ULXMAP"]) / t.cell - 0.5));
    const int i0 = static_cast<int>(std::lround(t.lig - 0.5 - std::stod(keys["ULYMAP"]) / t.cell));
    std::vector<double> out(t.z.size(), std::nan(""));
    for (int i = 0; i < lig; ++i)
        for (int j = 0; j < col; ++j) {
            const int a = i0 + i, b = j0 + j;
            const std::int32_t x = v[static_cast<std::size_t>(i) * col + j];
            if (a >= 0 && a < t.lig && b >= 0 && b < t.col && x != E)
                out[static_cast<std::size_t>(a) * t.col + b] = x;
        }
    return out;
}

// Every empty pixel takes the altitude of the nearest contour pixel
// (Euclidean, the first in line order among equals): a plain hole filler,
// by exhaustive search.
std::vector<std::int32_t> nearest_contour_fill(const std::vector<std::int32_t>& v, int lig, int col) {
    std::vector<std::size_t> contour;
    for (std::size_t k = 0; k < v.size(); ++k)
        if (v[k] != E) contour.push_back(k);
    std::vector<std::int32_t> out = v;
    if (contour.empty()) return out;
    for (int i = 0; i < lig; ++i)
        for (int j = 0; j < col; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * col + j;
            if (v[k] != E) continue;
            long best = std::numeric_limits<long>::max();
            for (std::size_t c : contour) {
                const long di = static_cast<long>(c / col) - i, dj = static_cast<long>(c % col) - j;
                if (di * di + dj * dj < best) {
                    best = di * di + dj * dj;
                    out[k] = v[c];
                }
            }
        }
    return out;
}

struct Errors {
    double rmse = 0, max = 0;
    std::size_t cells = 0, missed = 0;
};

Errors errors_of(const std::vector<double>& z, const Terrain& t) {
    Errors e;
    double sum = 0;
    for (std::size_t k = 0; k < z.size(); ++k) {
        if (std::isnan(z[k])) {
            ++e.missed;
            continue;
        }
        const double d = z[k] - t.z[k];
        sum += d * d;
        e.max = std::max(e.max, std::abs(d));
        ++e.cells;
    }
    e.rmse = e.cells ? std::sqrt(sum / e.cells) : 0;
    return e;
}

struct Chain {
    e2e::Result helper, run;
    std::string lowest, highest, interval;
    fs::path dir;  // the images folder of the run
    Errors result, fill;
};

// The chain with the helper's options `extra`, in ROOT/chain.
Chain run_chain(const fs::path& root, const fs::path& contours, const Terrain& t,
                const std::vector<std::string>& extra) {
    Chain c;
    c.dir = root / "chain";
    std::vector<std::string> argv{kHelper, "--talveron", TALVERON_BINARY, "-a", "elev", "-s", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {contours.string(), c.dir.string(), "dem"});
    c.helper = run_tool(argv);
    if (c.helper.status != 0) return c;
    c.lowest = value_after(c.helper.out, "lowest contour altitude:");
    c.highest = value_after(c.helper.out, "highest contour altitude:");
    c.interval = value_after(c.helper.out, "contour interval:");
    c.run = e2e::run_program(root, "chain dem 0 " + c.lowest + " " + c.highest + " " + c.interval + " 1");
    const auto burnt = int32_raster(c.dir / "dem_c4.raw");
    auto keys = header_keys(c.dir / "dem_c4.hdr");
    const auto filled = nearest_contour_fill(burnt, std::stoi(keys["NROWS"]), std::stoi(keys["NCOLS"]));
    c.fill = errors_of(on_terrain(filled, c.dir / "dem_c4.hdr", t), t);
    c.result = errors_of(on_terrain(int32_raster(c.dir / "dem_m4.raw"), c.dir / "dem_m4.hdr", t), t);
    return c;
}

class ContourChain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_chain_tools()) GTEST_SKIP() << "python3 or GDAL's tools (gdal_contour, gdal_rasterize) not on PATH";
        terrain_ = make_terrain();
        write_terrain(root_.path() / "dem.bil", terrain_);
        // A projected coordinate system in metres, as the helper expects.
        ASSERT_EQ(run_tool({"gdal_translate", "-q", "-a_srs", "EPSG:32631", (root_.path() / "dem.bil").string(),
                            (root_.path() / "dem.tif").string()})
                      .status,
                  0);
        contours_ = root_.path() / "contours.geojson";
        const auto r = run_tool({"gdal_contour", "-q", "-f", "GeoJSON", "-a", "elev", "-i", "20",
                                 (root_.path() / "dem.tif").string(), contours_.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    e2e::ScratchDir root_;
    Terrain terrain_;
    fs::path contours_;
};

TEST_F(ContourChain, TheHelpersDefaultsBeatANearestContourFill) {
    const Chain c = run_chain(root_.path(), contours_, terrain_, {});
    ASSERT_EQ(c.helper.status, 0) << c.helper.err;
    EXPECT_EQ(c.helper.err, "");
    EXPECT_EQ(c.interval, "20");
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    // The lines reach every edge of the map: the grid is the terrain's.
    EXPECT_EQ(c.result.missed, 0u);
    EXPECT_EQ(c.fill.missed, 0u);
    EXPECT_LE(c.result.rmse, c.fill.rmse) << "talveron's RMSE " << c.result.rmse << ", nearest-contour fill's "
                                          << c.fill.rmse;
    // Well below it, in fact: the middle of each band alone would beat the
    // steps of a nearest fill (about 5.0 against 6.2 here); the distance
    // ratio gives about 2.2.
    EXPECT_LE(c.result.rmse, 0.6 * c.fill.rmse) << "talveron's RMSE " << c.result.rmse
                                                << ", nearest-contour fill's " << c.fill.rmse;
    EXPECT_LT(c.result.max, 2 * 20) << "largest error " << c.result.max;
    EXPECT_EQ(c.run.err.find("talveron: warning:"), std::string::npos) << c.run.err;
}

// Two empty pixels around the lines join every area along the edge of the
// map into one zone bordered by many levels: the run says so, and the
// source map marks those pixels with their own code.
TEST_F(ContourChain, AFrameAroundTheLinesShowsAsMixedZones) {
    const Chain c = run_chain(root_.path(), contours_, terrain_, {"--margin", "2"});
    ASSERT_EQ(c.helper.status, 0) << c.helper.err;
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    EXPECT_NE(c.run.err.find("talveron: warning: mixed zones cover "), std::string::npos) << c.run.err;
    std::int64_t mixed = 0;
    const std::string map = read_file(c.dir / "dem_source.raw");
    for (unsigned char code : map) mixed += code == 5;
    EXPECT_GT(mixed * 20, static_cast<std::int64_t>(map.size())) << mixed << " of " << map.size();
}

}  // namespace
