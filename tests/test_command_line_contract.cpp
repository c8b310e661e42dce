// The command line's contract with GIS users: the grid options mean what
// they mean to gdal_rasterize, the DEM goes through any GDAL raster driver
// and type, every malformed value and every input that is not contours is
// refused on one line with nothing created and the input untouched.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::lines_of;
using e2e::read_file;
using e2e::write_file;

constexpr double E = 10000000;

struct GdalInit {
    GdalInit() { GDALAllRegister(); }
};
const GdalInit gdal_init;

using e2e::talveron;

bool have_gdal_tools() { return e2e::on_path("gdal_rasterize") && e2e::on_path("gdal_contour"); }

struct Raster {
    int lines = 0, cols = 0;
    std::string driver;
    GDALDataType type = GDT_Unknown;
    bool has_nodata = false;
    double nodata = 0;
    std::vector<double> transform;
    std::string wkt;
    std::string layout;  // IMAGE_STRUCTURE's LAYOUT: COG for a cloud optimized GeoTIFF
    std::vector<double> values;
};

Raster read_raster(const fs::path& p) {
    Raster r;
    GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
    if (ds == nullptr) return r;
    r.driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
    r.lines = GDALGetRasterYSize(ds);
    r.cols = GDALGetRasterXSize(ds);
    double gt[6];
    if (GDALGetGeoTransform(ds, gt) == CE_None) r.transform.assign(gt, gt + 6);
    r.wkt = GDALGetProjectionRef(ds);
    const char* layout = GDALGetMetadataItem(ds, "LAYOUT", "IMAGE_STRUCTURE");
    r.layout = layout != nullptr ? layout : "";
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    r.type = GDALGetRasterDataType(band);
    int has = 0;
    r.nodata = GDALGetRasterNoDataValue(band, &has);
    r.has_nodata = has != 0;
    r.values.resize(static_cast<std::size_t>(r.lines) * r.cols);
    if (GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.lines, r.values.data(), r.cols, r.lines, GDT_Float64, 0, 0) !=
        CE_None) {
        r.values.clear();
    }
    GDALClose(ds);
    return r;
}

// A smooth terrain on an awkward grid (origin -2.5 with 5 m cells, as a DEM
// whose cell centres are on multiples of the cell), placed in UTM, and its
// contours as gdal_contour draws them.
void write_terrain(const fs::path& p, int lines, int cols, const double gt[6], bool with_srs = true) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, lines, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALSetGeoTransform(ds, const_cast<double*>(gt));
    if (with_srs) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(srs, 32631);
        char* wkt = nullptr;
        OSRExportToWkt(srs, &wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
    }
    std::vector<float> z(static_cast<std::size_t>(lines) * cols);
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < cols; ++j) {
            z[static_cast<std::size_t>(i) * cols + j] =
                static_cast<float>(100 + 50 * std::sin(j / 15.0) + 40 * std::cos(i / 20.0) + 0.3 * j);
        }
    }
    ASSERT_EQ(
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, cols, lines, z.data(), cols, lines, GDT_Float32, 0, 0),
        CE_None);
    GDALClose(ds);
}

struct Terrain {
    e2e::ScratchDir root;
    fs::path dem() const { return root.path() / "terrain.tif"; }
    fs::path contours() const { return root.path() / "contours.gpkg"; }
};

void make_terrain(Terrain& t, const double gt[6], const std::vector<std::string>& contour_options = {}) {
    write_terrain(t.dem(), 101, 81, gt);
    std::vector<std::string> argv{"gdal_contour", "-q", "-a", "elev", "-i", "10"};
    argv.insert(argv.end(), contour_options.begin(), contour_options.end());
    argv.insert(argv.end(), {t.dem().string(), t.contours().string()});
    const auto r = e2e::run_command(argv, "");
    ASSERT_EQ(r.status, 0) << r.err;
}

const double bei_grid[6] = {-2.5, 5, 0, 502.5, 0, -5};

// ---------------------------------------------------------------------------
// The grid options against gdal_rasterize on the same options: the same
// size, the same geotransform (bit for bit), the same burnt cells.

struct GridCase {
    const char* name;
    std::vector<std::string> options;  // as both programs take them
    std::vector<std::string> ours;     // when ours differ: the forms gdal_rasterize does not take
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

const GridCase grid_cases[] = {
    {"te_as_given_on_a_half_cell_origin", {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5", "5"}, {}},
    {"te_inside_the_layer", {"-te", "33.3", "41.7", "311.1", "388.8", "-tr", "5", "5"}, {}},
    {"tr_one_value_is_square",
     {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5", "5"},
     {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5"}},
    {"tr_x_and_y_differ", {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "4", "6.5"}, {}},
    {"tr_an_odd_cell", {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "8.994067349451399", "8.994067349451399"}, {}},
    {"ts_width_height", {"-te", "-2.5", "-2.5", "402.5", "502.5", "-ts", "97", "113"}, {}},
    {"tap_with_te", {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "7", "7", "-tap"}, {}},
    {"tap_on_the_layers_extent", {"-tr", "7", "7", "-tap"}, {}},
    {"ts_on_the_layers_extent", {"-ts", "60", "70"}, {}},
    {"tr_xy_on_the_layers_extent", {"-tr", "5", "5"}, {}},
    // --margin: the extent widened by whole cells on every side.
    {"margin_2_around_te",
     {"-te", "-12.5", "-12.5", "412.5", "512.5", "-tr", "5", "5"},
     {"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5", "5", "--margin", "2"}},
};

class GridOptions : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridOptions, SameGridAndCellsAsGdalRasterize) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    const GridCase& c = GetParam();
    Terrain t;
    make_terrain(t, bei_grid);

    const fs::path theirs = t.root.path() / "theirs.tif";
    std::vector<std::string> rasterize{"gdal_rasterize", "-q",        "-a",       "elev",  "-ot",
                                       "Int32",          "-a_nodata", "10000000", "-init", "10000000"};
    rasterize.insert(rasterize.end(), c.options.begin(), c.options.end());
    rasterize.insert(rasterize.end(), {t.contours().string(), theirs.string()});
    const auto g = e2e::run_command(rasterize, "");
    ASSERT_EQ(g.status, 0) << g.err;
    const Raster expected = read_raster(theirs);
    ASSERT_GT(expected.lines, 0);

    // The DEM carries the grid; --burn-only the burnt cells.
    const fs::path dem = t.root.path() / "dem.tif";
    std::vector<std::string> args{"-q", "-a", "elev"};
    const auto& mine = c.ours.empty() ? c.options : c.ours;
    args.insert(args.end(), mine.begin(), mine.end());
    std::vector<std::string> burn = args;
    args.insert(args.end(), {t.contours().string(), dem.string()});
    const auto r = talveron(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Raster ours = read_raster(dem);
    EXPECT_EQ(ours.cols, expected.cols);
    EXPECT_EQ(ours.lines, expected.lines);
    EXPECT_EQ(ours.transform, expected.transform);

    burn.insert(burn.end(), {"--burn-only", t.contours().string(), (t.root.path() / "burnt" / "b").string()});
    const auto b = talveron(burn);
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string raw = read_file(t.root.path() / "burnt" / "b_c4.raw");
    ASSERT_EQ(raw.size(), expected.values.size() * 4);
    std::size_t differ = 0, contour_cells = 0;
    for (std::size_t k = 0; k < expected.values.size(); ++k) {
        std::int32_t v = 0;
        std::memcpy(&v, raw.data() + 4 * k, 4);
        differ += v != expected.values[k];
        contour_cells += v != E;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(contour_cells, 100u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GridOptions, ::testing::ValuesIn(grid_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The DEM through other drivers and types, opened back with GDAL: the same
// altitudes as the default GeoTIFF's, in the type asked, with the nodata
// value asked, and no temporary left beside it.

struct FormatCase {
    const char* name;
    std::vector<std::string> options;
    const char* output;  // file name
    const char* driver;  // as GDAL opens it back
    GDALDataType type;
    double nodata;
    std::vector<std::string> files;  // what the folder holds besides the input
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase format_cases[] = {
    {"cog_by_name", {"-of", "COG"}, "dem.tif", "GTiff", GDT_Int32, E, {"dem.tif"}},
    {"aaigrid_by_extension", {}, "dem.asc", "AAIGrid", GDT_Int32, E, {"dem.asc", "dem.asc.aux.xml", "dem.prj"}},
    // --config reaches GDAL: without its side files (PAM), no .aux.xml.
    {"aaigrid_config_without_side_files",
     {"--config", "GDAL_PAM_ENABLED", "NO"},
     "dem.asc",
     "AAIGrid",
     GDT_Int32,
     E,
     {"dem.asc", "dem.prj"}},
    {"hfa_by_extension", {}, "dem.img", "HFA", GDT_Int32, E, {"dem.img", "dem.img.aux.xml"}},
    {"int16", {"-ot", "Int16"}, "dem.tif", "GTiff", GDT_Int16, -32768, {"dem.tif"}},
    {"uint16_nodata_0", {"-ot", "UInt16", "-a_nodata", "0"}, "dem.tif", "GTiff", GDT_UInt16, 0, {"dem.tif"}},
    {"float64", {"-ot", "Float64"}, "dem.tif", "GTiff", GDT_Float64, E, {"dem.tif"}},
    {"int32_nodata_minus_9999", {"-a_nodata", "-9999"}, "dem.tif", "GTiff", GDT_Int32, -9999, {"dem.tif"}},
    {"netcdf_by_extension", {}, "dem.nc", "netCDF", GDT_Int32, E, {"dem.nc", "dem.nc.aux.xml"}},
    // Its header names the raster: as given, not in the folder it was written in.
    {"envi_by_name", {"-of", "ENVI"}, "dem.bin", "ENVI", GDT_Int32, E, {"dem.bin", "dem.bin.aux.xml", "dem.hdr"}},
};

class OutputFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(OutputFormats, OpenedBackWithTheDefaultDemsAltitudes) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    const FormatCase& c = GetParam();
    const std::string wanted =
        c.driver == std::string("GTiff") && c.options.size() > 1 && c.options[1] == "COG" ? "COG" : c.driver;
    if (GDALGetDriverByName(wanted.c_str()) == nullptr) GTEST_SKIP() << "GDAL without its " << wanted << " driver";
    Terrain t;
    make_terrain(t, bei_grid);
    const fs::path reference = t.root.path() / "reference" / "dem.tif";
    fs::create_directories(reference.parent_path());
    const auto d =
        talveron({"-q", "-a", "elev", "-tr", "5", "--smoothing", "3", t.contours().string(), reference.string()});
    ASSERT_EQ(d.status, 0) << d.err;
    const Raster expected = read_raster(reference);

    const fs::path out = t.root.path() / "out" / c.output;
    fs::create_directories(out.parent_path());
    std::vector<std::string> args{"-q", "-a", "elev", "-tr", "5", "--smoothing", "3"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {t.contours().string(), out.string()});
    const auto r = talveron(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::listing(out.parent_path()), c.files);
    for (const std::string& name : c.files) {
        if (name == c.output) continue;
        EXPECT_EQ(read_file(out.parent_path() / name).find(".gdal-"), std::string::npos)
            << name << " names the folder the DEM was written in";
    }
    const Raster ours = read_raster(out);
    EXPECT_EQ(ours.driver, c.driver);
    EXPECT_EQ(ours.layout, wanted == "COG" ? "COG" : "");
    EXPECT_EQ(ours.type, c.type);
    EXPECT_TRUE(ours.has_nodata);
    EXPECT_EQ(ours.nodata, c.nodata);
    ASSERT_EQ(ours.values.size(), expected.values.size());
    std::size_t differ = 0;
    for (std::size_t k = 0; k < ours.values.size(); ++k) {
        const double want = expected.values[k] == E ? c.nodata : expected.values[k];
        differ += ours.values[k] != want;
    }
    EXPECT_EQ(differ, 0u);
    if (c.driver != std::string("AAIGrid")) {
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(ours.transform.at(k), expected.transform.at(k), 1e-9) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFormats, ::testing::ValuesIn(format_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A scaled surface in an integer type: the Float32 DEM's tenths rounded half
// away from zero, as the default Int32 DEM rounds them.
TEST(OutputFormats, IntegerTypesRoundTheScaledSurface) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    const std::vector<std::string> run{"-q", "-a", "elev", "-tr", "5", "--smoothing", "5", "--scale", "10"};
    auto dem = [&](const std::vector<std::string>& type, const char* name) {
        std::vector<std::string> a = run;
        a.insert(a.end(), type.begin(), type.end());
        const fs::path out = t.root.path() / name;
        a.insert(a.end(), {t.contours().string(), out.string()});
        const auto r = talveron(a);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_raster(out);
    };
    const Raster tenths = dem({}, "tenths.tif");
    const Raster whole = dem({"-ot", "Int16"}, "whole.tif");
    ASSERT_EQ(tenths.type, GDT_Float32);
    ASSERT_EQ(whole.values.size(), tenths.values.size());
    std::size_t fractions = 0, differ = 0;
    for (std::size_t k = 0; k < whole.values.size(); ++k) {
        if (tenths.values[k] == E) {
            differ += whole.values[k] != -32768;
            continue;
        }
        fractions += std::trunc(tenths.values[k]) != tenths.values[k];
        differ += whole.values[k] != std::round(tenths.values[k]);
    }
    EXPECT_GT(fractions, 100u);
    EXPECT_EQ(differ, 0u);
}

// ---------------------------------------------------------------------------
// Malformed values and inputs that are not contours: one line, the status,
// nothing created, the inputs untouched.

const char* kUsage = "; usage: talveron [options] INPUT OUTPUT (talveron --help lists the options)";

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // DIR stands for the scratch folder
    int status;
    std::string message;  // the whole stderr line
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::string usage(const std::string& reason) { return "talveron: " + reason + kUsage; }

const RefusalCase contract_refusals[] = {
    {"interval_not_whole",
     {"--interval", "2.5", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--interval 2.5 is not a whole number: give --scale 10 (or 100 ...) to keep the decimals of the levels "
           "and altitudes")},
    {"lowest_not_a_number",
     {"--lowest", "abc", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--lowest: abc is not a number")},
    {"highest_not_a_number",
     {"--highest", "1e3x", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--highest: 1e3x is not a number")},
    {"background_not_a_number",
     {"--background", "abc", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--background: abc is not a number")},
    {"scaled_level_not_whole",
     {"--scale", "10", "--lowest", "95.25", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--lowest 95.25 times the scale 10 is not a whole number: give a larger --scale")},
    {"smoothing_0",
     {"--smoothing", "0", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--smoothing 0 is refused: give 1 for no smoothing, or a size from 2 to 33")},
    {"smoothing_34",
     {"--smoothing", "34", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--smoothing 34 is refused: sizes above 33 are not supported (their binomial coefficients overflow)")},
    {"scale_nan",
     {"--scale", "nan", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--scale: Value nan is not a positive finite number")},
    {"tr_inf",
     {"-a", "elev", "-tr", "inf", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--tr: Value inf is not a positive finite number")},
    {"tr_0_no_dbl_max",
     {"-a", "elev", "-tr", "0", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--tr: Value 0 is not a positive finite number")},
    {"te_nan",
     {"-a", "elev", "-tr", "5", "-te", "0", "0", "nan", "1", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("-te: nan is not a finite number")},
    {"margin_negative",
     {"--margin", "-1", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--margin: -1 is refused: give 0 or more")},
    {"ts_0",
     {"-a", "elev", "-ts", "0", "10", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("--ts: 0 is refused: give 1 or more")},
    {"tr_and_ts",
     {"-a", "elev", "-tr", "5", "-ts", "10", "10", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("-tr and -ts are exclusive: give the cell size or the grid size")},
    {"a_srs_unknown", {"-a", "elev", "-tr", "5", "-a_srs", "NOT:A:CRS", "DIR/contours.gpkg", "DIR/dem.tif"}, 2, ""},
    {"of_unknown",
     {"-a", "elev", "-tr", "5", "-of", "Frobnicate", "DIR/contours.gpkg", "DIR/dem.tif"},
     2,
     usage("-of Frobnicate: GDAL has no driver of that name (gdalinfo --formats lists them)")},
    {"ot_the_driver_cannot_write",
     {"-a", "elev", "-tr", "5", "-ot", "Float64", "DIR/contours.gpkg", "DIR/dem.asc"},
     2,
     usage("DIR/dem.asc (written by GDAL's AAIGrid driver, after its extension): the AAIGrid driver cannot write "
           "Float64 rasters; give -ot Int16, UInt16, Int32, Float32, or -of GTiff")},
    {"ot_too_small_for_the_altitudes",
     {"-q", "-ot", "Int16", "DIR/high.tif", "DIR/dem.tif"},
     1,
     "talveron: the DEM's altitudes run from 40000 to 50000, which -ot Int16 cannot hold (-32768 .. 32767): give -ot "
     "Int32 or Float32"},
    {"nodata_among_the_altitudes",
     {"-q", "-a", "elev", "-tr", "5", "-a_nodata", "150", "DIR/contours.gpkg", "DIR/dem.tif"},
     1,
     "talveron: the DEM holds the altitude 150, its nodata value: give another with -a_nodata"},
    // Found before the burn, whose own refusal (the feature numbers) would
    // come first otherwise.
    {"missing_output_folder",
     {"-a", "ID", "-tr", "5", "DIR/contours.gpkg", "DIR/nowhere/dem.tif"},
     1,
     "talveron: cannot create the output DIR/nowhere/dem.tif: No such file or directory"},
    {"polygon_layer",
     {"-a", "elev", "-tr", "5", "DIR/polygons.gpkg", "DIR/dem.tif"},
     1,
     "talveron: DIR/polygons.gpkg: feature 1 of layer 'contour' is a polygon, not a contour line (gdal_contour -p "
     "writes the areas between contours): burn lines, or give --polygon-outlines to burn each polygon's outline at "
     "its altitude"},
    {"feature_numbers_as_altitudes",
     {"-a", "ID", "-tr", "5", "DIR/contours.gpkg", "DIR/dem.tif"},
     1,
     "talveron: the field 'ID' of layer 'contour' in DIR/contours.gpkg does not hold altitudes: its 28 values (0 to "
     "27) are all different, one per line, with no common interval, as feature numbers are; give the altitude "
     "field with -a (the numeric fields: ID, elev), or --interval if these are altitudes"},
    {"three_d_without_z",
     {"-3d", "-tr", "5", "DIR/contours.gpkg", "DIR/dem.tif"},
     1,
     "talveron: DIR/contours.gpkg: feature 1 of layer 'contour' has no Z: -3d takes the altitudes from the lines' "
     "Z; give the altitude field with -a FIELD"},
    {"refined_with_polygon_outlines",
     {"--refined", "-a", "elev", "-tr", "5", "--polygon-outlines", "DIR/polygons.gpkg", "DIR/dem.tif"}, 2,
     usage("--refined makes its surface from the lines themselves: --polygon-outlines is for the standard surface")},
    {"where_selects_nothing",
     {"-a", "elev", "-tr", "5", "-where", "elev > 100000", "DIR/contours.gpkg", "DIR/dem.tif"},
     1,
     "talveron: -where 'elev > 100000' selects no line of DIR/contours.gpkg: nothing to burn"},
    {"where_malformed", {"-a", "elev", "-tr", "5", "-where", "elev >", "DIR/contours.gpkg", "DIR/dem.tif"}, 1, ""},
    {"mask_that_cannot_be_placed",
     {"-a", "elev", "-tr", "5", "-mask", "DIR/high.tif", "DIR/contours.gpkg", "DIR/dem.tif"},
     1,
     "talveron: the mask DIR/high.tif has 20 lines x 20 columns, the grid 102 x 82, and without a georeference on "
     "both it cannot be placed on the grid"},
};

std::string with_dir(std::string s, const std::string& dir) {
    for (std::size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, dir);
    return s;
}

class ContractRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ContractRefusal, OneLineTheStatusNothingCreatedInputUntouched) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    const RefusalCase& c = GetParam();
    Terrain t;
    make_terrain(t, bei_grid);
    const std::string dir = t.root.path().string();
    const auto polygons = e2e::run_command({"gdal_contour", "-q", "-p", "-amin", "elev", "-amax", "top", "-i", "10",
                                            t.dem().string(), (t.root.path() / "polygons.gpkg").string()},
                                           "");
    ASSERT_EQ(polygons.status, 0) << polygons.err;
    const auto dem = e2e::run_command({"gdal_translate", "-q", "-ot", "Int32", "-a_nodata", "-9999", t.dem().string(),
                                       (t.root.path() / "dem_nodata.tif").string()},
                                      "");
    ASSERT_EQ(dem.status, 0) << dem.err;
    // Two contours above what Int16 holds, on 20 x 20 cells.
    {
        GDALDatasetH high = GDALCreate(GDALGetDriverByName("GTiff"), (t.root.path() / "high.tif").c_str(), 20, 20, 1,
                                       GDT_Int32, nullptr);
        ASSERT_NE(high, nullptr);
        std::vector<std::int32_t> z(400, static_cast<std::int32_t>(E));
        for (int i = 0; i < 20; ++i) {
            z[static_cast<std::size_t>(i) * 20 + 5] = 40000;
            z[static_cast<std::size_t>(i) * 20 + 14] = 50000;
        }
        GDALRasterBandH band = GDALGetRasterBand(high, 1);
        GDALSetRasterNoDataValue(band, E);
        ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 20, 20, z.data(), 20, 20, GDT_Int32, 0, 0), CE_None);
        GDALClose(high);
    }
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& name : e2e::listing(t.root.path())) before.emplace_back(name, read_file(t.root.path() / name));

    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_dir(a, dir));
    const auto r = talveron(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    const auto l = lines_of(r.err);
    ASSERT_FALSE(l.empty());
    // The levels line may come first, when the refusal needs the run's values.
    const std::string& last = l.back();
    EXPECT_LE(l.size(), 2u) << r.err;
    if (!c.message.empty()) {
        EXPECT_EQ(last, with_dir(c.message, dir));
    } else {
        EXPECT_EQ(last.rfind("talveron: -", 0), 0u) << last;
    }
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& name : e2e::listing(t.root.path())) after.emplace_back(name, read_file(t.root.path() / name));
    EXPECT_TRUE(after == before) << "files created or changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ContractRefusal, ::testing::ValuesIn(contract_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the new options do, against an independent reading of the result.

Raster run_to(Terrain& t, const std::vector<std::string>& options, const fs::path& input,
              e2e::Result* result = nullptr) {
    const fs::path out = t.root.path() / "run" / "dem.tif";
    fs::remove_all(out.parent_path());
    fs::create_directories(out.parent_path());
    std::vector<std::string> args = options;
    args.insert(args.end(), {input.string(), out.string()});
    const auto r = talveron(args);
    if (result != nullptr) *result = r;
    EXPECT_EQ(r.status, 0) << r.err;
    return read_raster(out);
}

// Decimal levels with --scale, as the user means them: stderr in metres.
TEST(ContractAccepted, DecimalLevelsWithAScaleSpeakInTheUsersUnits) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    e2e::Result r;
    const Raster dem =
        run_to(t, {"-a", "elev", "-tr", "5", "--lowest", "95", "--interval", "2.5", "--scale", "10"}, t.contours(), &r);
    EXPECT_EQ(dem.type, GDT_Float32);
    EXPECT_EQ(lines_of(r.err).at(0), "talveron: levels derived from the 16 contour values present: --highest 190");
    EXPECT_NE(r.err.find("the answers 95, 190 and 2.5 give no band"), std::string::npos) << r.err;
}

// -a_srs replaces the coordinate system; -where and -sql select the lines
// gdal_rasterize burns with the same selection; -3d takes the lines' Z.
TEST(ContractAccepted, SrsSelectionAndZAsGdalTakesThem) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    const Raster srs = run_to(t, {"-q", "-a", "elev", "-tr", "5", "-a_srs", "EPSG:32632"}, t.contours());
    EXPECT_NE(srs.wkt.find("UTM zone 32N"), std::string::npos) << srs.wkt;

    const std::vector<std::string> grid{"-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5", "5"};
    auto burnt = [&](const std::vector<std::string>& selection, const fs::path& input) {
        std::vector<std::string> a{"-q", "-a", "elev"};
        a.insert(a.end(), grid.begin(), grid.end());
        a.insert(a.end(), selection.begin(), selection.end());
        a.insert(a.end(), {"--burn-only", input.string(), (t.root.path() / "b" / "x").string()});
        const auto r = talveron(a);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(t.root.path() / "b" / "x_c4.raw");
    };
    auto rasterized = [&](const std::vector<std::string>& selection, const fs::path& input) {
        const fs::path out = t.root.path() / "theirs.tif";
        fs::remove(out);
        std::vector<std::string> a{"gdal_rasterize", "-q", "-a", "elev", "-ot", "Int32", "-init", "10000000"};
        a.insert(a.end(), grid.begin(), grid.end());
        a.insert(a.end(), selection.begin(), selection.end());
        a.insert(a.end(), {input.string(), out.string()});
        EXPECT_EQ(e2e::run_command(a, "").status, 0);
        const Raster r = read_raster(out);
        std::string bytes(r.values.size() * 4, '\0');
        for (std::size_t k = 0; k < r.values.size(); ++k) {
            const auto v = static_cast<std::int32_t>(r.values[k]);
            std::memcpy(&bytes[4 * k], &v, 4);
        }
        return bytes;
    };
    const std::vector<std::string> where{"-where", "elev >= 100"};
    const std::vector<std::string> sql{"-sql", "SELECT * FROM contour WHERE elev < 150"};
    EXPECT_EQ(burnt(where, t.contours()), rasterized(where, t.contours()));
    EXPECT_EQ(burnt(sql, t.contours()), rasterized(sql, t.contours()));
    EXPECT_NE(burnt(where, t.contours()), burnt({}, t.contours()));

    const fs::path z = t.root.path() / "contours_3d.gpkg";
    ASSERT_EQ(
        e2e::run_command({"gdal_contour", "-q", "-3d", "-a", "elev", "-i", "10", t.dem().string(), z.string()}, "")
            .status,
        0);
    const Raster by_field = run_to(t, {"-q", "-a", "elev", "-tr", "5"}, z);
    const Raster by_z = run_to(t, {"-q", "-3d", "-tr", "5"}, z);
    EXPECT_EQ(by_z.values, by_field.values);
}

// The areas between contours that gdal_contour -p writes, burnt as their
// outlines at their lowest altitude: the contours themselves, cell for
// cell, as the lines gdal_contour draws burn them.
TEST(ContractAccepted, PolygonOutlinesGiveBackTheContoursOfTheAreas) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    const fs::path areas = t.root.path() / "areas.gpkg";
    ASSERT_EQ(e2e::run_command({"gdal_contour", "-q", "-p", "-amin", "elev", "-amax", "top", "-i", "10",
                                t.dem().string(), areas.string()},
                               "")
                  .status,
              0);
    // The areas from the highest down, so that the layer's own order is the
    // wrong one.
    const fs::path reversed = t.root.path() / "areas_downwards.gpkg";
    ASSERT_EQ(e2e::run_command({"ogr2ogr", "-q", "-unsetFid", "-sql", "SELECT * FROM contour ORDER BY elev DESC",
                                "-nln", "contour", reversed.string(), areas.string()},
                               "")
                  .status,
              0);
    const std::vector<std::string> grid{"-q", "-a", "elev", "-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5", "5"};
    auto burnt = [&](const fs::path& input, const std::vector<std::string>& more, const char* name) {
        std::vector<std::string> a = grid;
        a.insert(a.end(), more.begin(), more.end());
        a.insert(a.end(), {"--burn-only", input.string(), (t.root.path() / name / "x").string()});
        const auto r = talveron(a);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(t.root.path() / name / "x_c4.raw");
    };
    const std::string lines = burnt(t.contours(), {}, "lines");
    const std::string outlines = burnt(reversed, {"--polygon-outlines"}, "outlines");
    ASSERT_EQ(outlines.size(), lines.size());
    EXPECT_TRUE(outlines == lines);
    std::size_t contour_cells = 0;
    for (std::size_t k = 0; k < lines.size(); k += 4) {
        std::int32_t v = 0;
        std::memcpy(&v, lines.data() + k, 4);
        contour_cells += v != E;
    }
    EXPECT_GT(contour_cells, 1000u);
}

// The refined surface from the lines takes the lines the burn took: with
// -where, those ogr2ogr -where keeps; with -3d, the same lines' Z.
TEST(ContractAccepted, RefinedLinesSurfaceTakesTheSelectedLines) {
    if (!have_gdal_tools() || !e2e::on_path("ogr2ogr")) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid, {"-3d"});
    const fs::path kept = t.root.path() / "kept.gpkg";
    ASSERT_EQ(e2e::run_command({"ogr2ogr", "-q", "-where", "elev >= 100", kept.string(), t.contours().string()}, "")
                  .status,
              0);
    const std::vector<std::string> run{"-q", "--refined", "-ot", "Float32", "-tr", "5"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = run;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const Raster filtered = run_to(t, with({"-a", "elev", "-where", "elev >= 100"}), t.contours());
    const Raster prefiltered = run_to(t, with({"-a", "elev"}), kept);
    ASSERT_FALSE(filtered.values.empty());
    EXPECT_EQ(filtered.values, prefiltered.values);
    const Raster by_z = run_to(t, with({"-3d"}), t.contours());
    const Raster by_field = run_to(t, with({"-a", "elev"}), t.contours());
    EXPECT_EQ(by_z.values, by_field.values);
    EXPECT_NE(by_field.values, filtered.values);
}

// gdal_contour on a DEM without a coordinate system writes "Undefined
// geographic SRS": its units are the DEM's, and no warning speaks of degrees.
TEST(ContractAccepted, AnUndefinedGeographicSrsIsNotTakenForDegrees) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    write_terrain(t.dem(), 101, 81, bei_grid, false);
    ASSERT_EQ(
        e2e::run_command({"gdal_contour", "-q", "-a", "elev", "-i", "10", t.dem().string(), t.contours().string()}, "")
            .status,
        0);
    e2e::Result r;
    run_to(t, {"-a", "elev", "-tr", "5"}, t.contours(), &r);
    EXPECT_EQ(r.err.find("geographic"), std::string::npos) << r.err;
}

// Nothing invented off the map: cells outside a polygon mask, or outside the
// contours' hull, stay empty; inside, the DEM is the one without a mask.
TEST(ContractAccepted, MaskAndHullLeaveTheCellsOffTheMapEmpty) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    const std::vector<std::string> grid{"-q", "-a", "elev", "-te", "-2.5", "-2.5", "402.5", "502.5", "-tr", "5", "5"};
    const Raster plain = run_to(t, grid, t.contours());
    // A disc of 150 m radius around (200, 250), as a polygon layer.
    std::string ring;
    for (int k = 0; k <= 64; ++k) {
        const double a = 2 * M_PI * k / 64;
        char p[64];
        std::snprintf(p, sizeof p, "%s[%.6f,%.6f]", k ? "," : "", 200 + 150 * std::cos(a), 250 + 150 * std::sin(a));
        ring += p;
    }
    const fs::path mask = t.root.path() / "map.geojson";
    write_file(mask, std::string(R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)") +
                         R"("geometry":{"type":"Polygon","coordinates":[[)" + ring + "]]}}]}");
    std::vector<std::string> with_mask = grid;
    with_mask.insert(with_mask.end(), {"-mask", mask.string()});
    const Raster masked = run_to(t, with_mask, t.contours());
    ASSERT_EQ(masked.values.size(), plain.values.size());
    std::size_t inside = 0, outside = 0, wrong = 0;
    for (int i = 0; i < masked.lines; ++i) {
        for (int j = 0; j < masked.cols; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * masked.cols + j;
            const double x = -2.5 + 5 * (j + 0.5), y = 502.5 - 5 * (i + 0.5);
            const double d = std::hypot(x - 200, y - 250);
            if (d < 148) {
                ++inside;
                wrong += masked.values[k] != plain.values[k];
            } else if (d > 152) {
                ++outside;
                wrong += masked.values[k] != E;
            }
        }
    }
    EXPECT_GT(inside, 1000u);
    EXPECT_GT(outside, 1000u);
    EXPECT_EQ(wrong, 0u);

    // The same disc as a raster of 10 m cells, resampled onto the grid: the
    // cells farther than a coarse cell from the circle as above.
    const fs::path coarse = t.root.path() / "map10.tif";
    ASSERT_EQ(
        e2e::run_command({"gdal_rasterize", "-q",           "-burn", "1",    "-init", "0",     "-ot", "Byte", "-a_srs",
                          "EPSG:32631",     "-te",          "-2.5",  "-2.5", "402.5", "502.5", "-tr", "10",   "10",
                          mask.string(),    coarse.string()},
                         "")
            .status,
        0);
    std::vector<std::string> with_raster = grid;
    with_raster.insert(with_raster.end(), {"-mask", coarse.string()});
    const Raster by_raster = run_to(t, with_raster, t.contours());
    ASSERT_EQ(by_raster.values.size(), plain.values.size());
    inside = outside = wrong = 0;
    for (int i = 0; i < by_raster.lines; ++i) {
        for (int j = 0; j < by_raster.cols; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * by_raster.cols + j;
            const double d = std::hypot(-2.5 + 5 * (j + 0.5) - 200, 502.5 - 5 * (i + 0.5) - 250);
            if (d < 140) {
                ++inside;
                wrong += by_raster.values[k] != plain.values[k];
            } else if (d > 160) {
                ++outside;
                wrong += by_raster.values[k] != E;
            }
        }
    }
    EXPECT_GT(inside, 1000u);
    EXPECT_GT(outside, 1000u);
    EXPECT_EQ(wrong, 0u);

    // The hull of lines that cover only the left half of the grid.
    std::vector<std::string> left = grid;
    left.insert(left.end(), {"-where", "elev <= 120", "--hull"});
    e2e::Result said;
    const Raster hull = run_to(t, left, t.contours(), &said);
    EXPECT_EQ(said.err.find("invented by the gap filling"), std::string::npos) << said.err;
    std::vector<std::string> no_hull{"-a",    "elev", "-te", "-2.5", "-2.5",   "402.5",
                                     "502.5", "-tr",  "5",   "5",    "-where", "elev <= 120"};
    const Raster full = run_to(t, no_hull, t.contours(), &said);
    // Without a mask, a warning says how much the gap filling made.
    EXPECT_NE(said.err.find("% of the cells of "), std::string::npos) << said.err;
    EXPECT_NE(said.err.find(" were invented by the gap filling, beyond the contours: if the map does not cover the "
                            "whole grid, give -mask FILE (its footprint) or --hull so that they stay empty"),
              std::string::npos)
        << said.err;
    std::size_t emptied = 0, kept = 0;
    for (std::size_t k = 0; k < hull.values.size(); ++k) {
        if (hull.values[k] == E && full.values[k] != E) ++emptied;
        if (hull.values[k] != E) {
            ++kept;
            EXPECT_EQ(hull.values[k], full.values[k]) << k;
        }
    }
    EXPECT_GT(emptied, 100u);
    EXPECT_GT(kept, 100u);
}

// A DEM read as contours: said on one warning line, and the run, which
// gives back a copy of it, goes on (grids with every cell given are inputs
// of other runs too).
TEST(ContractAccepted, ADemGivenAsContoursIsSaid) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    const fs::path dem = t.root.path() / "dem_nodata.tif";
    ASSERT_EQ(e2e::run_command({"gdal_translate", "-q", "-ot", "Int32", "-a_nodata", "-9999", t.dem().string(),
                                dem.string()},
                               "")
                  .status,
              0);
    e2e::Result r;
    run_to(t, {}, dem, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.err).at(0),
              "talveron: warning: " + dem.string() +
                  " looks like a DEM, not contour lines: 100 % of its pixels hold a value, 96 % of them inside solid "
                  "areas, where contour lines are one pixel wide on an empty background; the DEM will be a copy of "
                  "it: draw its contours first (gdal_contour -a elev -i INTERVAL " +
                  dem.string() + " contours.gpkg), or give --background V if V marks the pixels without contour")
        << r.err;
    // Contours are not: the same terrain's lines, burnt, give no such line.
    const Raster lines = run_to(t, {"-a", "elev", "-tr", "5"}, t.contours(), &r);
    EXPECT_EQ(r.err.find("looks like a DEM"), std::string::npos) << r.err;
    EXPECT_GT(lines.lines, 0);
}

// A hill with one closed line per metre has altitudes that look like
// feature numbers: under an altitude's name they are burnt, with a warning.
TEST(ContractAccepted, OneLinePerLevelUnderAnAltitudesNameIsWarnedNotRefused) {
    e2e::ScratchDir root;
    std::string features;
    for (int k = 0; k < 5; ++k) {
        const int a = 10 + 8 * k, b = 90 - 8 * k;
        char f[400];
        std::snprintf(f, sizeof f,
                      R"(%s{"type":"Feature","properties":{"elev":%d},"geometry":{"type":"LineString",)"
                      R"("coordinates":[[%d,%d],[%d,%d],[%d,%d],[%d,%d],[%d,%d]]}})",
                      k ? "," : "", 100 + k, a, a, b, a, b, b, a, b, a, a);
        features += f;
    }
    const fs::path hill = root.path() / "hill.geojson";
    write_file(hill, R"({"type":"FeatureCollection","features":[)" + features + "]}");
    const fs::path out = root.path() / "dem.tif";
    const auto r = talveron({"-a", "elev", "-tr", "1", hill.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("talveron: warning: the field 'elev' of layer 'hill' in " + hill.string() +
                         " may not hold altitudes: its 5 values (100 to 104) are all different"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_raster(out).lines, 80);  // 10 .. 90 at 1 m
}

// --burn-only makes a missing folder, as the import helper does.
TEST(ContractAccepted, BurnOnlyMakesItsFolder) {
    if (!have_gdal_tools()) GTEST_SKIP() << "GDAL's command-line tools not on PATH";
    Terrain t;
    make_terrain(t, bei_grid);
    const auto r = talveron({"-q", "-a", "elev", "-tr", "5", "--burn-only", t.contours().string(),
                             (t.root.path() / "new" / "folder" / "valle").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::listing(t.root.path() / "new" / "folder"),
              (std::vector<std::string>{"valle_c4.hdr", "valle_c4.prj", "valle_c4.raw", "valle_c4.txt"}));
}

}  // namespace
