/*
 * Works out where a raster lies on the map and writes that placement out as header text.
 * read_input_side_files starts from a default placement, lets a ".hdr" beside the input replace it
 * through read_input_header, and picks up the ".prj" text unparsed. Problems with either file go
 * to the caller's callback and do not stop the run of the function. raster_header goes the other
 * way, turning a Georeference into keyword lines. Positions are held as the centre of the
 * upper-left pixel, not its corner.
 */
#include "georef.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

#include "raster_input.h"
#include "run.h"

namespace {

// The shortest decimal text that reads back as the same double.
std::string map_number(double v) {
    char buf[64];
    // The longest shortest-form double takes 24 characters, so 64 bytes cannot overflow and r.ec
    // needs no test. to_chars also ignores the locale, which keeps the decimal point a point.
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
    // from_chars refuses a leading plus sign, so it is dropped here: "+12.5" reads as 12.5.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The pointer test rejects trailing text such as "10 m"; isfinite rejects "inf" and "nan",
    // which from_chars accepts.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

// A value quoted in a message: at most 40 characters (the message itself
// goes through one_line, which shows any control byte).
std::string quoted(std::string_view s) {
    std::string q(1, '\'');
    q.append(s.data(), std::min<std::size_t>(s.size(), 40));
    q += s.size() > 40 ? "...'" : "'";
    return q;
}

}  // namespace

// Puts the grid's lower-left corner at (0, 0). With 100 lines and a cell of 25, the first pixel's
// centre is at x = 12.5, y = 99.5 * 25 = 2487.5.
Georeference default_georeference(int nb_lig, double cell) {
    Georeference g;
    g.xdim = g.ydim = cell;
    g.ulxmap = cell / 2;
    g.ulymap = (static_cast<double>(nb_lig) - 0.5) * cell;
    return g;
}

// Returns "" on success, otherwise the reason. `geo` supplies fallback cell sizes and is assigned
// only after every check has passed, so a refused header leaves it as it was.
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
            // Unknown keys are skipped without complaint, and keys match in either case. A key
            // given twice keeps its last value.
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
    // YDIM falls back to CELLSIZE, then to XDIM, before the caller's value: a header with XDIM 30
    // alone gives 30 x 30 cells.
    g.ydim = ydim ? *ydim : cellsize ? *cellsize : xdim ? *xdim : geo.ydim;
    // XLLCORNER and YLLCORNER name the grid's outer corner, hence the half cell. With XLLCORNER
    // 1000, YLLCORNER 2000, CELLSIZE 10 and 50 lines, the centre is (1005, 2495). A missing corner
    // counts as 0; the caller's position is not used.
    g.ulxmap = ulx ? *ulx : (xll ? *xll : 0) + g.xdim / 2;
    g.ulymap = uly ? *uly : (yll ? *yll : 0) + (static_cast<double>(nb_lig) - 0.5) * g.ydim;
    // Finite numbers can still give a corner beyond the largest double.
    if (!std::isfinite(g.ulxmap) || !std::isfinite(g.ulymap)) {
        return "the upper-left pixel's centre (" + map_number(g.ulxmap) + ", " + map_number(g.ulymap) +
               ") is not a finite number";
    }
    geo = g;
    return "";
}

std::string raster_header(int nb_lig, int nb_col, int bytes, const Georeference& geo) {
    std::string h;
    auto put = [&h](const char* key, const std::string& value) {
        h += key;
        // Values start at column 16. A key must stay under 15 characters: at 15 no space is left,
        // and beyond that the unsigned subtraction wraps.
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


namespace {

enum class SmallFile { missing, ok, unreadable, too_large, not_regular };

// A header or projection file is a few hundred bytes; anything beyond this
// is not one.
constexpr std::size_t max_side_file = 1 << 20;

// Opened without waiting: a FIFO of that name is skipped, not waited for.
SmallFile read_small_file(const std::string& path, std::string& text) {
    int fd = -1;
    switch (open_regular_file(path, fd)) {
        case Opened::ok:
            break;
        case Opened::missing:
            return SmallFile::missing;
        case Opened::not_regular:
            return SmallFile::not_regular;
        case Opened::failed:
            return SmallFile::unreadable;
    }
    // Asking for one byte past the limit tells a file of exactly 1048576 bytes, which is accepted,
    // from a longer one.
    if (!read_opened_file(fd, max_side_file + 1, text)) return SmallFile::unreadable;
    return text.size() > max_side_file ? SmallFile::too_large : SmallFile::ok;
}

// The file's text (empty, it may be), or nothing, with its problem told.
std::optional<std::string> side_file(const std::string& path, bool header, const SideFileReport& problem) {
    std::string text;
    switch (read_small_file(path, text)) {
        // A missing side file is normal, so it is not reported.
        case SmallFile::missing:
            return std::nullopt;
        case SmallFile::ok:
            return text;
        case SmallFile::unreadable:
            problem(SideFileProblem::unreadable, header, path, "");
            return std::nullopt;
        case SmallFile::too_large:
            problem(SideFileProblem::too_large, header, path, "");
            return std::nullopt;
        case SmallFile::not_regular:
            problem(SideFileProblem::not_regular, header, path, "");
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

InputSideFiles read_input_side_files(const std::string& base, int nb_lig, int nb_col, double cell,
                                     const SideFileReport& problem) {
    InputSideFiles out;
    out.geo = default_georeference(nb_lig, cell);
    const std::string header_path = base + ".hdr";
    if (const std::optional<std::string> header = side_file(header_path, true, problem)) {
        std::istringstream in(*header);
        const std::string why = read_input_header(in, nb_lig, nb_col, out.geo);
        // After a malformed header, out.geo still holds the default placement. An empty header
        // file also ends here, since it has none of the keys.
        if (!why.empty()) problem(SideFileProblem::malformed, true, header_path, why);
    }
    out.prj = side_file(base + ".prj", false, problem);
    return out;
}
