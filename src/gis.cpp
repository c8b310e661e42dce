#include "gis.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "run.h"
#include "sourcemap.h"

namespace {

void warn(const std::string& message) { std::fprintf(stderr, "talveron: warning: %s\n", message.c_str()); }

// The shortest decimal text that reads back as the same double.
std::string map_number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// One finite decimal number and nothing else.
bool parse_number(std::string_view s, double& v) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

// A value quoted in a message: at most 40 characters, control bytes as '?'.
std::string quoted(std::string_view s) {
    std::string q(s.substr(0, 40));
    for (char& c : q) {
        if (std::iscntrl(static_cast<unsigned char>(c))) c = '?';
    }
    return "'" + q + (s.size() > 40 ? "...'" : "'");
}

std::string without_suffix(const std::string& s, std::string_view suffix) {
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return s.substr(0, s.size() - suffix.size());
    }
    return s;
}

enum class SmallFile { missing, ok, unreadable, too_large };

// A header or projection file is a few hundred bytes; anything beyond this
// is not one.
constexpr std::size_t max_side_file = 1 << 20;

SmallFile read_small_file(const std::string& path, std::string& text) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return SmallFile::missing;
    std::ifstream f(path, std::ios::binary);
    if (!f) return SmallFile::unreadable;
    text.assign(max_side_file + 1, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (f.bad()) return SmallFile::unreadable;
    text.resize(static_cast<std::size_t>(f.gcount()));
    return text.size() > max_side_file ? SmallFile::too_large : SmallFile::ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Georeference and raster headers

Georeference default_georeference(int nb_lig, double cell) {
    Georeference g;
    g.xdim = g.ydim = cell;
    g.ulxmap = cell / 2;
    g.ulymap = (static_cast<double>(nb_lig) - 0.5) * cell;
    return g;
}

std::string read_input_header(std::istream& in, int nb_lig, int nb_col, Georeference& geo) {
    std::optional<double> nrows, ncols, ulx, uly, xdim, ydim, xll, yll, cellsize;
    const struct {
        const char* key;
        std::optional<double>* value;
    } known[] = {{"NROWS", &nrows},         {"NCOLS", &ncols},         {"ULXMAP", &ulx},
                 {"ULYMAP", &uly},          {"XDIM", &xdim},           {"YDIM", &ydim},
                 {"XLLCORNER", &xll},       {"YLLCORNER", &yll},       {"CELLSIZE", &cellsize}};
    bool any = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string_view l = trim(line);
        const auto end = std::find_if(l.begin(), l.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        std::string key(l.begin(), end);
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string_view value = l.substr(key.size());
        for (const auto& k : known) {
            if (key != k.key) continue;
            double v = 0;
            if (!parse_number(value, v)) {
                return "line " + std::to_string(number) + ": " + k.key + " needs one number, found " +
                       quoted(trim(value));
            }
            *k.value = v;
            any = true;
        }
    }
    if (!any) return "it holds none of the keys NROWS, NCOLS, ULXMAP, ULYMAP, XDIM, YDIM";
    if (nrows && *nrows != nb_lig) {
        return "NROWS " + map_number(*nrows) + " differs from the input raster's " + std::to_string(nb_lig) + " lines";
    }
    if (ncols && *ncols != nb_col) {
        return "NCOLS " + map_number(*ncols) + " differs from the input raster's " + std::to_string(nb_col) +
               " columns";
    }
    for (const auto* size : {&xdim, &ydim, &cellsize}) {
        if (*size && **size <= 0) return "a cell size of " + map_number(**size) + ": it must be above 0";
    }
    Georeference g;
    g.xdim = xdim ? *xdim : cellsize ? *cellsize : geo.xdim;
    g.ydim = ydim ? *ydim : cellsize ? *cellsize : xdim ? *xdim : geo.ydim;
    g.ulxmap = ulx ? *ulx : (xll ? *xll : 0) + g.xdim / 2;
    g.ulymap = uly ? *uly : (yll ? *yll : 0) + (static_cast<double>(nb_lig) - 0.5) * g.ydim;
    geo = g;
    return "";
}

std::string raster_header(int nb_lig, int nb_col, int bytes, const Georeference& geo) {
    std::string h;
    auto put = [&h](const char* key, const std::string& value) {
        h += key;
        h.append(15 - std::strlen(key), ' ');
        h += value + "\n";
    };
    put("BYTEORDER", "I");
    put("LAYOUT", "BIL");
    put("NROWS", std::to_string(nb_lig));
    put("NCOLS", std::to_string(nb_col));
    put("NBANDS", "1");
    put("NBITS", std::to_string(8 * bytes));
    put("PIXELTYPE", bytes == 4 ? "SIGNEDINT" : "UNSIGNEDINT");
    put("ULXMAP", map_number(geo.ulxmap));
    put("ULYMAP", map_number(geo.ulymap));
    put("XDIM", map_number(geo.xdim));
    put("YDIM", map_number(geo.ydim));
    if (bytes == 4) put("NODATA", std::to_string(empty_value));
    return h;
}

// ---------------------------------------------------------------------------
// Relief

void relief_line(const int* const* z, int nb_lig, int nb_col, double cell, int i, unsigned char* out) {
    // Horn's differences over the window   a b c
    //                                      d e f
    //                                      g h k   (line i - 1 on top):
    //   p = dz/dx = ((c + 2f + k) - (a + 2d + g)) / (8 cell)   (east)
    //   q = ((g + 2h + k) - (a + 2b + c)) / (8 cell)            (south)
    // The usual slope/aspect form, with zenith Z = 90 - 45 degrees, sun
    // direction A = 90 - 315 degrees counted from the x axis, tan slope =
    // sqrt(p^2 + q^2) and aspect = atan2(q, -p), is
    //   cos Z cos slope + sin Z sin slope cos(A - aspect)
    //     = (cos Z + sin Z (q sin A - p cos A)) / sqrt(1 + p^2 + q^2),
    // which is what is computed here, without a trigonometric call per pixel
    // (the aspect's special cases for p = 0 fall out of the same formula).
    static const double zenith = 45.0 * std::numbers::pi / 180.0;
    static const double sun = (90.0 - 315.0) * std::numbers::pi / 180.0;
    static const double cos_z = std::cos(zenith), sin_z = std::sin(zenith);
    static const double sin_a = std::sin(sun), cos_a = std::cos(sun);
    const int* above = i > 0 ? z[i - 1] : nullptr;
    const int* line = z[i];
    const int* below = i + 1 < nb_lig ? z[i + 1] : nullptr;
    const double scale = 1.0 / (8.0 * cell);
    for (int j = 0; j < nb_col; ++j) {
        const int e = line[j];
        if (e == empty_value) {
            out[j] = 0;
            continue;
        }
        auto at = [e, nb_col](const int* row, int col) -> std::int64_t {
            if (row == nullptr || col < 0 || col >= nb_col || row[col] == empty_value) return e;
            return row[col];
        };
        const std::int64_t a = at(above, j - 1), b = at(above, j), c = at(above, j + 1);
        const std::int64_t d = at(line, j - 1), f = at(line, j + 1);
        const std::int64_t g = at(below, j - 1), h = at(below, j), k = at(below, j + 1);
        const double p = static_cast<double>((c + 2 * f + k) - (a + 2 * d + g)) * scale;
        const double q = static_cast<double>((g + 2 * h + k) - (a + 2 * b + c)) * scale;
        const double shade = (cos_z + sin_z * (q * sin_a - p * cos_a)) / std::sqrt(1.0 + p * p + q * q);
        const double level = shade > 0 ? 254.0 * shade + 0.5 : 0.0;
        out[j] = static_cast<unsigned char>(1 + std::min(254, static_cast<int>(level)));
    }
}

namespace {

// An 8-bit greyscale PNG, written line by line: the IDAT data is one zlib
// stream, cut into chunks as it comes out of the compressor.
class PngWriter {
public:
    PngWriter(OutputFile& file, int width, int height) : file_(file), row_(static_cast<std::size_t>(width) + 1) {
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        file_.write(signature, sizeof signature);
        unsigned char ihdr[13];
        put32(ihdr, static_cast<std::uint32_t>(width));
        put32(ihdr + 4, static_cast<std::uint32_t>(height));
        ihdr[8] = 8;   // bits per sample
        ihdr[9] = 0;   // greyscale
        ihdr[10] = 0;  // deflate
        ihdr[11] = 0;  // adaptive filtering, one filter byte per line
        ihdr[12] = 0;  // not interlaced
        chunk("IHDR", ihdr, sizeof ihdr);
        const unsigned char transparent_grey[2] = {0, 0};  // 0 marks empty pixels
        chunk("tRNS", transparent_grey, sizeof transparent_grey);
        // Fastest compression, with the "Up" filter: on a shaded 3000 x 4000
        // surface, 0.19 s and 4.1 MB where the default level takes 0.97 s for
        // 3.4 MB (unfiltered lines: 4.4 MB in the same time).
        if (deflateInit(&zs_, Z_BEST_SPEED) != Z_OK) throw Refusal("cannot start compressing " + file_.path);
        started_ = true;
        idat_.resize(1 << 18);
    }
    ~PngWriter() {
        if (started_) deflateEnd(&zs_);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // One image line, with the "Up" filter (each byte minus the one above).
    void line(const unsigned char* pixels) {
        row_[0] = 2;
        for (std::size_t j = 0; j + 1 < row_.size(); ++j) {
            row_[j + 1] = static_cast<unsigned char>(pixels[j] - (previous_.empty() ? 0 : previous_[j]));
        }
        previous_.assign(pixels, pixels + row_.size() - 1);
        compress(row_.data(), row_.size(), Z_NO_FLUSH);
    }

    void finish() {
        compress(nullptr, 0, Z_FINISH);
        chunk("IEND", nullptr, 0);
    }

private:
    static void put32(unsigned char* p, std::uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }

    void chunk(const char* type, const unsigned char* data, std::size_t size) {
        unsigned char head[8];
        put32(head, static_cast<std::uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0L, head + 4, 4);
        if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
        unsigned char tail[4];
        put32(tail, static_cast<std::uint32_t>(crc));
        file_.write(head, sizeof head);
        file_.write(data, size);
        file_.write(tail, sizeof tail);
    }

    void compress(const unsigned char* data, std::size_t size, int flush) {
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(size);  // a line of at most 2^31 bytes
        for (;;) {
            zs_.next_out = idat_.data() + used_;
            zs_.avail_out = static_cast<uInt>(idat_.size() - used_);
            const int r = deflate(&zs_, flush);
            if (r == Z_STREAM_ERROR) throw Refusal("cannot compress " + file_.path);
            used_ = idat_.size() - zs_.avail_out;
            if (used_ == idat_.size() || (r == Z_STREAM_END && used_ > 0)) {
                chunk("IDAT", idat_.data(), used_);
                used_ = 0;
            }
            if (r == Z_STREAM_END) return;
            if (flush != Z_FINISH && zs_.avail_in == 0 && zs_.avail_out > 0) return;
        }
    }

    OutputFile& file_;
    z_stream zs_{};
    bool started_ = false;
    std::vector<unsigned char> row_, previous_, idat_;
    std::size_t used_ = 0;
};

// These files are additions to the six outputs: one that cannot be created
// (a name too long for the file system, say) is skipped with a warning and
// the run goes on.  A failing write still ends the run.
OutputFile* create_extra(Run& run, const std::string& path) {
    OutputFile* f = run.files.add_extra(path);
    if (f == nullptr) warn("cannot create " + path + " (" + std::strerror(errno) + "): skipped");
    return f;
}

void write_extra(Run& run, const std::string& path, const std::string& text) {
    if (OutputFile* f = create_extra(run, path)) f->write(text.data(), text.size());
}

void write_relief(Run& run, const std::string& path, double cell) {
    OutputFile* f = create_extra(run, path);
    if (f == nullptr) return;
    PngWriter png(*f, run.nb_col, run.nb_lig);
    // Lines are shaded in parallel a block at a time (each line depends only
    // on the grid) and compressed in order.
    const auto width = static_cast<std::size_t>(run.nb_col);
    const int block = static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 22) / width, 1, 1024));
    std::vector<unsigned char> pixels(static_cast<std::size_t>(std::min(block, run.nb_lig)) * width);
    for (int first = 0; first < run.nb_lig; first += block) {
        const int count = std::min(block, run.nb_lig - first);
#pragma omp parallel for schedule(static) if (worth_threads(run))
        for (int n = 0; n < count; ++n) {
            relief_line(run.itab1, run.nb_lig, run.nb_col, cell, first + n, pixels.data() + n * width);
        }
        for (int n = 0; n < count; ++n) png.line(pixels.data() + n * width);
    }
    png.finish();
}

}  // namespace

// ---------------------------------------------------------------------------

void write_gis_files(Run& run) {
    FileSet& fs = run.files;
    const std::string out_base = without_suffix(fs.f4.path, "_m4.raw");
    const std::string in_base = without_suffix(fs.input_path, ".raw");

    double cell = run.taille_pix;
    if (run.taille_pix <= 0) {
        std::error_code ec;
        const std::string source = std::filesystem::exists(fs.descriptor_path, ec)
                                       ? "descriptor " + fs.descriptor_path
                                       : std::string("the answer to \"Tamano del pixel\"");
        warn("the pixel size " + std::to_string(run.taille_pix) + " in " + source +
             " is not above 0: the relief preview, and the GIS headers unless " + in_base +
             ".hdr gives a cell size, use a cell size of 1");
        cell = 1;
    }

    Georeference geo = default_georeference(run.nb_lig, cell);
    const std::string header_path = in_base + ".hdr";
    std::string text;
    switch (read_small_file(header_path, text)) {
        case SmallFile::missing:
            break;
        case SmallFile::unreadable:
            warn("cannot read the input header " + header_path + " (" + std::strerror(errno) +
                 "): ignored, the outputs get the default georeference");
            break;
        case SmallFile::too_large:
            warn("the input header " + header_path + " is larger than 1 MiB, not an ESRI .hdr: ignored, the "
                 "outputs get the default georeference");
            break;
        case SmallFile::ok: {
            std::istringstream in(text);
            const std::string problem = read_input_header(in, run.nb_lig, run.nb_col, geo);
            if (!problem.empty()) {
                warn("the input header " + header_path + " is malformed (" + problem +
                     "): ignored, the outputs get the default georeference");
            }
            break;
        }
    }

    struct Raster {
        const char* suffix;
        int bytes;
    };
    std::vector<Raster> rasters = {{"_m1", 1}, {"_m2", 2}, {"_m4", 4}};
    // The source map is an addition that may have been skipped.
    const std::string source_path = source_map_path(run);
    for (const auto& e : fs.extras) {
        if (e->path == source_path) rasters.push_back({"_source", 1});
    }
    for (const auto& r : rasters) {
        write_extra(run, out_base + r.suffix + ".hdr", raster_header(run.nb_lig, run.nb_col, r.bytes, geo));
    }

    const std::string prj_path = in_base + ".prj";
    std::string prj;
    switch (read_small_file(prj_path, prj)) {
        case SmallFile::missing:
            break;
        case SmallFile::unreadable:
        case SmallFile::too_large:
            warn("cannot copy the projection " + prj_path + " (unreadable or larger than 1 MiB): the outputs get "
                 "no .prj");
            break;
        case SmallFile::ok:
            for (const auto& r : rasters) write_extra(run, out_base + r.suffix + ".prj", prj);
            break;
    }

    write_relief(run, out_base + "_relief.png", cell);
}
