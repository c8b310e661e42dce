/*
 * Picks a GDAL driver for a DEM and writes the grid through it. dem_driver supplies the driver
 * name for the options; write_dem_raster_lines then goes over the grid once to check the values
 * and gather statistics, and again to write. CellValue computes the output value in both passes,
 * so what was checked is what gets written. A driver that can create takes the rows straight into
 * its file, while another copies from a MEM raster or from a LineDataset that computes its lines
 * on demand. Failures leave as Refusal exceptions, and set_gdal_cache and set_gdal_config change
 * GDAL's state for the whole process.
 */
#include "dem_formats.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <set>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>

#include "dataset_placement.h"
#include "gdal_errors.h"
#include "messages.h"

namespace {

// The int that marks an empty cell in the grid's lines. It is compared with the raw cell, before
// any scaling, and also serves as the default nodata value outside the 16-bit types.
constexpr int empty_marker = 10000000;

// Fifteen significant digits print 10000000 without an exponent and 0.1 without the tail of its
// binary form.
std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string lower(std::string s) {
    // tolower is undefined for a negative char, hence the cast to unsigned first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The raster capability is asked for as well, because GDAL's driver list also holds vector drivers
// that can create.
bool writes_rasters(GDALDriverH d) {
    return GDALGetMetadataItem(d, GDAL_DCAP_RASTER, nullptr) != nullptr &&
           (GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) != nullptr ||
            GDALGetMetadataItem(d, GDAL_DCAP_CREATECOPY, nullptr) != nullptr);
}

std::vector<std::string> words(const char* text) {
    std::vector<std::string> w;
    // GDAL returns null for a metadata item the driver lacks; that becomes an empty list, which
    // dem_driver takes as no information.
    if (text == nullptr) return w;
    char** list = CSLTokenizeString(text);
    for (char** p = list; p != nullptr && *p != nullptr; ++p) w.emplace_back(*p);
    CSLDestroy(list);
    return w;
}

// The limits a value is checked against before writing, and whether it must be whole. For the
// floating types `lowest` is minus the largest finite value, so infinities fall outside.
struct TypeRange {
    GDALDataType gdal;
    double lowest, highest;
    bool integer;
};

TypeRange type_range(const std::string& type) {
    if (type == "Int16") return {GDT_Int16, -32768, 32767, true};
    if (type == "UInt16") return {GDT_UInt16, 0, 65535, true};
    if (type == "Float32")
        return {GDT_Float32, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), false};
    if (type == "Float64")
        return {GDT_Float64, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), false};
    // Whatever is not named above, the empty type included, is handled as Int32.
    return {GDT_Int32, -2147483648.0, 2147483647.0, true};
}

struct DatasetCloser {
    // Closes the dataset when a Refusal passes through. On the normal path write_dem_raster_lines
    // releases the pointer and closes it itself, to see the errors of the close.
    void operator()(void* ds) const {
        if (ds != nullptr) GDALClose(ds);
    }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// A raster whose lines are made when a driver reads them, for the drivers
// that only copy a raster (COG, AAIGrid ...) in a run that holds no whole
// grid.  It is what they would read from the in-memory raster of a
// one-piece run: blocks of one line, the values as the same conversion from
// doubles gives them, the same nodata and statistics, no metadata of its
// own; GDAL's block cache keeps the lines a driver reads more than once.
class LineBand final : public GDALRasterBand {
public:
    using MakeLine = std::function<void(int line, double* values)>;
    // Takes its size from the dataset, so LineDataset must set its columns and lines before it
    // makes the band. Blocks are one full line, so a block's vertical index is the line number.
    LineBand(GDALDataset* ds, GDALDataType type, MakeLine make)
        : make_(std::move(make)), line_(static_cast<std::size_t>(ds->GetRasterXSize())) {
        poDS = ds;
        nBand = 1;
        eDataType = type;
        nRasterXSize = ds->GetRasterXSize();
        nRasterYSize = ds->GetRasterYSize();
        nBlockXSize = nRasterXSize;
        nBlockYSize = 1;
    }
    CPLErr IReadBlock(int, int block_line, void* data) override {
        // The line is computed as doubles into a buffer shared by all calls, then converted to the
        // band's type. The values were already rounded and range-checked, so for the integer types
        // the conversion changes nothing.
        make_(block_line, line_.data());
        GDALCopyWords(line_.data(), GDT_Float64, sizeof(double), data, eDataType, GDALGetDataTypeSizeBytes(eDataType),
                      nRasterXSize);
        return CE_None;
    }
    // `has` stays FALSE until describe_band sets a value, so a reader does not take the initial 0
    // for nodata.
    double GetNoDataValue(int* has) override {
        if (has != nullptr) *has = has_nodata_;
        return nodata_;
    }
    CPLErr SetNoDataValue(double v) override {
        nodata_ = v;
        has_nodata_ = TRUE;
        return CE_None;
    }
    // The base class requires this method; it reports an error, because there is no storage behind
    // the lines.
    CPLErr IWriteBlock(int, int, void*) override {
        CPLError(CE_Failure, CPLE_NotSupported, "a raster made line by line is read only");
        return CE_Failure;
    }

private:
    MakeLine make_;
    std::vector<double> line_;
    double nodata_ = 0;
    int has_nodata_ = FALSE;
};

class LineDataset final : public GDALDataset {
public:
    LineDataset(int columns, int lines, GDALDataType type, LineBand::MakeLine make) {
        nRasterXSize = columns;
        nRasterYSize = lines;
        eAccess = GA_ReadOnly;
        // SetBand hands the band to the dataset, which deletes it along with itself.
        SetBand(1, new LineBand(this, type, std::move(make)));
    }
    CPLErr GetGeoTransform(double* gt) override {
        // Failing here tells the copying driver that the grid has no geotransform; returning the
        // initial values would give it one that looks real.
        if (!has_transform_) return CE_Failure;
        std::copy(transform_, transform_ + 6, gt);
        return CE_None;
    }
    CPLErr SetGeoTransform(double* gt) override {
        std::copy(gt, gt + 6, transform_);
        has_transform_ = true;
        return CE_None;
    }
    // Null is GDAL's way to say that no coordinate system is known, so an empty one is not passed
    // on.
    const OGRSpatialReference* GetSpatialRef() const override { return srs_.IsEmpty() ? nullptr : &srs_; }
    CPLErr SetSpatialRef(const OGRSpatialReference* srs) override {
        srs_.Clear();
        if (srs != nullptr) srs_ = *srs;
        return CE_None;
    }

private:
    double transform_[6] = {0, 1, 0, 0, 0, 1};
    bool has_transform_ = false;
    OGRSpatialReference srs_;
};

}  // namespace

bool writes_by_windows(const std::string& driver) {
    GDALDriverH d = GDALGetDriverByName(driver.c_str());
    // A driver name that GDAL does not know also gives false.
    return d != nullptr && GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) != nullptr;
}

double default_nodata(const std::string& type) {
    if (type == "Int16") return -32768;
    if (type == "UInt16") return 65535;
    // Float32 holds this value exactly, as it is below 2^24 = 16777216, so empty cells compare
    // equal to it when read back.
    return empty_marker;
}

// Finds the driver by name or by extension, then checks that it can write the type. Only the
// choice is made here; nothing is created.
std::string dem_driver(const std::string& requested, const std::string& path, const std::string& type) {
    QuietGdal quiet;
    GDALDriverH driver = nullptr;
    if (!requested.empty()) {
        for (int k = 0; k < GDALGetDriverCount() && driver == nullptr; ++k) {
            GDALDriverH d = GDALGetDriver(k);
            if (lower(GDALGetDriverShortName(d)) == lower(requested)) driver = d;
        }
        if (driver == nullptr) {
            throw Refusal("-of " + requested + ": GDAL has no driver of that name (gdalinfo --formats lists them)");
        }
        if (!writes_rasters(driver)) {
            throw Refusal("-of " + requested + ": GDAL's " + GDALGetDriverShortName(driver) +
                          " driver cannot write rasters");
        }
    } else {
        const auto slash = path.find_last_of('/');
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        const auto dot = file.find_last_of('.');
        // Only the last path component is searched, so the dot in "a.b/dem" does not count. A
        // leading dot gives no extension either: ".tif" goes on to GTiff, while "dem.TIF" gives
        // "tif".
        const std::string ext = dot == std::string::npos || dot == 0 ? "" : lower(file.substr(dot + 1));
        for (int k = 0; k < GDALGetDriverCount() && driver == nullptr && !ext.empty(); ++k) {
            GDALDriverH d = GDALGetDriver(k);
            if (!writes_rasters(d)) continue;
            // One driver may list several extensions. The outer loop stops at the first driver
            // that matches, so GDAL's registration order decides between two that share one.
            for (const std::string& e : words(GDALGetMetadataItem(d, GDAL_DMD_EXTENSIONS, nullptr))) {
                if (lower(e) == ext) driver = d;
            }
        }
        if (driver == nullptr) driver = GDALGetDriverByName("GTiff");
        if (driver == nullptr) throw Refusal("GDAL's GTiff driver is missing from this GDAL");
    }
    // GDAL's own spelling is returned, not the user's: "-of gtiff" gives "GTiff", the form
    // creation_options compares with.
    const std::string name = GDALGetDriverShortName(driver);
    const std::string wanted = type.empty() ? "Int32" : type;
    const auto types = words(GDALGetMetadataItem(driver, GDAL_DMD_CREATIONDATATYPES, nullptr));
    // A driver that lists no types is let through, and any objection then comes from GDAL when the
    // file is made.
    if (!types.empty() && std::find(types.begin(), types.end(), wanted) == types.end()) {
        std::string can;
        // Only types that type_range knows are offered in the message, in this order, and only
        // those this driver lists.
        for (const char* t : {"Int16", "UInt16", "Int32", "Float32", "Float64"}) {
            if (std::find(types.begin(), types.end(), t) != types.end())
                can += std::string(can.empty() ? "" : ", ") + t;
        }
        throw Refusal((requested.empty() ? path + " (written by GDAL's " + name + " driver, after its extension)"
                                         : "-of " + name) +
                      ": the " + name + " driver cannot write " + wanted + " rasters" +
                      (can.empty() ? std::string() : "; give -ot " + can) +
                      (requested.empty() ? std::string(", or -of GTiff") : std::string()));
    }
    return name;
}

namespace {

// One cell as written: empty cells the nodata value, altitudes divided
// back by the scale, rounded half away from zero for the integer types.
struct CellValue {
    // A reference: the TypeRange must outlive this object.
    const TypeRange& range;
    double nodata;
    // One value per cell of the whole grid, line after line with `cols` to a line, so it is
    // indexed by the grid's line number and not by a position within a block.
    const float* exact;  // the refined surface with its fractions, for the floating types; or null
    double scale;
    bool float32;
    std::size_t cols;

    double operator()(const int* row, int i, std::size_t j) const {
        // Tested on the int grid even when `exact` supplies the altitude, and before the division,
        // so the marker itself is never scaled.
        if (row[j] == empty_marker) return nodata;
        const double a = exact != nullptr ? exact[static_cast<std::size_t>(i) * cols + j] : row[j];
        // With scale 10, a cell of 12345 becomes 1234.5: the floating types keep it, and the
        // integer types write 1235. A cell of -12345 gives -1235.
        double v = scale == 1 ? a : a / scale;
        if (range.integer) v = std::round(v);
        // Narrowed here so that the checks and statistics see the value the file will hold.
        // 9999999.9 becomes 10000000 as a float, which equals the default nodata value; without
        // this step the clash would go unseen.
        if (float32) v = static_cast<float>(v);
        return v;
    }
};

// The range and the moments of the values of the filled cells.
struct ValueSummary {
    // Infinities the wrong way round, so the first filled cell sets both; with no filled cell they
    // stay infinite and must not be written as statistics.
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    double sum = 0, sum2 = 0;
    std::int64_t filled = 0;
};

// Every value checked before anything is written: an altitude outside the
// type would wrap, one equal to the nodata value would read back as empty.
ValueSummary checked_values(const GridLines& grid, int lines, const CellValue& value, const std::string& type) {
    ValueSummary s;
    bool hits_nodata = false;
    for (int i = 0; i < lines; ++i) {
        const int* row = grid(i);
        for (std::size_t j = 0; j < value.cols; ++j) {
            // For an empty cell the value is the nodata value itself, which would count as a clash
            // below.
            if (row[j] == empty_marker) continue;
            const double v = value(row, i, j);
            hits_nodata = hits_nodata || v == value.nodata;
            s.lo = std::min(s.lo, v);
            s.hi = std::max(s.hi, v);
            s.sum += v;
            s.sum2 += v * v;
            ++s.filled;
        }
    }
    // For UInt16 a lowest altitude of -12 is refused here, as is a highest of 70000. Both ends are
    // reported, so the user can pick a type that fits.
    if (s.filled > 0 && (s.lo < value.range.lowest || s.hi > value.range.highest)) {
        throw Refusal("the DEM's altitudes run from " + number_text(s.lo) + " to " + number_text(s.hi) +
                      ", which -ot " + type + " cannot hold (" + number_text(value.range.lowest) + " .. " +
                      number_text(value.range.highest) + "): give -ot Int32 or Float32");
    }
    if (hits_nodata) {
        throw Refusal("the DEM holds the altitude " + number_text(value.nodata) +
                      ", its nodata value: give another with -a_nodata");
    }
    return s;
}

using CreationOptions = std::unique_ptr<char*, void (*)(char**)>;

// The creation options: for the GeoTIFF formats the defaults of the
// default DEM, then -co.
CreationOptions creation_options(const DemFormatOptions& options, bool floating) {
    char** co = nullptr;
    const std::string threads = std::to_string(std::max(1, options.threads));
    if (options.driver == "GTiff") {
        co = CSLSetNameValue(co, "TILED", "YES");
        co = CSLSetNameValue(co, "COMPRESS", "DEFLATE");
        // TIFF predictor 3 is meant for floating-point samples and 2 for integer differences, so
        // the choice must follow the sample type.
        co = CSLSetNameValue(co, "PREDICTOR", floating ? "3" : "2");
        co = CSLSetNameValue(co, "BIGTIFF", "IF_SAFER");
        co = CSLSetNameValue(co, "NUM_THREADS", threads.c_str());
    } else if (options.driver == "COG") {
        co = CSLSetNameValue(co, "COMPRESS", "DEFLATE");
        co = CSLSetNameValue(co, "PREDICTOR", "YES");
        co = CSLSetNameValue(co, "BIGTIFF", "IF_SAFER");
        co = CSLSetNameValue(co, "NUM_THREADS", threads.c_str());
    }
    // CSLSetNameValue replaces a key that is already in the list, so COMPRESS=LZW from the user
    // takes the place of DEFLATE above. The split is at the first '=', and a value may hold
    // others.
    for (const std::string& kv : options.creation) {
        const auto eq = kv.find('=');
        co = CSLSetNameValue(co, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
    // The list is handed over with its own deleter; the caller must keep it until GDAL has created
    // or copied the dataset.
    return CreationOptions(co, CSLDestroy);
}

// The band's nodata value, and its statistics, set before any block is
// written, so that a file with a directory (a GeoTIFF) has them complete
// when the first blocks go out.
void describe_band(GDALRasterBandH band, double nodata, const ValueSummary& s) {
    GDALSetRasterNoDataValue(band, nodata);
    // With no filled cell the mean would be 0 / 0, so no statistics are set.
    if (s.filled > 0) {
        const double mean = s.sum / static_cast<double>(s.filled);
        // The deviation comes from the mean of the squares less the square of the mean: values 1
        // and 3 give 10 / 2 - 4 = 1. Rounding can push the difference slightly below zero for
        // nearly equal values, and the maximum with 0 keeps the root from becoming NaN.
        GDALSetRasterStatistics(band, s.lo, s.hi, mean,
                                std::sqrt(std::max(0.0, s.sum2 / static_cast<double>(s.filled) - mean * mean)));
    }
}

// The grid written into the band a row of blocks at a time; a file that
// the driver creates takes each row of blocks once it is written, whatever
// GDAL's cache holds, and the progress goes with it.
void write_rows(GDALRasterBandH band, const GridLines& grid, int lines, int columns, const CellValue& value,
                bool creates, const std::string& name, const std::function<void(double)>& progress) {
    const std::size_t cols = value.cols;
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    // Whole rows of blocks are written together, so a compressed tile is not rewritten for each of
    // its lines. With 256-line blocks and 600 lines the steps are 256, 256 and 88. The buffer
    // holds one such step in doubles.
    const int step = std::max(1, std::min(block_y, lines));
    std::vector<double> rows(static_cast<std::size_t>(step) * cols);
    for (int first = 0; first < lines; first += step) {
        const int count = std::min(step, lines - first);
        for (int n = 0; n < count; ++n) {
            const int* row = grid(first + n);
            for (std::size_t j = 0; j < cols; ++j) rows[static_cast<std::size_t>(n) * cols + j] = value(row, first + n, j);
        }
        // The buffer is in doubles, and GDAL converts it to the band's type. The flush forces the
        // blocks out now, so a full disk shows up at this step; a MEM raster has no file to flush
        // to.
        if (GDALRasterIO(band, GF_Write, 0, first, columns, count, rows.data(), columns, count, GDT_Float64, 0, 0) !=
                CE_None ||
            (creates && GDALFlushRasterCache(band) != CE_None)) {
            throw Refusal("cannot write the output " + name + ": " + gdal_reason("write error"));
        }
        // When the rows only fill a MEM raster, progress is left to the copy that follows;
        // otherwise it would run to the end twice.
        if (creates && progress) progress(static_cast<double>(first + count) / lines);
    }
}

// `source` copied by a driver that only copies, to `path`.
Dataset copied_by(GDALDriverH driver, const std::string& path, GDALDatasetH source, char** co,
                  const std::string& name, const std::function<void(double)>& progress) {
    // GDAL's callback takes a plain void pointer, so the std::function travels inside this struct.
    // It is on the stack, which is enough because GDALCreateCopy calls back only while it runs.
    struct Progress {
        const std::function<void(double)>* f;
    } p{&progress};
    auto report = [](double done, const char*, void* data) -> int {
        const auto* q = static_cast<Progress*>(data);
        if (*q->f) (*q->f)(done);
        // A FALSE here would make GDAL abandon the copy.
        return TRUE;
    };
    // The FALSE argument asks for a copy that is not strict: the driver may go ahead where its
    // format cannot hold everything the source has.
    Dataset copy(GDALCreateCopy(driver, path.c_str(), source, FALSE, co, report, &p));
    if (!copy) throw Refusal("cannot create the output " + name + ": " + gdal_reason("the driver refused it"));
    return copy;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> written;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") written.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes the result the same from run to run.
    std::sort(written.begin(), written.end());
    return written;
}

}  // namespace

std::vector<std::string> write_dem_raster_lines(const std::string& folder, const std::string& name,
                                                const GridLines& grid, int lines, int columns,
                                                const GridPlacement& placement, const DemFormatOptions& options,
                                                const std::function<void(double)>& progress) {
    // The checks come first, then the dataset is made, described, filled and, if need be, copied,
    // and at last closed and tested for errors. A Refusal from the checks leaves the folder
    // untouched.
    QuietGdal quiet;
    const TypeRange range = type_range(options.type);
    const double nodata = options.has_nodata ? options.nodata : default_nodata(options.type);
    const std::string path = folder + "/" + name;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // An integer type also refuses a fraction such as 1.5.
    if (!(nodata >= range.lowest && nodata <= range.highest) || (range.integer && std::trunc(nodata) != nodata)) {
        throw Refusal("-a_nodata " + number_text(nodata) + " is not a value of -ot " + options.type);
    }
    // The integer types get no `exact` surface, so they are written from the int grid alone.
    const CellValue value{range,         nodata, range.integer ? nullptr : options.surface,
                          options.scale, options.type == "Float32", static_cast<std::size_t>(columns)};
    const ValueSummary summary = checked_values(grid, lines, value, options.type);
    const CreationOptions co = creation_options(options, !range.integer);

    // A driver that creates writes the file line by line; one that only
    // copies (COG, AAIGrid ...) copies an in-memory raster of the type.
    GDALDriverH driver = GDALGetDriverByName(options.driver.c_str());
    if (driver == nullptr) throw Refusal("GDAL's " + options.driver + " driver is missing from this GDAL");
    const bool creates = GDALGetMetadataItem(driver, GDAL_DCAP_CREATE, nullptr) != nullptr;
    // A driver that only copies gets, in a run that holds no whole grid, a
    // raster whose lines are made as the driver reads them.
    const bool line_made = !creates && options.windowed_only;
    GDALDriverH mem = GDALGetDriverByName("MEM");
    if (!creates && !line_made && mem == nullptr) throw Refusal("GDAL's MEM driver is missing from this GDAL");
    CPLErrorReset();
    Dataset target;
    if (creates) {
        target.reset(GDALCreate(driver, path.c_str(), columns, lines, 1, range.gdal, co.get()));
    } else if (line_made) {
        // The lambda holds `grid` and `value` by reference, which works because the dataset is
        // closed before this function returns. The driver chooses the order in which the lines are
        // asked for.
        target.reset(GDALDataset::ToHandle(new LineDataset(columns, lines, range.gdal, [&](int i, double* out) {
            const int* row = grid(i);
            for (std::size_t j = 0; j < value.cols; ++j) out[j] = value(row, i, j);
        })));
    } else {
        target.reset(GDALCreate(mem, "", columns, lines, 1, range.gdal, nullptr));
    }
    if (!target) throw Refusal("cannot create the output " + name + ": " + gdal_reason("the driver refused it"));
    // The placement and the band's description are set before the first row is written, while the
    // file's header can still take them.
    place_dataset(target.get(), placement);
    GDALRasterBandH band = GDALGetRasterBand(target.get(), 1);
    describe_band(band, nodata, summary);
    if (!line_made) write_rows(band, grid, lines, columns, value, creates, name, progress);
    // The source stays open during the copy. The assignment then closes it, and `target` holds the
    // output file from here on.
    if (!creates) target = copied_by(driver, path, target.get(), co.get(), name, progress);
    CPLErrorReset();
    // Closing may still write cached blocks and the file's directory, and GDALClose is not asked
    // for a result here. So the error state is cleared before it and read after it, and the
    // pointer is released to close now and not in the destructor.
    GDALClose(target.release());
    if (GdalErrors::failed() || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
        throw Refusal("cannot write the output " + name + ": " + gdal_reason("write error"));
    }
    return names_in(folder);
}

std::string srs_wkt(const std::string& user_input) {
    QuietGdal quiet;
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    std::string wkt;
    if (OSRSetFromUserInput(srs, user_input.c_str()) == OGRERR_NONE) {
        char* text = nullptr;
        if (OSRExportToWkt(srs, &text) == OGRERR_NONE && text != nullptr) wkt = text;
        // GDAL allocated this text, so its own function must free it, even when the export failed.
        CPLFree(text);
    }
    // Destroyed before the test below, whose throw would otherwise leak it. An empty `wkt` stands
    // for either failure, parsing or export.
    OSRDestroySpatialReference(srs);
    if (wkt.empty()) {
        throw Refusal("-a_srs " + user_input + ": not a coordinate system GDAL knows (" +
                      gdal_reason("give EPSG:n, WKT or a PROJ string") + ")");
    }
    return wkt;
}

void set_gdal_cache(unsigned long long bytes) {
    // GDAL takes a signed 64-bit count. The limit of 2^62 keeps a huge request from turning
    // negative in the cast.
    GDALSetCacheMax64(static_cast<GIntBig>(std::min<unsigned long long>(bytes, 1ULL << 62)));
}


void set_gdal_config(const std::vector<std::pair<std::string, std::string>>& options) {
    // These options hold for all threads, and when a key is given twice the later value stands.
    // Call this before the GDAL work they are meant to affect.
    for (const auto& [key, value] : options) CPLSetConfigOption(key.c_str(), value.c_str());
}
