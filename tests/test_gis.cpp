// The files for GIS tools: raster headers read back through GDAL, the
// georeference taken from the input, the relief preview, and the contour
// import helper in tools/.
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "georef.h"
#include "output_set.h"
#include "png.h"
#include "relief.h"

namespace {

using e2e::value_after;
using e2e::on_path;
using e2e::lines_of;

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

// The value of an empty pixel in the 4-byte rasters. It equals the NODATA figure in the sample
// headers, so gdalinfo is expected to report it as noDataValue for the _m4 output.
constexpr std::int32_t E = 10000000;

// ---------------------------------------------------------------------------
// Helpers: external tools, a little JSON, raw rasters

// Runs argv[0] (looked up on PATH) with the arguments as given, no shell.
e2e::Result run_tool(const std::vector<std::string>& argv) { return e2e::run_command(argv, ""); }

// The numbers after "key": in a JSON text (one number, or an array of
// them), searching from `from`.
std::vector<double> json_numbers(const std::string& json, const std::string& key, std::size_t from = 0) {
    // A text search, not a parser: the first quoted key at or after `from` wins, at whatever depth
    // it stands. A caller that wants a key inside one section passes that section's offset. A
    // missing key gives an empty vector, so a comparison with expected numbers fails instead of
    // reading garbage.
    std::vector<double> v;
    std::size_t p = json.find("\"" + key + "\"", from);
    if (p == std::string::npos) return v;
    p = json.find(':', p) + 1;
    while (p < json.size() && std::isspace(static_cast<unsigned char>(json[p]))) ++p;
    const bool array = json[p] == '[';
    const char* s = json.c_str() + p + (array ? 1 : 0);
    // strtod skips leading blanks and stops at the first character that is no part of a number.
    // For [0, 20, 0] the loop takes three numbers, stepping over the commas, then sees ']' with
    // nothing converted and ends. An empty array or a string value ends it at once with no
    // numbers.
    for (;;) {
        char* end = nullptr;
        const double d = std::strtod(s, &end);
        if (end == s) break;
        v.push_back(d);
        s = end;
        while (*s == ',' || std::isspace(static_cast<unsigned char>(*s))) ++s;
        // A lone number ends here, so that whatever follows its comma is not taken for another
        // element.
        if (!array) break;
    }
    return v;
}

// Follows the same first-match rule as json_numbers. The value has to be a string, since the text
// is cut between the next two quotes after the colon and escapes are not interpreted. A missing
// key gives an empty string, also when `from` is npos because the section searched for was not
// found.
std::string json_string(const std::string& json, const std::string& key, std::size_t from = 0) {
    std::size_t p = json.find("\"" + key + "\"", from);
    if (p == std::string::npos) return "";
    p = json.find('"', json.find(':', p)) + 1;
    return json.substr(p, json.find('"', p) - p);
}

// The values GDAL reads from a raster, as an ASCII grid.
std::vector<double> values_through_gdal(const fs::path& raster) {
    // /vsistdout/ makes GDAL write the grid to standard output, so it arrives in r.out without a
    // temporary file; -q keeps the progress display out of it.
    const auto r = run_tool({"gdal_translate", "-q", "-of", "AAIGrid", raster.string(), "/vsistdout/"});
    std::istringstream in(r.out);
    std::vector<double> v;
    for (std::string word; in >> word;) {
        char* end = nullptr;
        const double d = std::strtod(word.c_str(), &end);
        // A word counts as a number only when strtod consumes it whole. For "ncols 8" the key
        // stops the conversion at its first letter and the 8 is read and dropped, so header values
        // never mix with the pixels.
        if (*end == '\0') v.push_back(d);
        else in >> word;  // a header key: skip its value
    }
    return v;
}

// Little-endian values of a raw raster of `bytes`-byte pixels.
std::vector<double> raw_values(const fs::path& raster, int bytes) {
    const std::string s = read_file(raster);
    std::vector<double> v;
    // The condition asks for a whole pixel, so a trailing fragment shorter than `bytes` is
    // ignored.
    for (std::size_t k = 0; k + bytes <= s.size(); k += bytes) {
        std::uint32_t u = 0;
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // the higher bits. Example: the bytes 80 96 98 00 give 0x00989680, which is 10000000, the
        // empty pixel.
        for (int b = 0; b < bytes; ++b) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[k + b])) << (8 * b);
        // Only 4-byte pixels are signed. This matches the types expected from GDAL further down:
        // Byte, UInt16 and Int32.
        v.push_back(bytes == 4 ? static_cast<double>(static_cast<std::int32_t>(u)) : static_cast<double>(u));
    }
    return v;
}

std::vector<std::int32_t> raw_int32(const fs::path& raster) {
    // The detour through double loses nothing, because a double holds every 32-bit integer
    // exactly.
    std::vector<std::int32_t> v;
    for (double d : raw_values(raster, 4)) v.push_back(static_cast<std::int32_t>(d));
    return v;
}

// The program's warnings among its stderr lines (it may also report on
// the run there).
std::vector<std::string> warnings_of(const std::string& err) {
    std::vector<std::string> v;
    for (const auto& l : lines_of(err)) {
        // rfind with position 0 can only match at the start of the line, so this is a prefix test;
        // a line that merely mentions a warning further on is not counted.
        if (l.rfind("talveron: warning:", 0) == 0) v.push_back(l);
    }
    return v;
}

// Puts the most significant byte first, the order in which PNG stores its chunk lengths, image
// sizes and CRCs.
std::uint32_t be32(const std::string& s, std::size_t p) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[p + k]);
    return v;
}

// Decodes an 8-bit greyscale PNG with one filter type per line as written
// here (0 None or 2 Up), checking every chunk's CRC.  Empty on failure.
std::vector<unsigned char> decode_grey_png(const std::string& png, int& width, int& height) {
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    std::vector<unsigned char> pixels;
    // Just the 8 signature bytes are compared, without the terminating zero of the literal. The
    // vector is still empty here, as it is at the other early returns before the pixels are
    // assigned, and that is how failure is reported.
    if (png.compare(0, 8, signature, 8) != 0) return pixels;
    std::string idat;
    // A chunk is a 4-byte length, a 4-byte type, n bytes of data and a 4-byte CRC. It therefore
    // takes 12 + n bytes, and 12 is the least that must remain for another one.
    for (std::size_t p = 8; p + 12 <= png.size();) {
        const std::uint32_t n = be32(png, p);
        const std::string type = png.substr(p + 4, 4);
        const auto* typed = reinterpret_cast<const Bytef*>(png.data() + p + 4);
        // The CRC of a PNG chunk covers the type and the data but not the length, hence the start
        // at p + 4 and the count 4 + n.
        if (crc32(0L, typed, 4 + n) != be32(png, p + 8 + n)) return pixels;
        if (type == "IHDR") {
            width = static_cast<int>(be32(png, p + 8));
            height = static_cast<int>(be32(png, p + 12));
            // The data of IHDR begins at p + 8 with two 4-byte sizes, which puts the bit depth at
            // p + 16 and the colour type at p + 17. Only depth 8 with colour type 0, plain grey,
            // fits the one byte per pixel assumed below.
            if (png[p + 16] != 8 || png[p + 17] != 0) return pixels;
        }
        // The IDAT chunks together carry one zlib stream that may be cut anywhere, so they are
        // joined before anything is inflated.
        if (type == "IDAT") idat += png.substr(p + 8, n);
        p += 12 + n;
    }
    // Each line is preceded in the stream by one byte naming its filter.
    const std::size_t stride = static_cast<std::size_t>(width) + 1;
    // The spare byte gives a stream that is one byte too long room to show up as a wrong size in
    // the check below.
    std::vector<unsigned char> raw(stride * height + 1);
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        size != stride * height) {
        return pixels;
    }
    pixels.assign(static_cast<std::size_t>(width) * height, 0);
    for (int i = 0; i < height; ++i) {
        const unsigned char filter = raw[i * stride];
        // `pixels` already has its full size at this point, so failure needs an explicit empty
        // vector.
        if (filter != 0 && filter != 2) return {};
        for (int j = 0; j < width; ++j) {
            const unsigned char up = (filter == 2 && i > 0) ? pixels[(i - 1) * width + j] : 0;
            pixels[i * width + j] = static_cast<unsigned char>(raw[i * stride + 1 + j] + up);
        }
    }
    return pixels;
}

std::vector<unsigned char> relief_of(const std::vector<std::int32_t>& z, int lig, int col, double cell) {
    // relief_line is handed the pointers to all lines, not just line i, because a pixel's shade
    // depends on the lines around it. The pointers refer into z, which must hold lig * col values
    // and stay in place during the calls. Tests use this result both against hand-computed shades
    // and as the reference for the PNG of a real run.
    std::vector<const int*> rows;
    for (int i = 0; i < lig; ++i) rows.push_back(z.data() + static_cast<std::size_t>(i) * col);
    std::vector<unsigned char> out(z.size());
    for (int i = 0; i < lig; ++i) relief_line(rows.data(), lig, col, cell, i, out.data() + static_cast<std::size_t>(i) * col);
    return out;
}

// ---------------------------------------------------------------------------
// Input headers

struct HeaderCase {
    const char* name;
    const char* text;
    const char* problem;  // part of the reason it is refused, "" if usable
    // Position of the centre of the upper-left pixel, then the cell sizes; left at {} for refused
    // headers, where it is not looked at. With 4 lines, "XDIM 2" alone gives (1, 7): half a cell
    // from the left edge, and 4 x 2 - 1 up from the lower edge at 0. "xllcorner 100, yllcorner
    // 200, cellsize 5" gives 100 + 2.5 and 200 + 20 - 2.5.
    Georeference expected;
};

// Read for a grid of 4 lines x 6 columns, with a default of cells of 20
// and the lower-left corner at (0, 0).
const HeaderCase header_cases[] = {
    {"as_gdal_writes_it",
     "BYTEORDER      I\nLAYOUT         BIL\nNROWS          4\nNCOLS          6\nNBANDS         1\n"
     "NBITS          32\nBANDROWBYTES   24\nTOTALROWBYTES  24\nPIXELTYPE      SIGNEDINT\n"
     "ULXMAP         499995\nULYMAP         4000155\nXDIM           10\nYDIM           10\nNODATA         10000000",
     "", {499995, 4000155, 10, 10}},
    {"any_case_crlf_unknown_keys", "ulxmap 0.25\r\nUlYmap -3.5e2\r\nxdim 0.5\r\nydim 0.25\r\nSOMETHING else entirely\r\n", "",
     {0.25, -350, 0.5, 0.25}},
    {"cell_size_only", "XDIM 2\n", "", {1, 7, 2, 2}},
    {"corner_and_cellsize", "xllcorner 100\nyllcorner 200\ncellsize 5\n", "", {102.5, 217.5, 5, 5}},
    {"number_not_readable", "ULXMAP 12abc\n", "line 1: ULXMAP needs one number, found '12abc'", {}},
    {"two_numbers", "XDIM 10\nYDIM 10 10\n", "line 2: YDIM", {}},
    {"key_without_value", "ULYMAP\n", "ULYMAP needs one number, found ''", {}},
    {"infinite", "ULXMAP inf\n", "ULXMAP needs one number", {}},
    {"zero_cell", "XDIM 0\n", "a cell size of 0", {}},
    {"other_grid", "NROWS 5\nNCOLS 6\n", "NROWS 5 differs from the input raster's 4 lines", {}},
    {"not_a_header", "\x7f" "ELF\x01\x02 binary junk\n", "none of the keys", {}},
};

// GoogleTest finds this overload through the type's namespace and shows the case by name in its
// messages; otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class InputHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(InputHeader, ReadsOrRefuses) {
    const HeaderCase& c = GetParam();
    std::istringstream in(c.text);
    // A copy of the defaults, kept to tell whether a refused header left the caller's georeference
    // alone.
    const Georeference before = default_georeference(4, 20);
    Georeference geo = before;
    const std::string problem = read_input_header(in, 4, 6, geo);
    if (std::string(c.problem).empty()) {
        EXPECT_EQ(problem, "");
        // Exact comparison of doubles is fine here: the expected values are whole numbers or
        // fractions such as 0.25 and 102.5 that binary holds exactly.
        EXPECT_EQ(geo.ulxmap, c.expected.ulxmap);
        EXPECT_EQ(geo.ulymap, c.expected.ulymap);
        EXPECT_EQ(geo.xdim, c.expected.xdim);
        EXPECT_EQ(geo.ydim, c.expected.ydim);
    } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        // A refusal must not leave half a header applied. In two_numbers the first line, XDIM 10,
        // is good and the second is refused, yet xdim has to be the default 20 again.
        EXPECT_EQ(geo.ulxmap, before.ulxmap);
        EXPECT_EQ(geo.xdim, before.xdim);
    }
}

// The case name becomes part of the test name, so it has to be unique within the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, InputHeader, ::testing::ValuesIn(header_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Relief shading

struct PlaneCase {
    const char* name;
    // Line numbers grow southwards and columns eastwards, so a positive dj rises to the east and
    // the plane faces west; a positive di rises to the south and the plane faces north.
    int di, dj;  // altitude = di * line + dj * column
    double cell;
    // The 1 keeps the darkest shade apart from 0, which marks empty pixels. Flat ground gives 1 +
    // 254 x 0.7071 = 180.6, so 181; a shade of 0.8536 gives 217.8, so 218, and 0.1464 gives 38.2,
    // so 38.
    int expected;  // 1 + 254 x shade, rounded, at every inner pixel
};

// Light from the north-west, 45 degrees up; line 0 is the north edge.
const PlaneCase plane_cases[] = {
    {"flat", 0, 0, 1, 181},                  // cos 45 = 0.7071
    {"faces_west_45", 0, 1, 1, 218},          // 0.5 + 0.5 cos 45 = 0.8536
    {"faces_north_45", 1, 0, 1, 218},
    {"faces_east_45", 0, -1, 1, 38},          // 0.5 - 0.5 cos 45 = 0.1464
    {"faces_south_45", -1, 0, 1, 38},
    {"faces_west_cell_10", 0, 10, 10, 218},   // the cell size scales the slope
    {"faces_the_sun", 1, 1, std::sqrt(2.0), 255},   // slope 45, aspect 315: shade 1
    {"back_to_the_sun", -1, -1, std::sqrt(2.0), 1},  // shade 0
    {"steep_away", -1000, -1000, 1, 1},              // negative shade clamps to 0
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

class ReliefPlane : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(ReliefPlane, InnerPixelsGetTheHandComputedShade) {
    const PlaneCase& c = GetParam();
    // Different counts of lines and columns, so that swapping the two would show.
    const int lig = 5, col = 6;
    std::vector<std::int32_t> z;
    for (int i = 0; i < lig; ++i)
        for (int j = 0; j < col; ++j) z.push_back(1000 + c.di * i + c.dj * j);
    const auto out = relief_of(z, lig, col, c.cell);
    // The outer ring is left out: its pixels lack neighbours on at least one side, so their window
    // does not show the full slope of the plane.
    for (int i = 1; i < lig - 1; ++i)
        for (int j = 1; j < col - 1; ++j) EXPECT_EQ(out[i * col + j], c.expected) << i << "," << j;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliefPlane, ::testing::ValuesIn(plane_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An image of several compression strips (the last one short), written at
// one and at three threads: the same bytes whatever the thread count, and
// they decode (zlib's own inflate, checksum included) to the lines given.
TEST(GreyPng, StripsDecodeToTheImageAtAnyThreadCount) {
    const int width = 2500;
    const int height = 1500;  // strips of 419 lines: three whole and a short one
    // Ties the sizes above to the writer's real strip length. A line takes 2501 bytes with its
    // filter byte; three strips of 419 lines make 1257, leaving 243 for the short one. If the
    // strip constant grew, this would stop the test rather than let it pass on fewer strips.
    ASSERT_GT(height, 3 * static_cast<int>(png_strip_bytes / (width + 1)));
    // Depends on nothing but i and j, so the lines are the same in whatever order, or from
    // whichever thread, the writer asks for them.
    auto pixel = [](int i, int j) {
        // Smooth stretches for the matcher, and lines that differ.
        return static_cast<unsigned char>((i * 7 + j / 3 + (i * j) % 5 + (j % 97 == 0 ? 100 : 0)) & 255);
    };
    std::vector<unsigned char> expected(static_cast<std::size_t>(width) * height);
    for (int i = 0; i < height; ++i)
        for (int j = 0; j < width; ++j) expected[static_cast<std::size_t>(i) * width + j] = pixel(i, j);
    // The OpenMP setting outlives the test, so the old value is kept to be put back after the
    // loop.
    const int saved = omp_get_max_threads();
    std::string first;
    for (const int threads : {1, 3}) {
        omp_set_num_threads(threads);
        e2e::ScratchDir dir;
        {
            OutputSet set;  // removes the file when it goes
            OutputFile& f = set.m1_raster;
            ASSERT_TRUE(set.create(f, (dir.path() / "x.png").string(), "x.png"));
            write_grey_png(f, width, height, true, [&](int i, unsigned char* out) {
                for (int j = 0; j < width; ++j) out[j] = pixel(i, j);
            });
            // The file is still open when it is read back under its temporary name, so the bytes
            // buffered in the stream must be pushed out first; otherwise the PNG could look cut
            // short.
            ASSERT_EQ(std::fflush(f.fp), 0);
            const std::string png = read_file(f.temp_path);
            int w = 0, h = 0;
            EXPECT_EQ(decode_grey_png(png, w, h), expected) << threads << " threads";
            EXPECT_EQ(w, width);
            EXPECT_EQ(h, height);
            // The pass with one thread runs first and supplies the reference bytes. Decoding alone
            // would not be enough, since different compressed streams can decode to the same
            // image.
            if (first.empty()) first = png;
            EXPECT_EQ(png, first) << "bytes at " << threads << " threads differ from those at 1";
        }
    }
    omp_set_num_threads(saved);
}

TEST(Relief, EmptyPixelsAreZeroAndCountAsTheCentreForTheirNeighbours) {
    // A flat grid with holes: every filled pixel, at the edge or beside a
    // hole, sees a flat window.
    const std::vector<std::int32_t> z = {5, 5, E, 5,  //
                                         E, 5, 5, 5,  //
                                         5, 5, 5, E};
    const auto out = relief_of(z, 3, 4, 20);
    // 181 is the shade of flat ground. Had a hole counted with its stored 10000000, the pixels
    // beside it would see a cliff and get another shade.
    for (std::size_t k = 0; k < z.size(); ++k) EXPECT_EQ(out[k], z[k] == E ? 0 : 181) << k;
    // A grid of one pixel has no neighbours at all and still counts as flat, with a negative
    // altitude as well.
    EXPECT_EQ(relief_of({-7}, 1, 1, 1)[0], 181);
}

// ---------------------------------------------------------------------------
// A run's outputs through GDAL

bool have_gdal() { return on_path("gdalinfo") && on_path("gdal_translate"); }

// Serves twice: as the projection file beside the input, and as the exact text expected beside
// each output raster.
const char* kWkt =
    "PROJCS[\"WGS_1984_UTM_Zone_31N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
    "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",3.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]";

struct GeoCase {
    const char* name;
    int pixel_size;             // in valle_c4.txt
    const char* header;         // valle_c4.hdr, or nullptr
    bool prj;                   // valle_c4.prj with kWkt
    // In GDAL's order: left edge, cell width, 0, top edge, 0, minus the cell height. These are
    // outer edges, while the header gives the centre of the first pixel: ULXMAP 500005 and ULYMAP
    // 4000095 with cells of 10 become 500000 and 4000100. Without a header the lower-left corner
    // is (0, 0), so 6 lines of 20 put the top at 120.
    double transform[6];        // what GDAL reports for every output
    // The name of the input file the warning has to mention. Such a run still succeeds on
    // defaults: a malformed header is dropped as a whole, its readable ULXMAP included, and a
    // pixel size of 0 counts as 1.
    const char* warning;        // part of the one warning line, or nullptr
    bool read_back;             // read the pixel values through GDAL
};

// 6 lines x 8 columns.
const GeoCase geo_cases[] = {
    {"default_origin", 20, nullptr, false, {0, 20, 0, 120, 0, -20}, nullptr, true},
    {"header_and_projection", 20,
     "BYTEORDER      I\nLAYOUT         BIL\nNROWS          6\nNCOLS          8\nNBITS          32\n"
     "PIXELTYPE      SIGNEDINT\nulxmap         500005\nULYMAP         4000095\nXDIM           10\nYDIM           10\n"
     "NODATA         10000000\n",
     true, {500000, 10, 0, 4000100, 0, -10}, nullptr, false},
    {"malformed_header", 20, "ULXMAP 500005\nXDIM ten\n", true, {0, 20, 0, 120, 0, -20}, "valle_c4.hdr", false},
    {"pixel_size_zero", 0, nullptr, false, {0, 1, 0, 6, 0, -1}, "valle_c4.txt", false},
};

void PrintTo(const GeoCase& c, std::ostream* os) { *os << c.name; }

class GisOutputs : public ::testing::TestWithParam<GeoCase> {};

TEST_P(GisOutputs, GdalReadsEveryRasterAsWritten) {
    if (!have_gdal()) GTEST_SKIP() << "gdalinfo or gdal_translate not on PATH";
    const GeoCase& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    const int lig = 6, col = 8;
    std::vector<std::int32_t> input(lig * col, E);
    for (int j = 0; j < col; ++j) {
        input[1 * col + j] = 100;
        input[4 * col + j] = 200;
    }
    write_file(dir / "valle_c4.raw", e2e::raster_bytes(input));
    // One value per line: lines, columns, 4, lowest altitude, highest altitude, cell size. The
    // import tests expect the helper to write the same layout.
    write_file(dir / "valle_c4.txt", "6\n8\n4\n100\n200\n" + std::to_string(c.pixel_size) + "\n");
    if (c.header != nullptr) write_file(dir / "valle_c4.hdr", c.header);
    if (c.prj) write_file(dir / "valle_c4.prj", kWkt);

    const auto r = e2e::run_program(root.path(), "demo valle 1 otro 100 200 100 1");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto err = warnings_of(r.err);
    if (c.warning == nullptr) {
        EXPECT_EQ(err, std::vector<std::string>{});
    } else {
        // An ASSERT because the next line reads err[0], which would not exist if no warning had
        // come.
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find((dir / c.warning).string()), std::string::npos) << err[0];
    }
    EXPECT_EQ(r.out.find("warning"), std::string::npos);

    const struct {
        const char* suffix;
        int bytes;
        const char* type;
    } rasters[] = {{"_m1", 1, "Byte"}, {"_m2", 2, "UInt16"}, {"_m4", 4, "Int32"}};
    for (const auto& ras : rasters) {
        SCOPED_TRACE(ras.suffix);
        const fs::path raw = dir / (std::string("otro") + ras.suffix + ".raw");
        const auto info = run_tool({"gdalinfo", "-json", raw.string()});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(json_string(info.out, "driverShortName"), "EHdr");
        // GDAL gives the width first, so columns come before lines here, the reverse of the order
        // in valle_c4.txt.
        EXPECT_EQ(json_numbers(info.out, "size"), (std::vector<double>{col, lig}));
        EXPECT_EQ(json_numbers(info.out, "geoTransform"), std::vector<double>(c.transform, c.transform + 6));
        // Other parts of the report may have a "type" of their own, and the helpers take the first
        // match, so the band's keys are looked up from here on.
        const std::size_t band = info.out.find("\"bands\"");
        EXPECT_EQ(json_string(info.out, "type", band), ras.type);
        const auto nodata = json_numbers(info.out, "noDataValue", band);
        // Only the 4-byte output declares a nodata value; for the 1-byte and 2-byte ones the key
        // must be missing, which json_numbers returns as an empty vector.
        EXPECT_EQ(nodata, ras.bytes == 4 ? std::vector<double>{E} : std::vector<double>{});
        if (c.read_back) {
            // The same pixels by two routes, through GDAL following the header and straight from
            // the bytes. A wrong byte order, pixel type or line length in the header would make
            // them differ.
            EXPECT_EQ(values_through_gdal(raw), raw_values(raw, ras.bytes));
        }
        const fs::path prj = dir / (std::string("otro") + ras.suffix + ".prj");
        if (c.prj) {
            // The projection is expected byte for byte as given, and GDAL must also recognise it.
            // Without a .prj beside the input, none may appear beside the outputs.
            EXPECT_EQ(read_file(prj), kWkt);
            EXPECT_NE(info.out.find("UTM zone 31N"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(prj));
        }
    }

    // The relief decodes to the grid's size and is the shading of the
    // 4-byte output.
    int width = 0, height = 0;
    const auto png = decode_grey_png(read_file(dir / "otro_relief.png"), width, height);
    ASSERT_EQ(width, col);
    ASSERT_EQ(height, lig);
    const auto m4 = raw_int32(dir / "otro_m4.raw");
    // The slope is expected to use the cell size from valle_c4.txt, not the header's XDIM: in
    // header_and_projection that is 20 although the header says 10. A size of 0 is shaded as 1.
    EXPECT_EQ(png, relief_of(m4, lig, col, c.pixel_size > 0 ? c.pixel_size : 1));
    if (c.read_back) {
        const auto png_info = run_tool({"gdalinfo", "-json", (dir / "otro_relief.png").string()});
        EXPECT_EQ(json_numbers(png_info.out, "size"), (std::vector<double>{col, lig}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GisOutputs, ::testing::ValuesIn(geo_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GisOutputs, ARefusedRunLeavesNoGisFile) {
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    write_file(dir / "valle_c4.raw", e2e::raster_bytes(std::vector<std::int32_t>(15, E)));
    write_file(dir / "valle_c4.txt", "3\n5\n4\n0\n0\n20\n");
    const auto r = e2e::run_program(root.path(), "demo valle 0 100 200");  // input ends early
    EXPECT_NE(r.status, 0);
    // Comparing the whole listing, not just the expected output names, also catches temporary
    // files left behind by the failed run.
    EXPECT_EQ(e2e::listing(dir), (std::vector<std::string>{"valle_c4.raw", "valle_c4.txt"}));
}

// ---------------------------------------------------------------------------
// The import helper

const std::string kHelper = std::string(TALVERON_SOURCE_DIR) + "/tools/contours_to_talveron";

// gdal_rasterize and gdalwarp are also run by the tests themselves, to build reference rasters, so
// they are needed here whatever the helper calls.
bool have_helper_tools() {
    return have_gdal() && on_path("python3") && on_path("ogrinfo") && on_path("gdal_rasterize") &&
           on_path("gdalwarp");
}

// The number of 8-connected pieces that the pixels holding `alt` form.
int pieces_of(const std::vector<std::int32_t>& z, int lig, int col, std::int32_t alt) {
    // A flood fill with its own stack. Each pixel of the altitude not yet seen starts a new piece,
    // and the fill then marks all that can be reached from it, so later starts inside the same
    // piece are skipped. An altitude that does not occur gives 0.
    std::vector<char> seen(z.size(), 0);
    int components = 0;
    for (std::size_t start = 0; start < z.size(); ++start) {
        if (z[start] != alt || seen[start]) continue;
        ++components;
        std::vector<std::size_t> stack{start};
        seen[start] = 1;
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            const int i = static_cast<int>(k / col), j = static_cast<int>(k % col);
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj) {
                    const int a = i + di, b = j + dj;
                    // The column has to be checked before the index is formed; otherwise a
                    // neighbour left of column 0 would become the last pixel of the line above and
                    // join pieces that do not touch.
                    if (a < 0 || a >= lig || b < 0 || b >= col) continue;
                    const std::size_t n = static_cast<std::size_t>(a) * col + b;
                    if (z[n] == alt && !seen[n]) {
                        // Marked when pushed, not when popped, so a pixel with several neighbours
                        // in the piece enters the stack once.
                        seen[n] = 1;
                        stack.push_back(n);
                    }
                }
        }
    }
    return components;
}

// Pixels of one altitude form one 8-connected line, one pixel thick (no
// 2 x 2 block of contour pixels anywhere).
void expect_thin_connected_line(const std::vector<std::int32_t>& z, int lig, int col, std::int32_t alt) {
    EXPECT_EQ(pieces_of(z, lig, col, alt), 1) << "altitude " << alt;
    for (int i = 0; i + 1 < lig; ++i)
        for (int j = 0; j + 1 < col; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * col + j;
            // The four pixels need not share an altitude, so two different contours running side
            // by side fail this as well as one that is two pixels thick.
            const bool block = z[k] != E && z[k + 1] != E && z[k + col] != E && z[k + col + 1] != E;
            EXPECT_FALSE(block) << "2x2 block of contour pixels at line " << i << ", column " << j;
        }
}

// Three contours in UTM metres: a slanted straight line, a bent line and a
// steep one, crossing no other.
const char* kContours = R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},
"features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[500000,4000000],[500200,4000070]]}},
{"type":"Feature","properties":{"alt":200.0},"geometry":{"type":"LineString","coordinates":[[500000,4000100],[500090,4000150],[500200,4000110]]}},
{"type":"Feature","properties":{"alt":300},"geometry":{"type":"LineString","coordinates":[[500230,4000000],[500250,4000150]]}}
]})";

TEST(ImportHelper, VectorContoursGiveThinLinesAndARunThatCompletes) {
    if (!have_helper_tools()) GTEST_SKIP() << "python3 or GDAL's tools not on PATH";
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    write_file(root.path() / "contours.geojson", kContours);
    const auto imp = run_tool({kHelper, "--talveron", TALVERON_BINARY, "-a", "alt", "-s", "10", (root.path() / "contours.geojson").string(),
                               dir.string(), "valle"});
    ASSERT_EQ(imp.status, 0) << imp.err;
    EXPECT_EQ(value_after(imp.out, "lowest contour altitude:"), "100");
    EXPECT_EQ(value_after(imp.out, "highest contour altitude:"), "300");
    EXPECT_EQ(value_after(imp.out, "contour interval:"), "100");
    // These contours stay clear of each other, so the helper has no lost pixels to warn about.
    EXPECT_EQ(imp.err, "");

    // Extent 500000..500250 x 4000000..4000150 on a 10 m grid: 25 columns,
    // 15 lines, the lines' ends in the first and last line and column.
    EXPECT_EQ(read_file(dir / "valle_c4.txt"), "15\n25\n4\n100\n300\n10\n");
    const auto z = raw_int32(dir / "valle_c4.raw");
    ASSERT_EQ(z.size(), 15u * 25u);
    for (std::int32_t alt : {100, 200, 300}) expect_thin_connected_line(z, 15, 25, alt);
    for (std::int32_t v : z) EXPECT_TRUE(v == E || v == 100 || v == 200 || v == 300) << v;
    // Every line reaches the edge of the grid, so that it closes the areas
    // on either side.
    for (std::int32_t alt : {100, 200, 300}) {
        bool on_edge = false;
        for (int i = 0; i < 15; ++i)
            for (int j = 0; j < 25; ++j)
                on_edge = on_edge || ((i == 0 || i == 14 || j == 0 || j == 24) && z[i * 25 + j] == alt);
        EXPECT_TRUE(on_edge) << "altitude " << alt;
    }

    const auto info = run_tool({"gdalinfo", "-json", (dir / "valle_c4.raw").string()});
    const auto transform = json_numbers(info.out, "geoTransform");
    EXPECT_EQ(transform, (std::vector<double>{500000, 10, 0, 4000150, 0, -10}));
    EXPECT_TRUE(fs::exists(dir / "valle_c4.prj"));

    // --margin 2: two empty pixels around, 29 columns, 19 lines, the same
    // lines inside (a line's end on the edge of the extent may add a pixel
    // just outside it; the outermost ring stays empty).
    const fs::path framed = root.path() / "framed";
    const auto imp_m = run_tool({kHelper, "--talveron", TALVERON_BINARY, "-a", "alt", "-s", "10", "--margin", "2",
                                 (root.path() / "contours.geojson").string(), framed.string(), "valle"});
    ASSERT_EQ(imp_m.status, 0) << imp_m.err;
    EXPECT_EQ(read_file(framed / "valle_c4.txt"), "19\n29\n4\n100\n300\n10\n");
    const auto zm = raw_int32(framed / "valle_c4.raw");
    ASSERT_EQ(zm.size(), 19u * 29u);
    for (int i = 0; i < 19; ++i)
        for (int j = 0; j < 29; ++j) {
            // Two cells of margin shift the plain grid by (2, 2): its 15 lines lie in 2..16 and
            // its 25 columns in 2..26. The ring directly outside is left unchecked.
            if (i >= 2 && i < 17 && j >= 2 && j < 27) {
                EXPECT_EQ(zm[i * 29 + j], z[(i - 2) * 25 + j - 2]) << i << " " << j;
            }
            if (i == 0 || i == 18 || j == 0 || j == 28) {
                EXPECT_EQ(zm[i * 29 + j], E) << i << " " << j;
            }
        }
    const auto info_m = run_tool({"gdalinfo", "-json", (framed / "valle_c4.raw").string()});
    // The origin moves out by two cells of 10: 500000 - 20 and 4000150 + 20.
    EXPECT_EQ(json_numbers(info_m.out, "geoTransform"), (std::vector<double>{499980, 10, 0, 4000170, 0, -10}));

    // The 200 line ends in the open, between the 100 and the 300 lines: the
    // areas on either side of it are one zone, bordered by all three levels.
    const auto run = e2e::run_program(root.path(), "demo valle 0 100 300 100 1");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(warnings_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(warnings_of(run.err)[0].rfind("talveron: warning: mixed zones cover ", 0), 0u) << run.err;
    const auto out_info = run_tool({"gdalinfo", "-json", (dir / "valle_m4.raw").string()});
    EXPECT_EQ(json_numbers(out_info.out, "geoTransform"), transform);
    EXPECT_EQ(read_file(dir / "valle_m4.prj"), read_file(dir / "valle_c4.prj"));

    // The same contours as a raster of burnt lines (float, nodata -9999)
    // come back identical through the raster path.
    const fs::path tif = root.path() / "burnt.tif";
    // Float32 holds the altitudes 100 to 300 exactly, so any difference after the round trip comes
    // from the import and not from the number format.
    ASSERT_EQ(run_tool({"gdalwarp", "-q", "-srcnodata", "10000000", "-dstnodata", "-9999", "-ot", "Float32",
                        (dir / "valle_c4.raw").string(), tif.string()})
                  .status,
              0);
    const fs::path dir2 = root.path() / "again";
    // No field and no cell size are given: a raster brings its own pixels and georeference. The
    // comparison of valle_c4.txt below includes the cell size of 10.
    const auto imp2 = run_tool({kHelper, "--talveron", TALVERON_BINARY, tif.string(), dir2.string(), "valle"});
    ASSERT_EQ(imp2.status, 0) << imp2.err;
    EXPECT_EQ(raw_int32(dir2 / "valle_c4.raw"), z);
    EXPECT_EQ(read_file(dir2 / "valle_c4.txt"), read_file(dir / "valle_c4.txt"));
}

// Lines closer than a pixel: 110 runs through the pixels of the slanted
// 100 over part of its length and is burnt after it; a short 105 lies
// between both, under the 110; 120.2 and 120.4 round to one whole number.
const char* kCloseContours = R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},
"features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[500000,4000042],[500300,4000062]]}},
{"type":"Feature","properties":{"alt":105},"geometry":{"type":"LineString","coordinates":[[500120,4000055],[500180,4000055]]}},
{"type":"Feature","properties":{"alt":110},"geometry":{"type":"LineString","coordinates":[[500000,4000100],[500100,4000055],[500200,4000055],[500300,4000100]]}},
{"type":"Feature","properties":{"alt":120.2},"geometry":{"type":"LineString","coordinates":[[500000,4000140],[500300,4000140]]}},
{"type":"Feature","properties":{"alt":120.4},"geometry":{"type":"LineString","coordinates":[[500000,4000170],[500300,4000170]]}}
]})";

TEST(ImportHelper, ReportsLevelsThatLostPixelsToOtherLevels) {
    if (!have_helper_tools()) GTEST_SKIP() << "python3 or GDAL's tools not on PATH";
    e2e::ScratchDir root;
    const std::string src = (root.path() / "contours.geojson").string();
    write_file(src, kCloseContours);
    const fs::path dir = root.path() / "demo";
    const auto imp = run_tool({kHelper, "--talveron", TALVERON_BINARY, "-a", "alt", "-s", "10", src, dir.string(), "valle"});
    ASSERT_EQ(imp.status, 0) << imp.err;
    const auto z = raw_int32(dir / "valle_c4.raw");

    // Each level burnt alone on the same grid: the pixels its lines would
    // hold without the others.
    const auto info = run_tool({"gdalinfo", "-json", (dir / "valle_c4.raw").string()});
    // Grid and size are taken from the helper's own raster, so the reference rasters line up with
    // it pixel by pixel, whatever extent the helper chose.
    const auto t = json_numbers(info.out, "geoTransform");
    const auto size = json_numbers(info.out, "size");
    ASSERT_EQ(t.size(), 6u);
    ASSERT_EQ(size.size(), 2u);
    const int col = static_cast<int>(size[0]), lig = static_cast<int>(size[1]);
    // Burns a single level onto the helper's grid. -te wants the left, bottom, right and top
    // edges; t[5] is negative, so t[3] + t[5] * lig is the bottom. -init fills the rest with E, so
    // pixels without a line compare as empty.
    auto alone = [&](int level) {
        const fs::path out = root.path() / ("alone" + std::to_string(level) + ".tif");
        const auto r = run_tool({"gdal_rasterize", "-q", "-where", "alt = " + std::to_string(level), "-a", "alt",
                                 "-init", std::to_string(E), "-ot", "Int32", "-te", std::to_string(t[0]),
                                 std::to_string(t[3] + t[5] * lig), std::to_string(t[0] + t[1] * col),
                                 std::to_string(t[3]), "-ts", std::to_string(col), std::to_string(lig), src,
                                 out.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::int32_t> v;
        for (double d : values_through_gdal(out)) v.push_back(static_cast<std::int32_t>(d));
        return v;
    };
    const auto a100 = alone(100), a105 = alone(105);
    // The loop below indexes both rasters with the same k, so their sizes must agree first.
    ASSERT_EQ(a100.size(), z.size());
    int own = 0, lost = 0, taken_by_110 = 0, own105 = 0;
    for (std::size_t k = 0; k < z.size(); ++k) {
        // The comparisons add 0 or 1. `own` counts what level 100 would hold alone, `lost` the
        // part of it that has another value in the helper's raster.
        own += a100[k] == 100;
        lost += a100[k] == 100 && z[k] != 100;
        taken_by_110 += a100[k] == 100 && z[k] == 110;
        own105 += a105[k] == 105;
    }
    // These checks are about the sample data: the messages expected below make sense only if 100
    // does lose pixels, loses them to 110 alone, and is broken into more pieces by it.
    ASSERT_GT(lost, 0);
    ASSERT_EQ(taken_by_110, lost);
    ASSERT_GT(own105, 0);
    const int before = pieces_of(a100, lig, col, 100), after = pieces_of(z, lig, col, 100);
    ASSERT_GT(after, before);
    // With own105 above 0, level 105 does have pixels on this grid when burnt alone, so its
    // absence here comes from other lines covering it.
    for (std::int32_t v : z) EXPECT_NE(v, 105);

    // The complete error output is compared, so the number and order of the warnings count too.
    // The figures for level 100 come from the counts made above, independently of the helper.
    EXPECT_EQ(lines_of(imp.err),
              (std::vector<std::string>{
                  "contours_to_talveron: warning: the levels 120.2 and 120.4 are both burnt as 120, one level for "
                  "the run (the altitudes times the scale 1 are stored as whole numbers: choose a larger --scale)",
                  "contours_to_talveron: warning: level 100 lost " + std::to_string(lost) + " of its " +
                      std::to_string(own) + " pixels to level 110, its line now in " + std::to_string(after) +
                      " pieces instead of " + std::to_string(before),
                  "contours_to_talveron: warning: level 105 holds no pixel of the burnt raster: its lines lie under "
                  "those of other levels, or outside the grid",
                  "contours_to_talveron: warning: where contours run closer than a pixel, the line burnt last takes "
                  "the pixels and the band between them is lost to the run; a smaller --pixel-size keeps them "
                  "apart"}));
    // The answers are still printed, and the raster is the one burnt.
    EXPECT_EQ(value_after(imp.out, "lowest contour altitude:"), "100");
    // 120.2 and 120.4 are stored as whole numbers, so the highest level the run will meet is 120.
    EXPECT_EQ(value_after(imp.out, "highest contour altitude:"), "120");
}

TEST(ImportHelper, RefusesWithOneLineAndWritesNothing) {
    if (!have_helper_tools()) GTEST_SKIP() << "python3 or GDAL's tools not on PATH";
    e2e::ScratchDir root;
    const std::string src = (root.path() / "contours.geojson").string();
    // The contours are the valid ones of the first import test, so only the arguments can be the
    // reason for a refusal.
    write_file(src, kContours);
    const fs::path dir = root.path() / "demo";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-a", "altitude", "-s", "10", src, dir.string(), "valle"}, "no field 'altitude' (its fields: alt)"},
        {{"-a", "alt", "-s", "10", src, dir.string(), "two words"}, "the name 'two words' is refused"},
        {{"-a", "alt", src, dir.string(), "valle"}, "the cell size with --pixel-size SIZE"},
        {{src, dir.string(), "valle"}, "give the altitude field with --attribute FIELD"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kHelper, "--talveron", TALVERON_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(argv);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "valle_c4.raw"));
        // The helper may have created the target directory before refusing, but it must then be
        // empty.
        if (fs::exists(dir)) {
            EXPECT_EQ(e2e::listing(dir), std::vector<std::string>{});
        }
    }
}

}  // namespace
