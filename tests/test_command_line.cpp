// The command line: `talveron [options] INPUT OUTPUT`.  Its DEM must equal
// the dialogue's NAME_m4.raw for the same answers, whatever form the input
// takes; its refusals are one line with the usage status or 1, and create
// nothing.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/synth_terrain.h"
#include "e2e_util.h"
#include "gdal_module.h"
#include "messages.h"

namespace {

using e2e::on_path;
using e2e::lines_of;

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::write_file;

// The empty marker of the rasters: a pixel with this value has no contour in an input and no
// altitude in a result. The DEM tests also expect it as the nodata value of the GeoTIFF, so
// changing it here would break both sides of the comparisons.
constexpr std::int32_t E = 10000000;

using e2e::talveron;

// Reads a headerless raster as int32 values in the machine's byte order. The count comes from the
// file's size, so an empty file gives an empty vector and one to three trailing bytes would be
// dropped; callers compare whole vectors, which also catches a wrong size.
std::vector<std::int32_t> raw_int32(const fs::path& p) {
    const std::string b = read_file(p);
    std::vector<std::int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// ---------------------------------------------------------------------------
// Rasters through GDAL's library

struct GdalInit {
    // GDAL finds no driver before registration, and write_geotiff and read_geotiff use the library
    // inside the test process. The program under test runs as a separate process and gains nothing
    // from this call.
    GdalInit() { GDALAllRegister(); }
};
// A namespace-scope object, so the drivers are registered during static initialisation, before the
// first test starts.
const GdalInit gdal_init;

// How write_geotiff stores a contour raster. The defaults give an Int32 band whose empty pixels
// hold the declared nodata value; a test changes just the fields that its form of input is about.
// nodata is what the file declares and empty is what is really written, and the two are separate
// so that a file can have a background value without declaring it.
struct TiffLayout {
    GDALDataType type = GDT_Int32;
    bool has_nodata = true;
    double nodata = E;
    // Value written for an empty pixel, and the factor applied to altitudes.
    double empty = E;
    double factor = 1;
    // GDAL's order: x of the upper-left corner, cell width, 0, y of the upper-left corner, 0, cell
    // height, negative because lines run southwards. With 70 lines the lower edge is at 4001800 -
    // 70 x 20 = 4000400.
    double transform[6] = {500000, 20, 0, 4001800, 0, -20};
    const char* epsg = "EPSG:32631";
};

// Writes the grid z as a one-band GeoTIFF. The values are prepared as doubles and GDAL converts
// them to the band's type while writing, so one path serves Int32, Int16 and Float32. A failed
// ASSERT leaves this helper but not the test that called it.
void write_geotiff(const fs::path& p, const std::vector<std::int32_t>& z, int lines, int cols, const TiffLayout& s) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, lines, 1, s.type, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALSetGeoTransform(ds, const_cast<double*>(s.transform));
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRSetFromUserInput(srs, s.epsg);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    // The text was allocated by GDAL, so it goes back through GDAL's own free function, and not
    // before GDALSetProjection has used it.
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    // Left out for the inputs that must be run with --background or be refused for want of a
    // nodata value.
    if (s.has_nodata) GDALSetRasterNoDataValue(band, s.nodata);
    std::vector<double> v(z.size());
    // The marker is tested before the factor is applied; otherwise an empty pixel would be scaled
    // like an altitude. With factor 0.1, 1234 is written as 123.4 while E becomes s.empty.
    for (std::size_t k = 0; k < z.size(); ++k) v[k] = z[k] == E ? s.empty : z[k] * s.factor;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, lines, v.data(), cols, lines, GDT_Float64, 0, 0), CE_None);
    // Closing flushes the dataset to disk. The program opens the file from another process, so it
    // must be closed before that run starts.
    GDALClose(ds);
}

// What a test wants to know of a raster file, copied out so that nothing refers to the closed
// dataset. The defaults are what a file that cannot be opened gives: no lines, no transform and no
// values.
struct ReadBack {
    int lines = 0, cols = 0;
    GDALDataType type = GDT_Unknown;
    bool has_nodata = false;
    double nodata = 0;
    std::vector<double> transform;
    std::string wkt, compression;
    int block_x = 0, block_y = 0;
    std::string minimum, maximum;  // the statistics stored in the file
    std::vector<double> values;
};

// Opens the raster with whatever driver GDAL picks, so it also serves for the _c4.raw files that
// have a .hdr beside them. It makes no assertion itself: a failure shows as empty fields, which
// the callers' comparisons then reject. Int32 and Float32 values both fit a double exactly, so the
// tests can compare them with equality.
ReadBack read_geotiff(const fs::path& p) {
    ReadBack r;
    GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
    if (ds == nullptr) return r;
    r.lines = GDALGetRasterYSize(ds);
    r.cols = GDALGetRasterXSize(ds);
    double gt[6];
    // Without a geotransform the vector stays empty, so it cannot be mistaken for a default
    // placement when compared with six expected numbers.
    if (GDALGetGeoTransform(ds, gt) == CE_None) r.transform.assign(gt, gt + 6);
    r.wkt = GDALGetProjectionRef(ds);
    const char* c = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    r.compression = c != nullptr ? c : "";
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    r.type = GDALGetRasterDataType(band);
    int has = 0;
    // The returned number means nothing by itself; the flag says whether the band really declares
    // a nodata value.
    r.nodata = GDALGetRasterNoDataValue(band, &has);
    r.has_nodata = has != 0;
    GDALGetBlockSize(band, &r.block_x, &r.block_y);
    // Asking for the metadata items reads what is stored and computes nothing, so an empty string
    // means that the program wrote no statistics.
    const char* lo = GDALGetMetadataItem(band, "STATISTICS_MINIMUM", nullptr);
    const char* hi = GDALGetMetadataItem(band, "STATISTICS_MAXIMUM", nullptr);
    r.minimum = lo != nullptr ? lo : "";
    r.maximum = hi != nullptr ? hi : "";
    r.values.resize(static_cast<std::size_t>(r.lines) * r.cols);
    if (GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.lines, r.values.data(), r.cols, r.lines, GDT_Float64, 0, 0) !=
        CE_None) {
        // The vector was already sized and filled with zeros. Clearing it makes a failed read
        // differ from a raster of zeros, and the size checks of the callers fail.
        r.values.clear();
    }
    GDALClose(ds);
    return r;
}

// Widens int32 results so that they can be compared with ReadBack::values. The marker is kept as
// it is, whatever the divisor: with divisor 10, 1005 becomes 100.5 and E stays E.
std::vector<double> as_doubles(const std::vector<std::int32_t>& v, double divisor = 1) {
    std::vector<double> d(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) d[k] = v[k] == E ? E : v[k] / divisor;
    return d;
}

// ---------------------------------------------------------------------------
// A contour raster in the dialogue's own form, and the dialogue's result

struct Scene {
    // Handed to the dialogue as its images folder; the "demo" below it is the folder name given as
    // the first answer. Outputs of the command line also go under this root, next to "demo", so
    // that they do not mix with the dialogue's files.
    e2e::ScratchDir root;
    synth::Contours c;
    fs::path dir() const { return root.path() / "demo"; }
    fs::path c4() const { return dir() / "valle_c4.raw"; }
};

void make_scene(Scene& s, int lines, int cols, std::uint64_t seed, int bands) {
    synth::Params p;
    p.lines = lines;
    p.cols = cols;
    p.seed = seed;
    p.bands = bands;
    s.c = synth::make_contours(p);
    write_file(s.c4(), e2e::raster_bytes(s.c.raster));
    write_file(s.dir() / "valle_c4.txt", std::to_string(lines) + "\n" + std::to_string(cols) + "\n4\n0\n0\n20\n");
}

// The dialogue's NAME_m4.raw for these answers, written as "dlg".
std::vector<std::int32_t> dialogue_m4(const Scene& s, int lowest, int highest, int interval, int smoothing) {
    // The answers in the order in which they are read: folder, raster name, 1 and a new name for
    // the results, then the levels and the smoothing size. With 0 in place of 1 no new name
    // follows and the results carry the input's name, as in the run on "burnt" further down.
    const std::string answers = "demo valle 1 dlg " + std::to_string(lowest) + " " + std::to_string(highest) + " " +
                                std::to_string(interval) + " " + std::to_string(smoothing) + "\n";
    const auto r = e2e::run_program(s.root.path(), answers);
    // EXPECT and not ASSERT, because the function returns a value and a fatal assertion needs a
    // void one. After a failure the caller goes on with whatever the file gives.
    EXPECT_EQ(r.status, 0) << r.err;
    return raw_int32(s.dir() / "dlg_m4.raw");
}

// ---------------------------------------------------------------------------
// The DEM equals the dialogue's, for every form of input

enum class InputForm { raw_c4, raw_c4_hdr_only, tiff_int32_nodata, tiff_float32_nodata, tiff_int16_background, tiff_decimals_scaled };

// One way of giving the same scene to the command line. The form decides which file is written and
// the smoothing size goes to both the dialogue and the command line, so the expected DEM differs
// between the cases by smoothing and, for the scaled form, by the division alone.
struct SameCase {
    const char* name;
    InputForm form;
    int smoothing;
    // When true, --lowest, --highest and --interval are left out, the program has to find them in
    // the raster, and the line announcing them is checked.
    bool derive_levels;
    std::vector<std::string> extra;  // further options
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

// The thread counts 1 and 3 are held to the same reference as the other cases, so splitting the
// work may not change a single value. The scaled case gives no -ot and still expects Float32,
// since its results have a decimal.
const SameCase same_cases[] = {
    {"raw_c4_levels_given_no_smoothing", InputForm::raw_c4, 1, false, {}},
    {"raw_c4_levels_derived_smoothing_3", InputForm::raw_c4, 3, true, {}},
    {"raw_c4_with_an_esri_header_only", InputForm::raw_c4_hdr_only, 3, true, {}},
    {"tiff_int32_nodata_smoothing_3", InputForm::tiff_int32_nodata, 3, true, {}},
    {"tiff_float32_nodata_minus9999_smoothing_5", InputForm::tiff_float32_nodata, 5, true, {}},
    {"tiff_int16_background_0", InputForm::tiff_int16_background, 3, false, {"--background", "0"}},
    {"one_thread", InputForm::tiff_int32_nodata, 3, true, {"--threads", "1"}},
    {"three_threads_lzw", InputForm::tiff_int32_nodata, 3, true, {"--threads", "3", "-co", "COMPRESS=LZW"}},
    {"float32_output", InputForm::tiff_int32_nodata, 3, true, {"-ot", "Float32"}},
    {"decimals_with_scale_10_float32", InputForm::tiff_decimals_scaled, 3, true, {"--scale", "10"}},
};

class SameAsDialogue : public ::testing::TestWithParam<SameCase> {};

// The dialogue runs first and its raster is the reference. The same contours are then written in
// the form of the case, run through the command line, and the GeoTIFF is read back and checked for
// values, nodata, statistics, storage and placement.
TEST_P(SameAsDialogue, GeoTiffValuesEqualTheDialoguesM4) {
    const SameCase& c = GetParam();
    Scene s;
    make_scene(s, 70, 90, 5, 9);
    const auto m4 = dialogue_m4(s, s.c.lowest, s.c.highest, s.c.interval, c.smoothing);

    fs::path input = s.c4();
    TiffLayout layout;
    switch (c.form) {
        case InputForm::raw_c4:
            break;
        case InputForm::raw_c4_hdr_only:
            // No descriptor: GDAL reads it by its header, which has no NODATA
            // line; the empty marker is the background.
            input = s.root.path() / "hdr_only" / "valle_c4.raw";
            // A folder of its own, because make_scene has put the descriptor valle_c4.txt beside
            // the first copy and that file would lead to the other way of reading.
            write_file(input, read_file(s.c4()));
            // ULXMAP and ULYMAP give the centre of the upper-left pixel, half a cell inside the
            // corner: 500000 + 20 / 2 = 500010 and 4001800 - 20 / 2 = 4001790. The run must turn
            // them back into the corner, which is why this case can share layout.transform below.
            write_file(s.root.path() / "hdr_only" / "valle_c4.hdr",
                       "BYTEORDER I\nLAYOUT BIL\nNROWS 70\nNCOLS 90\nNBANDS 1\nNBITS 32\nPIXELTYPE SIGNEDINT\n"
                       "ULXMAP 500010\nULYMAP 4001790\nXDIM 20\nYDIM 20\n");
            break;
        case InputForm::tiff_int32_nodata:
            break;
        case InputForm::tiff_float32_nodata:
            layout.type = GDT_Float32;
            // Set together so that the declared nodata value is the one really written into the
            // empty pixels.
            layout.nodata = layout.empty = -9999;
            break;
        case InputForm::tiff_int16_background:
            layout.type = GDT_Int16;
            layout.has_nodata = false;
            // Int16 ends at 32767 and cannot hold the marker 10000000, so empty pixels are 0 here
            // and the case passes --background 0 in place of a nodata value.
            layout.empty = 0;
            break;
        case InputForm::tiff_decimals_scaled:
            // Float32 has no exact 12.3, so an altitude such as 123 comes back from the file times
            // 10 as slightly more than 123. The run must still take it for the whole number.
            layout.type = GDT_Float32;
            layout.nodata = layout.empty = -9999;
            layout.factor = 0.1;  // decimetres as metres with one decimal
            break;
    }
    if (c.form != InputForm::raw_c4 && c.form != InputForm::raw_c4_hdr_only) {
        input = s.root.path() / "contours.tif";
        write_geotiff(input, s.c.raster, s.c.lines, s.c.cols, layout);
    }

    const fs::path out = s.root.path() / "out" / "dem.tif";
    // The program does not create missing folders, as the refusal cases show. A folder of its own
    // for the output also lets the listing below reveal a leftover file.
    fs::create_directories(out.parent_path());
    std::vector<std::string> args{"--smoothing", std::to_string(c.smoothing)};
    if (!c.derive_levels) {
        args.insert(args.end(), {"--lowest", std::to_string(s.c.lowest), "--highest", std::to_string(s.c.highest),
                                 "--interval", std::to_string(s.c.interval)});
    }
    // Options of the case come before the two positional arguments, which close the list in the
    // order INPUT, OUTPUT.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {input.string(), out.string()});
    const auto r = talveron(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::listing(out.parent_path()), std::vector<std::string>{"dem.tif"});  // no temporary left

    const ReadBack dem = read_geotiff(out);
    ASSERT_EQ(dem.lines, s.c.lines);
    ASSERT_EQ(dem.cols, s.c.cols);
    const bool scaled = c.form == InputForm::tiff_decimals_scaled;
    // Float32 is expected either because the case asks for it or because scaled altitudes are
    // divided back; the other cases keep whole numbers in Int32.
    const bool float_out = scaled || std::find(c.extra.begin(), c.extra.end(), "Float32") != c.extra.end();
    EXPECT_EQ(dem.type, float_out ? GDT_Float32 : GDT_Int32);
    if (scaled) {
        std::vector<double> expected(m4.size());
        // The expected value goes through float because the file stores floats: 123 / 10.0 as a
        // double is not equal to the float nearest 12.3 widened to double, and the comparison is
        // exact.
        for (std::size_t k = 0; k < m4.size(); ++k) expected[k] = static_cast<float>(m4[k] / 10.0);
        EXPECT_EQ(dem.values, expected);
    } else {
        EXPECT_EQ(dem.values, as_doubles(m4));
    }
    EXPECT_TRUE(dem.has_nodata);
    EXPECT_EQ(dem.nodata, E);
    // The statistics are compared as text, so they must be stored as plain integers, "100" and not
    // "100.000". Scaled results have decimals and are left out.
    if (!scaled) {
        std::vector<std::int32_t> filled;
        for (std::int32_t v : m4) {
            // The marker is far above the altitudes; if it were counted, it would be the maximum.
            if (v != E) filled.push_back(v);
        }
        ASSERT_FALSE(filled.empty());
        EXPECT_EQ(dem.minimum, std::to_string(*std::min_element(filled.begin(), filled.end())));
        EXPECT_EQ(dem.maximum, std::to_string(*std::max_element(filled.begin(), filled.end())));
    }
    EXPECT_EQ(dem.block_x, 256);  // tiled
    const bool lzw = std::find(c.extra.begin(), c.extra.end(), "COMPRESS=LZW") != c.extra.end();
    // Without a -co option the file is expected to be compressed with DEFLATE, and COMPRESS=LZW
    // from the case has to replace that default.
    EXPECT_EQ(dem.compression, lzw ? "LZW" : "DEFLATE");
    if (c.form == InputForm::raw_c4) {
        // No .hdr beside the input: lower-left corner at (0, 0), pixel size 20.
        EXPECT_EQ(dem.transform, (std::vector<double>{0, 20, 0, 70 * 20.0, 0, -20}));
    } else {
        EXPECT_EQ(dem.transform, (std::vector<double>(layout.transform, layout.transform + 6)));
        // The ESRI header carries numbers but no coordinate system, so the EPSG code can be looked
        // for just in the results of the GeoTIFF inputs.
        if (c.form != InputForm::raw_c4_hdr_only) {
            EXPECT_NE(dem.wkt.find("32631"), std::string::npos) << dem.wkt;
        }
    }
    if (c.derive_levels) {
        // In the user's units: with --scale 10, the run's decimetres as metres.
        auto user = [scaled](int v) {
            char t[32];
            // Both branches of the conditional become double, which %g requires. It drops a
            // needless decimal part: with the scale, 1250 prints as 125 and 1235 as 123.5.
            std::snprintf(t, sizeof t, "%g", scaled ? v / 10.0 : v);
            return std::string(t);
        };
        const std::string line = "talveron: levels derived from the " + std::to_string(s.c.bands + 1) +
                                 " contour values present: --lowest " + user(s.c.lowest) + " --highest " +
                                 user(s.c.highest) + " --interval " + user(s.c.interval);
        // The bands lie between the levels, so 9 bands mean 10 contour values. at(0) throws on an
        // empty stderr, which fails the test instead of reading outside the vector.
        EXPECT_EQ(lines_of(r.err).at(0), line);
    }
}

// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, SameAsDialogue, ::testing::ValuesIn(same_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, RawFormatWritesTheDialoguesSixFilesByteForByte) {
    Scene s;
    make_scene(s, 40, 55, 2, 6);
    dialogue_m4(s, s.c.lowest, s.c.highest, s.c.interval, 3);
    const fs::path out = s.root.path() / "out";
    fs::create_directories(out);
    // With -of raw, OUTPUT is a path prefix and not a file: "valle" gives valle_m1.raw and its
    // companions. The levels are not passed, so equal files also show that the derived levels
    // match those the dialogue was given.
    const auto r = talveron({"-q", "--smoothing", "3", "-of", "raw", s.c4().string(), (out / "valle").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The compared files are the rasters, their text descriptors and the header of the m4 raster.
    // Their contents may not depend on the base name, since one side is called "dlg" and the other
    // "valle".
    for (const char* suffix : {"_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt", "_m4.hdr"}) {
        EXPECT_EQ(read_file(out / (std::string("valle") + suffix)), read_file(s.dir() / (std::string("dlg") + suffix)))
            << suffix;
    }
}

TEST(CommandLine, SourceMapAndReliefEqualTheDialogues) {
    Scene s;
    make_scene(s, 50, 64, 8, 7);
    // Smoothing 1 is answered here while the command line below gets no --smoothing, so the
    // comparison also ties the command line's default to this answer.
    dialogue_m4(s, s.c.lowest, s.c.highest, s.c.interval, 1);
    const fs::path src = s.root.path() / "src.tif", relief = s.root.path() / "relief.png";
    const auto r = talveron({"-q", "--source-map", src.string(), "--relief", relief.string(), s.c4().string(),
                             (s.root.path() / "dem.tif").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack map = read_geotiff(src);
    EXPECT_EQ(map.type, GDT_Byte);
    const std::string codes = read_file(s.dir() / "dlg_source.raw");
    // Fatal, because the loop below indexes both containers by the same k.
    ASSERT_EQ(map.values.size(), codes.size());
    for (std::size_t k = 0; k < codes.size(); ++k) {
        // The codes are single bytes and char may be signed; the cast keeps a code above 127 from
        // turning negative before it meets the Byte band's value.
        ASSERT_EQ(map.values[k], static_cast<unsigned char>(codes[k])) << "pixel " << k;
    }
    // The PNG is compared by its bytes, so both ways of running must encode the picture
    // identically, not just show the same one.
    EXPECT_EQ(read_file(relief), read_file(s.dir() / "dlg_relief.png"));
}

// ---------------------------------------------------------------------------
// What the user sees: stdout stays empty, progress and -q

TEST(CommandLine, ProgressIsGdalsLineOnStderrAndQuietLeavesStderrEmpty) {
    // 30 lines by 40 columns give the 1200 pixels named in the table and the "40 x 30 cells" of
    // the summary, where the columns come first. Changing the scene means changing these texts.
    Scene s;
    make_scene(s, 30, 40, 1, 5);
    const fs::path out = s.root.path() / "dem.tif";
    const auto loud = talveron({"--progress", s.c4().string(), out.string()});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(loud.out, "");
    const auto l = lines_of(loud.err);
    ASSERT_GE(l.size(), 3u);
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with". The order is checked too: levels, then progress, then the summary.
    EXPECT_EQ(l[0].rfind("talveron: levels derived from the ", 0), 0u) << l[0];
    EXPECT_EQ(l[1], "0...10...20...30...40...50...60...70...80...90...100 - done.");
    // The summary in one line, as GDAL's tools say little; the table with -v.
    ASSERT_EQ(l.size(), 3u) << loud.err;
    EXPECT_EQ(l[2].rfind("talveron: 40 x 30 cells: ", 0), 0u) << l[2];
    EXPECT_NE(l[2].find("% contours, "), std::string::npos) << l[2];
    EXPECT_EQ(loud.err.find("where the 1200 pixels"), std::string::npos);
    const auto verbose = talveron({"-v", s.c4().string(), out.string()});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("talveron: where the 1200 pixels of the surface come from:"), std::string::npos);

    // Both options together: -q wins over --progress and also silences the line about the derived
    // levels and the summary.
    const auto quiet = talveron({"-q", "--progress", s.c4().string(), out.string()});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithStatus0) {
    const auto help = talveron({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: talveron [OPTIONS] INPUT OUTPUT"), std::string::npos) << help.out;
    // The help lists the long names with two dashes, although the tests pass -tr, -te and -co with
    // one, GDAL's way. Both spellings have to be kept in step.
    for (const char* option : {"-a FIELD", "--tr SIZE", "--te XMIN YMIN XMAX YMAX", "--lowest", "--smoothing",
                               "--source-map", "--relief", "--burn-only", "--progress", "--threads", "--scale", "--co",
                               "--refined", "--smooth-contours"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    // The GeoTIFF defaults as they are written: PREDICTOR=3 for floating types.
    EXPECT_NE(help.out.find("PREDICTOR=2 (3 for Float32 and Float64)"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    const auto version = talveron({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("talveron ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("GDAL"), std::string::npos) << version.out;
}

// ---------------------------------------------------------------------------
// GDAL's libraries are loaded by the runs that need a GDAL format, only

// Whether the dynamic loader's trace of a run shows GDAL's library loaded.
bool loads_gdal(const e2e::Result& r) { return r.err.find("file=libgdal.so") != std::string::npos; }

// Three runs on one scene: the dialogue, raw input to raw output, and raw input to GeoTIFF. Just
// the last needs a GDAL format. The results are compared in a chain, raw with the dialogue's and
// GeoTIFF with raw, so the way of loading cannot change the DEM.
TEST(GdalModule, LoadedOnlyByRunsThatNeedAGdalFormat) {
    Scene s;
    make_scene(s, 30, 40, 3, 5);
    // Makes glibc's dynamic loader write the files it opens to stderr, which is where loads_gdal
    // looks. For that reason stderr is not expected to be empty here, even with -q.
    const std::string trace = "LD_DEBUG=files";
    const fs::path out = s.root.path() / "out";
    fs::create_directories(out);

    // Started through run_command so that the trace variable can be set next to TALVERON_IMAGES,
    // which names the folder holding "demo".
    const auto dialogue = e2e::run_command({TALVERON_BINARY}, "demo valle 1 dlg " + std::to_string(s.c.lowest) + " " +
                                                                  std::to_string(s.c.highest) + " " +
                                                                  std::to_string(s.c.interval) + " 1\n",
                                           {"TALVERON_IMAGES=" + s.root.path().string(), trace});
    ASSERT_EQ(dialogue.status, 0) << dialogue.err;
    EXPECT_FALSE(loads_gdal(dialogue));

    const auto raw = talveron({"-q", "-of", "raw", s.c4().string(), (out / "raw").string()}, {trace});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_FALSE(loads_gdal(raw));
    EXPECT_EQ(read_file(out / "raw_m4.raw"), read_file(s.dir() / "dlg_m4.raw"));

    const auto tiff = talveron({"-q", s.c4().string(), (out / "dem.tif").string()}, {trace});
    ASSERT_EQ(tiff.status, 0) << tiff.err;
    EXPECT_TRUE(loads_gdal(tiff));
    // The raw file written by the previous run is the reference, so this step has to come after
    // it.
    EXPECT_EQ(read_geotiff(out / "dem.tif").values, as_doubles(raw_int32(out / "raw_m4.raw")));
}

// The candidates are tried in this order, so a module beside the program comes before an installed
// one, and the build tree is last. The ".." is kept in the path as it is, not resolved.
TEST(GdalModule, FoundBesideTheProgramThenInstalledThenInTheBuildTree) {
    EXPECT_EQ(gdal_module_candidates("/opt/t/bin/talveron", "/src/build"),
              (std::vector<std::string>{"/opt/t/bin/talveron_gdal.so", "/opt/t/bin/../lib/talveron/talveron_gdal.so",
                                        "/src/build/talveron_gdal.so"}));
    // Without the program's own path the two places relative to it drop out and the build folder
    // alone is left.
    EXPECT_EQ(gdal_module_candidates("", "/src/build"), std::vector<std::string>{"/src/build/talveron_gdal.so"});
}

// Two failures are told apart: no candidate exists, or one exists and cannot be loaded. In the
// second case the missing path comes first in the list, so the search has to pass over it and name
// the foreign file in its message.
TEST(GdalModule, AMissingOrForeignModuleIsRefusedOnOneLine) {
    e2e::ScratchDir d;
    const std::string missing = (d.path() / "talveron_gdal.so").string();
    const std::string foreign = (d.path() / "foreign" / "talveron_gdal.so").string();
    write_file(foreign, "not a shared object\n");
    struct Case {
        std::vector<std::string> candidates;
        std::string starts;
    } cases[] = {
        {{missing}, "cannot find talveron_gdal.so, the part of talveron that reads and writes GDAL's formats"},
        {{missing, foreign}, "cannot load " + foreign + ", the part of talveron"},
    };
    for (const Case& c : cases) {
        try {
            load_gdal_module(c.candidates);
            // Reached just when loading succeeds, which neither list of candidates may allow;
            // without this line such a success would pass unnoticed.
            ADD_FAILURE() << "loaded " << c.candidates.back();
        } catch (const Refusal& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind(c.starts, 0), 0u) << m;
            // The loader's own explanation may be part of the message, so the promise of a single
            // line is checked separately from its beginning.
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        }
    }
}

TEST(GdalModule, TheBuildsModuleGivesGdalsVersion) {
    // GDALVersionInfo's text lasts until its next call, which the module makes.
    const std::string expected = GDALVersionInfo("RELEASE_NAME");
    EXPECT_EQ(gdal_version_text(), expected);
}

// ---------------------------------------------------------------------------
// Refusals: one line, the status, nothing created

const char* kContours = R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},
"features":[
{"type":"Feature","properties":{"alt":100,"name":"low"},"geometry":{"type":"LineString","coordinates":[[500000,4000000],[500200,4000070]]}},
{"type":"Feature","properties":{"alt":200.0,"name":"mid"},"geometry":{"type":"LineString","coordinates":[[500000,4000100],[500090,4000150],[500200,4000110]]}},
{"type":"Feature","properties":{"alt":300,"name":"high"},"geometry":{"type":"LineString","coordinates":[[500230,4000000],[500250,4000150]]}}
]})";

// The level 100.5 makes this file a refusal without --scale and a valid input with --scale 10,
// where the levels become 1000 and 1005. The last test of the file uses it in the second way.
const char* kDecimalContours = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[0,0],[50,20]]}},
{"type":"Feature","properties":{"alt":100.5},"geometry":{"type":"LineString","coordinates":[[0,30],[50,40]]}}
]})";

// Features are counted from 0 in the messages, so the null altitude of the second feature is
// reported as feature 1.
const char* kNullContours = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[0,0],[50,20]]}},
{"type":"Feature","properties":{"alt":null},"geometry":{"type":"LineString","coordinates":[[0,30],[50,40]]}}
]})";

// Ends the messages of status 2, which are about how the program was called. Refusals with status
// 1, about files, their contents or an interval of 0, come without it.
const char* kUsage = "; usage: talveron [options] INPUT OUTPUT (talveron --help lists the options)";

// A command that must fail. The message is compared as a whole line, so a change of wording in the
// program has to be made here as well.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // DIR stands for the scratch folder
    int status;
    std::string message;  // the whole stderr line, DIR as above
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The paths refer to the small files that the test below writes into its scratch folder. A new
// case can use those names; a file that is added must be written before the listing is taken.
const RefusalCase refusal_cases[] = {
    {"unknown_option", {"--frobnicate", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: The following argument was not expected: --frobnicate") + kUsage},
    {"missing_value", {"DIR/c.tif", "DIR/dem.tif", "--lowest"}, 2,
     std::string("talveron: --lowest: 1 required ALTITUDE missing") + kUsage},
    {"not_a_number", {"--smoothing", "3x", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: Could not convert: --smoothing = 3x") + kUsage},
    {"missing_output", {"DIR/c.tif"}, 2, std::string("talveron: OUTPUT is required") + kUsage},
    {"unreadable_input", {"DIR/missing.tif", "DIR/dem.tif"}, 1,
     "talveron: cannot open the input DIR/missing.tif: No such file or directory"},
    {"input_not_a_raster_or_vector", {"DIR/notes.txt", "DIR/dem.tif"}, 1,
     "talveron: cannot open the input DIR/notes.txt: `DIR/notes.txt' not recognized as a supported file format."},
    {"vector_without_a", {"-tr", "10", "DIR/c.geojson", "DIR/dem.tif"}, 2,
     std::string("talveron: DIR/c.geojson holds vector contours: give the altitude field with -a FIELD and the cell "
                 "size with -tr SIZE") +
         kUsage},
    {"vector_without_tr", {"-a", "alt", "DIR/c.geojson", "DIR/dem.tif"}, 2,
     std::string("talveron: DIR/c.geojson holds vector contours: give the altitude field with -a FIELD and the cell "
                 "size with -tr SIZE") +
         kUsage},
    {"vector_field_missing", {"-a", "elev", "-tr", "10", "DIR/c.geojson", "DIR/dem.tif"}, 1,
     "talveron: layer 'c' of DIR/c.geojson has no field 'elev' (its fields: alt, name)"},
    {"non_numeric_attribute", {"-a", "name", "-tr", "10", "DIR/c.geojson", "DIR/dem.tif"}, 1,
     "talveron: the field 'name' of layer 'c' in DIR/c.geojson holds String values, not numbers: -a needs the "
     "numeric altitude field"},
    {"non_whole_vector_altitudes", {"-a", "alt", "-tr", "10", "DIR/decimals.geojson", "DIR/dem.tif"}, 1,
     "talveron: DIR/decimals.geojson: the altitude 100.5 at feature 1 (field 'alt') is not a whole number; give "
     "--scale 10 to keep the decimals (the altitudes are multiplied by it before rounding and the result is "
     "divided back), or store whole altitudes"},
    {"non_whole_raster_altitudes", {"DIR/decimals.tif", "DIR/dem.tif"}, 1,
     "talveron: DIR/decimals.tif: the altitude 100.25 at line 0, column 1 is not a whole number; give --scale 100 "
     "to keep the decimals (the altitudes are multiplied by it before rounding and the result is divided back), "
     "or store whole altitudes"},
    {"contour_without_altitude", {"-a", "alt", "-tr", "10", "DIR/nulls.geojson", "DIR/dem.tif"}, 1,
     "talveron: DIR/nulls.geojson: feature 1 (field 'alt') has no altitude: every contour line needs one"},
    {"scale_on_the_dialogues_raw_input", {"--scale", "10", "DIR/v_c4.raw", "DIR/dem.tif"}, 2,
     std::string("talveron: DIR/v_c4.raw is read with its descriptor, as the dialogue reads it: -b, --background "
                 "and --scale are for rasters that GDAL reads") +
         kUsage},
    {"burn_only_on_the_dialogues_raw_input", {"--burn-only", "DIR/v_c4.raw", "DIR/again"}, 2,
     std::string("talveron: DIR/v_c4.raw is already the dialogue's input: --burn-only is for rasters GDAL reads "
                 "and vector contours") +
         kUsage},
    {"raster_without_nodata", {"DIR/no_nodata.tif", "DIR/dem.tif"}, 1,
     "talveron: DIR/no_nodata.tif band 1 has no nodata value: give the value of the pixels without contour with "
     "--background V"},
    {"vector_options_on_a_raster", {"-a", "alt", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: DIR/c.tif is a raster: -a, -3d, -tr, -ts, -te, -tap, -l, -where and -sql are for "
                 "vector contours") +
         kUsage},
    {"output_cannot_be_written", {"DIR/c.tif", "DIR/nowhere/dem.tif"}, 1,
     "talveron: cannot create the output DIR/nowhere/dem.tif: No such file or directory"},
    // The DEM's temporary file exists by then, and goes.
    {"source_map_cannot_be_written", {"--source-map", "DIR/nowhere/src.tif", "DIR/c.tif", "DIR/dem.tif"}, 1,
     "talveron: cannot create the output DIR/nowhere/src.tif: No such file or directory"},
    {"output_is_a_folder", {"DIR/c.tif", "DIR"}, 1, "talveron: cannot create the output DIR: Is a directory"},
    {"interval_0", {"--interval", "0", "DIR/c.tif", "DIR/dem.tif"}, 1,
     "talveron: --interval 0 is refused: the contour interval must not be 0"},
    {"smoothing_too_large", {"--smoothing", "40", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: --smoothing 40 is refused: sizes above 33 are not supported (their binomial "
                 "coefficients overflow)") +
         kUsage},
    {"creation_option_without_value", {"-co", "COMPRESS", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: --co: a creation option is KEY=VALUE") + kUsage},
    {"extent_reversed", {"-a", "alt", "-tr", "10", "-te", "10", "0", "5", "5", "DIR/c.geojson", "DIR/dem.tif"}, 2,
     std::string("talveron: -te XMIN YMIN XMAX YMAX needs XMIN < XMAX and YMIN < YMAX") + kUsage},
    {"unknown_format", {"-of", "Frobnicate", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: -of Frobnicate: GDAL has no driver of that name (gdalinfo --formats lists them)") +
         kUsage},
    {"format_that_cannot_hold_the_type", {"-of", "PNG", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: -of PNG: the PNG driver cannot write Int32 rasters; give -ot UInt16") + kUsage},
    {"smooth_contours_without_refined", {"--smoothing", "3", "--smooth-contours", "DIR/c.tif", "DIR/dem.tif"}, 2,
     std::string("talveron: --smooth-contours requires --refined") + kUsage},
};

// Puts the scratch folder in place of each DIR, in arguments and expected messages alike. The
// search starts again from the beginning after a replacement, so the folder's own path must not
// contain DIR, or the loop would not end.
std::string with_dir(std::string s, const std::string& dir) {
    for (std::size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, dir);
    return s;
}

class CommandLineRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The input files are written first, then the folder is listed, then the program runs. The second
// listing must equal the first, which covers the output and temporary files that a run may have
// begun before it was refused.
TEST_P(CommandLineRefusal, OneLineTheStatusAndNothingCreated) {
    const RefusalCase& c = GetParam();
    e2e::ScratchDir root;
    const std::string dir = root.path().string();
    write_file(root.path() / "c.geojson", kContours);
    write_file(root.path() / "decimals.geojson", kDecimalContours);
    write_file(root.path() / "notes.txt", "not a raster\n");
    write_file(root.path() / "nulls.geojson", kNullContours);
    write_file(root.path() / "v_c4.raw", e2e::raster_bytes({E, 100, E, 200}));
    // The descriptor is on one line here and spread over several in make_scene; the numbers are
    // separated by white space in both.
    write_file(root.path() / "v_c4.txt", "2 2 4 0 0 10\n");
    // A 3 x 3 grid with the levels 100, 200 and 300, enough for the runs that get past reading and
    // are refused later, for their output for example.
    const std::vector<std::int32_t> z = {E, 100, E, 200, E, E, 300, E, E};
    write_geotiff(root.path() / "c.tif", z, 3, 3, TiffLayout{});
    TiffLayout no_nodata;
    no_nodata.has_nodata = false;
    write_geotiff(root.path() / "no_nodata.tif", z, 3, 3, no_nodata);
    TiffLayout decimals;
    decimals.type = GDT_Float32;
    decimals.factor = 1.0025;  // 100 -> 100.25
    write_geotiff(root.path() / "decimals.tif", z, 3, 3, decimals);
    const auto before = e2e::listing(root.path());

    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_dir(a, dir));
    const auto r = talveron(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Comparing the vector of lines and not a substring also refuses a warning or a second line
    // printed beside the message.
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{with_dir(c.message, dir)});
    EXPECT_EQ(e2e::listing(root.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// --refined, -ot Float32 and --smooth-contours on a plane whose refined
// surface is known: z = 10 x column on 12 x 40 pixels, contours 100, 200
// and 300 on columns 10, 20 and 30.  The bands are the plane; beyond 100 and
// 300 the areas reach the map's edge and, shaped, start with the plane's
// slope and level off at the edge (10 columns from 100, 9 from 300).  The
// standard surface is flat there, at 100 and 300.

double plane(int j) {
    // With d = 10 - j the drop below 100 is 10 x (d - d x d / 20). The slope starts at 10 per
    // column and reaches 0 at d = 10. Column 5 gives 100 - 10 x (5 - 1.25) = 62.5, and column 0
    // gives 50, where the plane itself would be at 0.
    if (j < 10) return 100 - 100 * ((10.0 - j) - (10.0 - j) * (10.0 - j) / 20) / 10;
    // The same shape with 9 columns up to the edge, hence 18 = 2 x 9. The last column, 39, gives
    // 300 + 10 x (9 - 4.5) = 345.
    if (j > 30) return 300 + 100 * ((j - 30.0) - (j - 30.0) * (j - 30.0) / 18) / 10;
    return 10.0 * j;
}

enum class PlaneExpect {
    standard,          // every value the dialogue's standard NAME_m4.raw
    refined_rounded,   // the plane's refined surface, to the nearest unit
    refined_fractions, // the same with its fractions, non-integers among them
    contours_kept,     // smoothed: the contour columns exactly 100, 200, 300
    contours_moved,    // smoothed with the contours: column 10 off 100
};

// args are the switches put between -q and the input, and env is added to the program's
// environment. expect selects the check for each pixel and the one made after the loop.
struct PlaneCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    PlaneExpect expect;
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

// TALVERON_REFINED=1 has to leave the command line alone: that case expects the standard surface.
// The variable belongs to the dialogue, and the command line has --refined instead.
const PlaneCase plane_cases[] = {
    {"no_switch", {}, {}, PlaneExpect::standard},
    {"no_switch_float32", {"-ot", "Float32"}, {}, PlaneExpect::standard},
    {"no_switch_the_variable_is_the_dialogues", {"-ot", "Float32"}, {"TALVERON_REFINED=1"}, PlaneExpect::standard},
    {"no_switch_smoothing_3", {"--smoothing", "3"}, {}, PlaneExpect::standard},
    {"refined", {"--refined"}, {}, PlaneExpect::refined_rounded},
    {"refined_float32", {"--refined", "-ot", "Float32"}, {}, PlaneExpect::refined_fractions},
    {"refined_float32_in_lower_case", {"--refined", "-ot", "float32"}, {}, PlaneExpect::refined_fractions},
    {"refined_smoothing_3", {"--refined", "--smoothing", "3", "-ot", "Float32"}, {}, PlaneExpect::contours_kept},
    {"refined_smooth_contours", {"--refined", "--smoothing", "3", "--smooth-contours", "-ot", "Float32"}, {},
     PlaneExpect::contours_moved},
};

class RefinedCommandLine : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(RefinedCommandLine, PlaneAsExpected) {
    const PlaneCase& c = GetParam();
    constexpr int lines = 12, cols = 40;
    Scene s;
    std::vector<std::int32_t> raster(static_cast<std::size_t>(lines) * cols, E);
    for (int i = 0; i < lines; ++i)
        for (int j : {10, 20, 30}) raster[static_cast<std::size_t>(i) * cols + j] = 10 * j;
    write_file(s.c4(), e2e::raster_bytes(raster));
    write_file(s.dir() / "valle_c4.txt", "12\n40\n4\n100\n300\n20\n");
    // The smoothing size is recognised by the argument "3" itself, so a new case that uses "3" for
    // something else, or another smoothing size, needs a change here to keep the dialogue's
    // answers in step.
    const int smoothing = std::find(c.args.begin(), c.args.end(), "3") != c.args.end() ? 3 : 1;
    // Run for all the cases, but its values are compared in the standard ones alone, as the
    // dialogue is run here without its refined mode.
    const auto m4 = dialogue_m4(s, 100, 300, 100, smoothing);

    const fs::path out = s.root.path() / "dem.tif";
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {s.c4().string(), out.string()});
    const auto r = talveron(args, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const ReadBack dem = read_geotiff(out);
    ASSERT_EQ(dem.values.size(), raster.size());
    // The type name is accepted in both spellings, and the file must be Float32 for either; the
    // remaining cases expect Int32, with or without --refined.
    const bool float32 = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) {
                             return a == "Float32" || a == "float32";
                         }) != c.args.end();
    EXPECT_EQ(dem.type, float32 ? GDT_Float32 : GDT_Int32);
    const auto at = [&](int i, int j) { return dem.values[static_cast<std::size_t>(i) * cols + j]; };

    int fractional = 0;
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double v = at(i, j);
            // Adds 1 for a value with a fraction. The total is judged after the loop, where it
            // shows whether the fractions were really kept or the whole surface was rounded before
            // it was stored as Float32.
            fractional += v != std::round(v);
            switch (c.expect) {
                case PlaneExpect::standard:
                    ASSERT_EQ(v, m4[static_cast<std::size_t>(i) * cols + j]) << i << ", " << j;
                    break;
                case PlaneExpect::refined_rounded:
                    // lround sends halves away from zero, and the program must agree: the 62.5 of
                    // column 5 is expected as 63.
                    ASSERT_EQ(v, std::lround(plane(j))) << i << ", " << j;
                    break;
                case PlaneExpect::refined_fractions:
                    ASSERT_NEAR(v, plane(j), 1e-3) << i << ", " << j;
                    break;
                case PlaneExpect::contours_kept:
                case PlaneExpect::contours_moved:
                    // Both smoothed cases share the checks on the plane; the contour columns 10,
                    // 20 and 30 must be exact just when the contours are kept. Column 0 is a
                    // multiple of 10 without being a contour.
                    if (j % 10 == 0 && j > 0 && c.expect == PlaneExpect::contours_kept) {
                        ASSERT_EQ(v, 10.0 * j) << i << ", " << j;
                    }
                    // Away from the end contours a smoothing with symmetric weights gives a linear
                    // surface back unchanged. Near columns 10 and 30 it also takes in the curved
                    // areas, so the columns next to them are left out.
                    if (j > 12 && j < 28) {  // a plane stays the plane
                        ASSERT_NEAR(v, 10.0 * j, 1e-3) << i << ", " << j;
                    }
                    break;
            }
        }
    }
    switch (c.expect) {
        case PlaneExpect::standard:
            // Float32 output without --refined changes the type of the numbers, not the numbers:
            // they stay whole.
            EXPECT_EQ(fractional, 0);
            EXPECT_EQ(at(5, 3), 100);  // flat beyond the last contour
            break;
        case PlaneExpect::refined_rounded:
            EXPECT_EQ(at(5, 35), 336);  // 336.11, where the standard surface stays at 300
            break;
        case PlaneExpect::refined_fractions: {
            // More than five pixels with a fraction per line on average, so that the comparison
            // with the rounded DEM below has something to round.
            EXPECT_GT(fractional, 5 * lines);
            // Rounded, the fractions give the Int32 DEM of --refined.
            const fs::path ints = s.root.path() / "ints.tif";
            ASSERT_EQ(talveron({"-q", "--refined", s.c4().string(), ints.string()}).status, 0);
            const ReadBack i32 = read_geotiff(ints);
            ASSERT_EQ(i32.values.size(), dem.values.size());
            for (std::size_t k = 0; k < dem.values.size(); ++k) {
                // Adding 0.5 to the magnitude, cutting it down and restoring the sign rounds
                // halves away from zero: 62.5 gives 63 and -62.5 would give -63.
                ASSERT_EQ(i32.values[k], std::copysign(std::floor(std::fabs(dem.values[k]) + 0.5), dem.values[k]))
                    << k;
            }
            break;
        }
        case PlaneExpect::contours_kept:
            break;
        case PlaneExpect::contours_moved: {
            // The shaped area left of 100 bends away from the plane, so the
            // smoothing lifts the contour there: 5409 / 54 = 100.17.
            for (int i = 2; i < lines - 2; ++i) EXPECT_NEAR(at(i, 10), 5409.0 / 54, 1e-3) << i;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefinedCommandLine, ::testing::ValuesIn(plane_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// On a terrain that varies along both axes, the Float32 DEM of --refined
// rounds (halves away from zero) to its Int32 DEM, pixel for pixel, and the
// Int32 DEM is the dialogue's NAME_m4.raw under TALVERON_REFINED=1.
TEST(CommandLine, RefinedFloat32RoundsToTheRefinedInt32) {
    Scene s;
    make_scene(s, 70, 90, 5, 9);
    const fs::path f = s.root.path() / "f.tif", i = s.root.path() / "i.tif";
    // Given explicitly, so that both runs and the dialogue's answers further down use the same
    // levels.
    const std::vector<std::string> levels{"--lowest", std::to_string(s.c.lowest), "--highest",
                                          std::to_string(s.c.highest), "--interval", std::to_string(s.c.interval)};
    std::vector<std::string> args{"-q", "--refined", "--smoothing", "3"};
    args.insert(args.end(), levels.begin(), levels.end());
    // Copied before the input and output paths are added to args; after that the Float32 run would
    // carry the other run's paths too.
    std::vector<std::string> as_float = args;
    as_float.insert(as_float.end(), {"-ot", "Float32", s.c4().string(), f.string()});
    args.insert(args.end(), {s.c4().string(), i.string()});
    ASSERT_EQ(talveron(as_float).status, 0);
    ASSERT_EQ(talveron(args).status, 0);
    const ReadBack fl = read_geotiff(f), in = read_geotiff(i);
    ASSERT_EQ(fl.values.size(), static_cast<std::size_t>(70 * 90));
    ASSERT_EQ(in.values.size(), fl.values.size());
    int fractional = 0;
    for (std::size_t k = 0; k < fl.values.size(); ++k) {
        fractional += fl.values[k] != std::round(fl.values[k]);
        ASSERT_EQ(in.values[k], std::copysign(std::floor(std::fabs(fl.values[k]) + 0.5), fl.values[k])) << k;
    }
    // More than half of the 6300 pixels must have a fraction; on a Float32 file that had been
    // rounded already, the comparison above would prove nothing.
    EXPECT_GT(fractional, 70 * 90 / 2);

    const std::string answers = "demo valle 1 ref " + std::to_string(s.c.lowest) + " " + std::to_string(s.c.highest) +
                                " " + std::to_string(s.c.interval) + " 3\n";
    // The dialogue has no switch for the refined mode and takes it from the environment. Its
    // results get the name "ref", apart from the "dlg" of dialogue_m4.
    const auto d = e2e::run_command({TALVERON_BINARY}, answers,
                                    {"TALVERON_IMAGES=" + s.root.path().string(), "TALVERON_REFINED=1"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(in.values, as_doubles(raw_int32(s.dir() / "ref_m4.raw")));
}

// A raster without any contour under TALVERON_REFINED=1 and smoothing 3:
// the centred smoothing is skipped, so the copy of the empty grid must be
// made; every cell of NAME_m4.raw stays empty, as in the standard mode.
TEST(CommandLine, RefinedSmoothingOfAnEmptyGridLeavesItEmpty) {
    constexpr int lines = 12, cols = 40;
    Scene s;
    // All the pixels are the marker. The levels cannot come from such a raster; the dialogue is
    // simply told 100, 300 and 100.
    write_file(s.c4(), e2e::raster_bytes(std::vector<std::int32_t>(static_cast<std::size_t>(lines) * cols, E)));
    write_file(s.dir() / "valle_c4.txt", "12\n40\n4\n100\n300\n20\n");
    const std::string answers = "demo valle 1 ref 100 300 100 3\n";
    const auto d = e2e::run_command({TALVERON_BINARY}, answers,
                                    {"TALVERON_IMAGES=" + s.root.path().string(), "TALVERON_REFINED=1"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(raw_int32(s.dir() / "ref_m4.raw"), std::vector<std::int32_t>(static_cast<std::size_t>(lines) * cols, E));
    // A second run, without the variable. It writes under "dlg", so the refined result is still
    // there to be compared.
    EXPECT_EQ(dialogue_m4(s, 100, 300, 100, 3), raw_int32(s.dir() / "ref_m4.raw"));
}

TEST(CommandLine, ARefusedRunLeavesAnEarlierOutputAsItWas) {
    e2e::ScratchDir root;
    const std::vector<std::int32_t> z = {E, 100, E, 200, E, E, 300, E, E};
    write_geotiff(root.path() / "c.tif", z, 3, 3, TiffLayout{});
    // Not a raster at all, so its text shows clearly whether the file was touched. The listing
    // afterwards also rules out a temporary file left beside it.
    write_file(root.path() / "dem.tif", "earlier result");
    const auto r = talveron({"--interval", "0", (root.path() / "c.tif").string(), (root.path() / "dem.tif").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(root.path() / "dem.tif"), "earlier result");
    EXPECT_EQ(e2e::listing(root.path()), (std::vector<std::string>{"c.tif", "dem.tif"}));
}

// ---------------------------------------------------------------------------
// Vector contours: the grid the import helper burns, one code path

bool have_helper_tools() {
    // The helper and the preparation of its input call these programs. Where one is missing, the
    // tests that need them are skipped, not failed.
    return on_path("python3") && on_path("ogrinfo") && on_path("gdal_rasterize") && on_path("gdal_translate") &&
           on_path("gdalinfo") && on_path("gdal_contour");
}

// Two lists of options that must describe the same grid, in the helper's words and in the command
// line's: -s is -tr, --extent is -te and --layer is -l. A change to one list needs its counterpart
// in the other.
struct BurnCase {
    const char* name;
    std::vector<std::string> helper;  // the import helper's options
    std::vector<std::string> ours;    // the command line's
};

void PrintTo(const BurnCase& c, std::ostream* os) { *os << c.name; }

// The extent 100 150 590 430 with cells of 10 covers 49 columns and 28 lines and lies inside the
// terrain, which spans 17 to 1417 and 10 to 1010, so the contours are cut at its border. The layer
// "contour" is the name that gdal_contour gives by default.
const BurnCase burn_cases[] = {
    {"cell_10", {"-a", "elev", "-s", "10", "--margin", "0"}, {"-a", "elev", "-tr", "10"}},
    {"cell_7_margin_2", {"-a", "elev", "-s", "7", "--margin", "2"}, {"-a", "elev", "-tr", "7", "--margin", "2"}},
    {"cell_12_5", {"-a", "elev", "-s", "12.5", "--margin", "0"}, {"-a", "elev", "-tr", "12.5"}},
    {"extent_and_layer",
     {"-a", "elev", "-s", "10", "--margin", "0", "--layer", "contour", "--extent", "100", "150", "590", "430"},
     {"-a", "elev", "-tr", "10", "-l", "contour", "-te", "100", "150", "590", "430"}},
};

class VectorBurn : public ::testing::TestWithParam<BurnCase> {};

// Contours that gdal_contour draws on a synthetic DEM, burnt by the helper
// then run through the dialogue, and given to the command line directly:
// the same DEM, the same source map, the same placement.
TEST_P(VectorBurn, SameResultAsTheImportHelperAndTheDialogue) {
    if (!have_helper_tools()) GTEST_SKIP() << "python3 or GDAL's command-line tools not on PATH";
    const BurnCase& c = GetParam();
    Scene s;
    make_scene(s, 50, 70, 4, 8);
    // A DEM of the scene, placed in metres, and its contours.
    dialogue_m4(s, s.c.lowest, s.c.highest, s.c.interval, 3);
    const fs::path dem = s.root.path() / "terrain.tif";
    // The dialogue's smoothed surface serves as the terrain to be contoured again; the lines of
    // the scene itself are not used beyond this point.
    const std::vector<std::int32_t> terrain = raw_int32(s.dir() / "dlg_m4.raw");
    TiffLayout layout;
    // A west edge of 17 is not a multiple of 10, 7 or 12.5, the cell sizes of the cases.
    layout.transform[0] = 17;
    layout.transform[3] = 1010;
    write_geotiff(dem, terrain, s.c.lines, s.c.cols, layout);
    const fs::path gpkg = s.root.path() / "contours.gpkg";
    ASSERT_EQ(e2e::run_command({"gdal_contour", "-q", "-a", "elev", "-i", std::to_string(s.c.interval),
                                dem.string(), gpkg.string()},
                               "")
                  .status,
              0);

    std::vector<std::string> helper{std::string(TALVERON_SOURCE_DIR) + "/tools/contours_to_talveron", "--talveron",
                                    TALVERON_BINARY};
    helper.insert(helper.end(), c.helper.begin(), c.helper.end());
    // The positional arguments of the helper: the contours, the folder to write and the base name.
    // The burnt raster is then burnt/valle_c4.raw, which the dialogue finds because "burnt" lies
    // under the same root.
    helper.insert(helper.end(), {gpkg.string(), (s.root.path() / "burnt").string(), "valle"});
    const auto imp = e2e::run_command(helper, "");
    ASSERT_EQ(imp.status, 0) << imp.err;
    // The dialogue's answers from the burnt raster itself: its lowest and
    // highest value and the greatest common divisor of the differences.
    std::vector<std::int32_t> values;
    for (std::int32_t v : raw_int32(s.root.path() / "burnt" / "valle_c4.raw")) {
        if (v != E) values.push_back(v);
    }
    ASSERT_FALSE(values.empty());
    std::sort(values.begin(), values.end());
    // unique removes neighbours alone, so the values have to be sorted first; the order also makes
    // the differences below positive.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const int lowest = values.front(), highest = values.back();
    int interval = 0;
    // Starting from 0 works because gcd(0, d) is d. For the values 100, 120 and 160 it goes 20,
    // then gcd(20, 40) = 20. A raster with a single level would leave 0, which is no valid
    // interval.
    for (std::size_t k = 1; k < values.size(); ++k) interval = std::gcd(interval, values[k] - values[k - 1]);
    const auto dlg = e2e::run_program(s.root.path(), "burnt valle 0 " + std::to_string(lowest) + " " +
                                                         std::to_string(highest) + " " + std::to_string(interval) +
                                                         " 1\n");
    ASSERT_EQ(dlg.status, 0) << dlg.err;

    const fs::path out = s.root.path() / "vector_dem.tif", map = s.root.path() / "vector_source.tif";
    // No levels are passed, so the program must derive from its own burnt raster the same three
    // numbers that were worked out above for the dialogue.
    std::vector<std::string> args = c.ours;
    args.insert(args.end(), {"-q", "--source-map", map.string(), gpkg.string(), out.string()});
    const auto r = talveron(args);
    ASSERT_EQ(r.status, 0) << r.err;

    const ReadBack ours = read_geotiff(out);
    EXPECT_EQ(ours.values, as_doubles(raw_int32(s.root.path() / "burnt" / "valle_m4.raw")));
    const std::string codes = read_file(s.root.path() / "burnt" / "valle_source.raw");
    const ReadBack our_map = read_geotiff(map);
    ASSERT_EQ(our_map.values.size(), codes.size());
    for (std::size_t k = 0; k < codes.size(); ++k) {
        ASSERT_EQ(our_map.values[k], static_cast<unsigned char>(codes[k])) << "pixel " << k;
    }
    // GDAL reads the helper's raw raster through the header beside it, which gives its placement
    // in the same form as that of the GeoTIFF.
    const ReadBack theirs = read_geotiff(s.root.path() / "burnt" / "valle_c4.raw");
    EXPECT_EQ(ours.transform, theirs.transform);

    // --burn-only writes the helper's files: the same raster and descriptor
    // bytes, the same placement.
    std::vector<std::string> burn = c.ours;
    // With --burn-only the output is a prefix, as for -of raw, and the run stops short of the DEM:
    // the listing at the end allows the four _c4 files and nothing else.
    burn.insert(burn.end(), {"-q", "--burn-only", gpkg.string(), (s.root.path() / "ours" / "valle").string()});
    fs::create_directories(s.root.path() / "ours");
    const auto b = talveron(burn);
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char* suffix : {"_c4.raw", "_c4.txt"}) {
        EXPECT_EQ(read_file(s.root.path() / "ours" / (std::string("valle") + suffix)),
                  read_file(s.root.path() / "burnt" / (std::string("valle") + suffix)))
            << suffix;
    }
    EXPECT_EQ(read_geotiff(s.root.path() / "ours" / "valle_c4.raw").transform, theirs.transform);
    EXPECT_EQ(e2e::listing(s.root.path() / "ours"),
              (std::vector<std::string>{"valle_c4.hdr", "valle_c4.prj", "valle_c4.raw", "valle_c4.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, VectorBurn, ::testing::ValuesIn(burn_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The helper reads the layer's extent from ogrinfo's summary, printed to
// six decimals: a line that starts a hair short of a cell boundary gives
// the grid that rounding gives.
TEST(VectorBurn, ExtentRoundedAsTheHelperReadsIt) {
    if (!have_helper_tools()) GTEST_SKIP() << "python3 or GDAL's command-line tools not on PATH";
    e2e::ScratchDir root;
    const fs::path src = root.path() / "edge.geojson";
    // Six decimals turn 9.99999999 into 10.000000 and 69.99999999 into 70.000000. Without that
    // rounding the first line would start in the cell from 0 to 10 and the grid would gain a
    // column on the left.
    write_file(src, R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[9.99999999,0.5],[80,30]]}},
{"type":"Feature","properties":{"alt":200},"geometry":{"type":"LineString","coordinates":[[10,40],[80,69.99999999]]}}
]})");
    const auto imp = e2e::run_command({std::string(TALVERON_SOURCE_DIR) + "/tools/contours_to_talveron", "--talveron", TALVERON_BINARY, "-a", "alt",
                                       "-s", "10", "--margin", "0", src.string(), (root.path() / "burnt").string(),
                                       "edge"},
                                      "");
    ASSERT_EQ(imp.status, 0) << imp.err;
    const fs::path out = root.path() / "dem.tif";
    const auto r = talveron({"-q", "-a", "alt", "-tr", "10", src.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack theirs = read_geotiff(root.path() / "burnt" / "edge_c4.raw");
    const ReadBack ours = read_geotiff(out);
    EXPECT_EQ(ours.transform, theirs.transform);
    // Checked against the number itself as well, since two programs making the same mistake would
    // still agree with each other.
    EXPECT_EQ(ours.transform.at(0), 10);
    EXPECT_EQ(ours.cols, theirs.cols);
    EXPECT_EQ(ours.lines, theirs.lines);
}

// Lines closer than a pixel: 110 runs through the pixels of the slanted
// 100 over part of its length and is burnt after it; a short 105 lies
// between both, under the 110.
const char* kCloseContours = R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},
"features":[
{"type":"Feature","properties":{"alt":100},"geometry":{"type":"LineString","coordinates":[[500000,4000042],[500300,4000062]]}},
{"type":"Feature","properties":{"alt":105},"geometry":{"type":"LineString","coordinates":[[500120,4000055],[500180,4000055]]}},
{"type":"Feature","properties":{"alt":110},"geometry":{"type":"LineString","coordinates":[[500000,4000100],[500100,4000055],[500200,4000055],[500300,4000100]]}},
{"type":"Feature","properties":{"alt":130},"geometry":{"type":"LineString","coordinates":[[500000,4000140],[500300,4000140]]}}
]})";

// Replaces each occurrence and goes on after the inserted text, so a replacement that contains the
// searched text is not searched again. from must not be empty.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// The check of the burnt lines says what the import helper's says, in the
// command line's words, for a DEM as for --burn-only.
TEST(VectorBurn, LinesCloserThanAPixelReportedAsTheHelperReportsThem) {
    if (!have_helper_tools()) GTEST_SKIP() << "python3 or GDAL's command-line tools not on PATH";
    e2e::ScratchDir root;
    const fs::path src = root.path() / "close.geojson";
    write_file(src, kCloseContours);
    const auto imp = e2e::run_command({std::string(TALVERON_SOURCE_DIR) + "/tools/contours_to_talveron", "--talveron", TALVERON_BINARY, "-a", "alt",
                                       "-s", "10", src.string(), (root.path() / "burnt").string(), "valle"},
                                      "");
    ASSERT_EQ(imp.status, 0) << imp.err;
    std::vector<std::string> expected;
    for (const std::string& l : lines_of(imp.err)) {
        // The warnings should differ just in the program's name and in the option for the cell
        // size, so the helper's lines, translated this way, are the expected ones.
        std::string ours = replaced(l, "contours_to_talveron: ", "talveron: ");
        ours = replaced(ours, "a smaller --pixel-size", "a smaller -tr");
        expected.push_back(ours);
    }
    ASSERT_EQ(expected.size(), 3u) << imp.err;  // level 100 cut, level 105 gone, the cause

    const auto dem = talveron({"-a", "alt", "-tr", "10", src.string(), (root.path() / "dem.tif").string()});
    ASSERT_EQ(dem.status, 0) << dem.err;
    const auto l = lines_of(dem.err);
    ASSERT_GE(l.size(), expected.size());
    // Just the beginning of stderr is compared: a normal run goes on with its own lines, such as
    // the derived levels and the summary.
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + static_cast<long>(expected.size())), expected);

    const auto burnt = talveron({"--burn-only", "-a", "alt", "-tr", "10", src.string(), (root.path() / "ours").string()});
    ASSERT_EQ(burnt.status, 0) << burnt.err;
    const auto b = lines_of(burnt.err);
    ASSERT_GE(b.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(b.begin(), b.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(read_file(root.path() / "ours_c4.raw"), read_file(root.path() / "burnt" / "valle_c4.raw"));
}

TEST(VectorBurn, LevelsTheScaleMakesOneAreReported) {
    e2e::ScratchDir root;
    const fs::path src = root.path() / "near.geojson";
    write_file(src, R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},"features":[
{"type":"Feature","properties":{"alt":120.21},"geometry":{"type":"LineString","coordinates":[[0,0],[300,0]]}},
{"type":"Feature","properties":{"alt":120.24},"geometry":{"type":"LineString","coordinates":[[0,40],[300,40]]}},
{"type":"Feature","properties":{"alt":121},"geometry":{"type":"LineString","coordinates":[[0,80],[300,80]]}}
]})");
    // 120.21 x 10 = 1202.1 and 120.24 x 10 = 1202.4 both round to 1202, while 121 becomes 1210.
    // The two lines lie 40 apart with cells of 10, so they share no pixel and it is the scale
    // alone that merges them.
    const auto r = talveron({"-a", "alt", "-tr", "10", "--scale", "10", src.string(), (root.path() / "dem.tif").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.err).at(0),
              "talveron: warning: the levels 120.21 and 120.24 are both burnt as 1202, one level for the run (the "
              "altitudes times the scale 10 are stored as whole numbers: choose a larger --scale)");
}

// Altitudes that the scale puts half-way between two whole numbers are
// rounded away from zero (100.25 x 10 = 1002.5 gives 1003, not the even
// 1002; -100.25 gives -1003), as the burnt raster shows.
TEST(VectorBurn, ScaledHalvesAreRoundedAwayFromZero) {
    e2e::ScratchDir root;
    const fs::path src = root.path() / "halves.geojson";
    write_file(src, R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::32631"}},"features":[
{"type":"Feature","properties":{"alt":100.25},"geometry":{"type":"LineString","coordinates":[[0,15],[50,15]]}},
{"type":"Feature","properties":{"alt":-100.25},"geometry":{"type":"LineString","coordinates":[[0,35],[50,35]]}}
]})");
    const auto r = talveron({"-q", "-a", "alt", "-tr", "10", "-te", "0", "0", "50", "50", "--scale", "10",
                             "--burn-only", src.string(), (root.path() / "halves").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string raw = read_file(root.path() / "halves_c4.raw");
    ASSERT_EQ(raw.size(), 25u * 4);
    std::vector<std::int32_t> lines;  // the value of each line's first pixel
    for (int i = 0; i < 5; ++i) {
        std::int32_t v = 0;
        // Line i starts after i x 5 pixels of 4 bytes. Both contours run the whole width, so the
        // first pixel is enough to know the line.
        std::memcpy(&v, raw.data() + static_cast<std::size_t>(i) * 5 * 4, 4);
        lines.push_back(v);
    }
    EXPECT_EQ(lines, (std::vector<std::int32_t>{E, -1003, E, 1003, E}));
}

TEST(VectorBurn, ScaledDecimalAltitudesComeBackDividedInFloat32) {
    e2e::ScratchDir root;
    write_file(root.path() / "decimals.geojson", kDecimalContours);
    const fs::path out = root.path() / "dem.tif";
    // No -ot is given: the scale by itself must lead to Float32, because the results are divided
    // by 10 again.
    const auto r = talveron({"-q", "-a", "alt", "-tr", "10", "--scale", "10",
                             (root.path() / "decimals.geojson").string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack dem = read_geotiff(out);
    EXPECT_EQ(dem.type, GDT_Float32);
    // An unreadable file gives no values, and the loop below would then pass without checking
    // anything.
    ASSERT_FALSE(dem.values.empty());
    // Every altitude lies between the two contours, 100 and 100.5.
    for (double v : dem.values) {
        EXPECT_GE(v, 100);
        EXPECT_LE(v, 100.5);
    }
    // The upper contour comes back as 1005 / 10 = 100.5, which a float holds exactly, so equality
    // is justified here.
    EXPECT_EQ(*std::max_element(dem.values.begin(), dem.values.end()), 100.5);
}

}  // namespace
