/*
 * Turns a string of bytes into one run of the program inside the test process and judges what the
 * run leaves behind. run_bytes sends command-line inputs to run_command_line and the rest through
 * split to run. Both lay out a fresh folder under one scratch root, call the program's entry
 * point, and store the first broken expectation in the outcome's problem, which is empty when all
 * hold. The folder, file descriptor 2 and the environment are shared by the whole process, so runs
 * have to follow one another and not overlap. Inputs above the size limits return before ran is
 * set.
 */
#include "fuzz_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_api.h>

#include "command_line.h"
#include "dialogue.h"
#include "messages.h"

namespace fuzz_entry {

namespace fs = std::filesystem;

namespace {

// The order matters: check_outputs pairs these suffixes by index with the outcome's fields,
// rasters first and then descriptors.
const char* const kSuffixes[] = {"_m1.raw", "_m2.raw", "_m4.raw", "_m1.txt", "_m2.txt", "_m4.txt"};

// The text holds the file's own name, so two earlier outputs that were swapped show up as well as
// one that was overwritten.
std::string earlier_content(const std::string& file) { return "earlier " + file + "\n"; }

// The scratch images root, made on first use and removed at exit.  The
// path is never destroyed, so that it outlives the removal at exit.
const fs::path& scratch_root() {
    static const fs::path* const root = [] {
        std::string templ = (fs::temp_directory_path() / "talveron-fuzz-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        auto* path = new fs::path(templ);
        std::atexit([] {
            // The handler gets the path from scratch_root() again, which by then just returns the
            // stored one. The error_code form matters here, because an exception leaving an exit
            // handler would terminate the process.
            std::error_code ec;
            fs::remove_all(scratch_root(), ec);
        });
        return path;
    }();
    return *root;
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string get(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so comparing contents alone does not
    // prove that a file exists.
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the program's entry point with stderr sent to a file.
int run_capturing(const Input& input, const fs::path& err_file, Outcome& o) {
    std::istringstream in(input.answers);
    std::ostringstream out;
    // With TALVERON_FUZZ_STDERR set, stderr stays where it was, o.err is not filled, and the
    // checks on messages are skipped.
    const bool capture = std::getenv("TALVERON_FUZZ_STDERR") == nullptr;
    int saved = -1;
    if (capture) {
        // Text still buffered belongs to the old destination, so it is flushed before descriptor 2
        // changes. The duplicate in saved is what lets the old destination come back.
        std::fflush(stderr);
        const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    const int status = run_talveron(in, out);
    if (capture) {
        // This flush comes before descriptor 2 is restored and before the file is read; otherwise
        // the last messages could land in the old stderr and be absent from o.err.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        o.err = get(err_file);
    }
    o.out = out.str();
    return status;
}

// The integer after `label` in the transcript, or nullopt.
std::optional<long long> number_after(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    // nullopt means that the label is absent. A label followed by something other than a number
    // gives 0.
    return std::strtoll(text.c_str() + at + label.size(), nullptr, 10);
}

// A descriptor written by the program: exactly six lines of decimal
// integers.  Empty when it is not.
std::vector<long long> descriptor_values(const std::string& text) {
    std::vector<long long> v;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        // A last line without its newline makes the whole descriptor invalid.
        if (nl == std::string::npos) return {};
        const std::string line = text.substr(start, nl - start);
        char* end = nullptr;
        const long long x = std::strtoll(line.c_str(), &end, 10);
        // Writing the number back and comparing refuses other spellings of it: "007" reads as 7,
        // which is written "7". Leading spaces, a plus sign and values too large for long long
        // fail in the same way.
        if (line.empty() || *end != '\0' || std::to_string(x) != line) return {};
        v.push_back(x);
        start = nl + 1;
    }
    if (v.size() != 6) return {};
    return v;
}

// The encodings as the output phase defines them, in floating point.
int stretched(std::int32_t z, long long lo, long long hi) {
    // A flat grid has no range to divide by; its pixels are expected to be 0.
    if (hi == lo) return 0;
    // The 0.5 turns the truncation below into rounding: altitude 50 in 0..100 gives 127.5 + 0.5,
    // so 128.
    const double v = 255.0 * (static_cast<double>(z) - static_cast<double>(lo)) /
                         (static_cast<double>(hi) - static_cast<double>(lo)) +
                     0.5;
    return static_cast<int>(v);
}

int tenth(std::int32_t z) {
    // The double nearest to 0.1 lies slightly above it, so a multiple of ten does not fall short
    // of its exact tenth before the cut towards zero.
    const long double scaled = static_cast<long double>(z) * static_cast<long double>(0.1);
    // The low 16 bits are kept: 57 gives 5, -57 gives -5 stored as 65531, and 700000 gives 70000
    // stored as 4464.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<long long>(scaled)) & 0xFFFFu);
}

// The checks of a completed run's files.  Returns what is wrong, or "".
std::string check_outputs(Outcome& o, const fs::path& dir) {
    const std::string report = "\n nomim2 c:\\images\\d\\";
    const auto at = o.out.find(report);
    if (at == std::string::npos) return "completed run without the path report";
    const auto from = at + report.size();
    const auto to = o.out.find(' ', from);
    // The name runs to the next space, or to the end of the transcript when there is none.
    const std::string m1_name = o.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // The length is tested first because size() - 7 would wrap around for a shorter name.
    if (m1_name.size() < 7 || m1_name.compare(m1_name.size() - 7, 7, "_m1.raw") != 0) {
        return "path report without the 1-byte raster";
    }
    // What remains is the base name the run chose; check uses it afterwards to tell new files from
    // earlier ones.
    o.name = m1_name.substr(0, m1_name.size() - 7);
    std::string* files[] = {&o.m1, &o.m2, &o.m4, &o.d1, &o.d2, &o.d4};
    for (int k = 0; k < 6; ++k) {
        const fs::path p = dir / (o.name + kSuffixes[k]);
        if (!fs::is_regular_file(p)) return "output " + p.filename().string() + " missing";
        *files[k] = get(p);
    }

    const auto lig = number_after(o.out, "\n\n    LA IMAGEN TIENE :  \n\n            ");
    const auto col = number_after(o.out, " LINEAS\n\n          Y ");
    if (!lig || !col) return "completed run without the size report";
    const auto d1 = descriptor_values(o.d1), d2 = descriptor_values(o.d2), d4 = descriptor_values(o.d4);
    if (d1.empty() || d2.empty() || d4.empty()) return "a descriptor is not six lines of integers";
    // The size printed in the transcript is the reference for all three rasters, at 1, 2 and 4
    // bytes a pixel. Equal sizes also make the indexing in the pixel loop below valid.
    const unsigned long long pixels = static_cast<unsigned long long>(*lig) * static_cast<unsigned long long>(*col);
    if (o.m1.size() != pixels || o.m2.size() != 2 * pixels || o.m4.size() != 4 * pixels) {
        return "raster sizes " + std::to_string(o.m1.size()) + ", " + std::to_string(o.m2.size()) + ", " +
               std::to_string(o.m4.size()) + " for " + std::to_string(pixels) + " pixels";
    }
    const auto z = values_of(o.m4);
    // These starting values stand when there is no pixel. They also cap the result: lo cannot end
    // above 1000000 nor hi below -1000000, even if all altitudes lie beyond, and the descriptors
    // and the transcript are expected to agree with that.
    long long lo = 1000000, hi = -1000000;
    for (const std::int32_t v : z) {
        lo = std::min<long long>(lo, v);
        hi = std::max<long long>(hi, v);
    }
    // The sixth value has no other source to compare with, so it is taken from the 4-byte
    // descriptor and has to be the same in the other two.
    const long long pix = d4[5];
    const std::vector<long long> want1 = {*lig, *col, 1, 0, 255, pix};
    // Integer division cuts towards zero as tenth does, so a minimum of -57 is expected as -5. No
    // 16-bit wrap is applied here.
    const std::vector<long long> want2 = {*lig, *col, 2, lo / 10, hi / 10, pix};
    const std::vector<long long> want4 = {*lig, *col, 4, lo, hi, pix};
    if (d1 != want1 || d2 != want2 || d4 != want4) {
        return "descriptors do not match the dimensions and the range " + std::to_string(lo) + ".." +
               std::to_string(hi) + " of the 4-byte raster";
    }
    // A header beside the rasters places them with finite numbers only.
    for (const char* raster : {"_m1", "_m2", "_m4"}) {
        const fs::path h = dir / (o.name + raster + ".hdr");
        // Headers are optional; one that exists is searched for the lower-case spellings that
        // printing a non-finite number gives.
        if (!fs::exists(h)) continue;
        const std::string text = get(h);
        if (text.find("inf") != std::string::npos || text.find("nan") != std::string::npos) {
            return "header " + h.filename().string() + " holds a number that is not finite";
        }
    }
    const std::string tail = "\n Min=" + std::to_string(lo) + "  Max=" + std::to_string(hi) + "\n";
    if (o.out.size() < tail.size() || o.out.compare(o.out.size() - tail.size(), tail.size(), tail) != 0) {
        return "transcript does not end with the range " + std::to_string(lo) + ".." + std::to_string(hi);
    }
    for (std::size_t k = 0; k < z.size(); ++k) {
        const int one = static_cast<unsigned char>(o.m1[k]);
        // The shift binds tighter than the bitwise or, so this is low byte first: bytes 2C 01 give
        // 300.
        const int two = static_cast<unsigned char>(o.m2[2 * k]) | static_cast<unsigned char>(o.m2[2 * k + 1]) << 8;
        if (one != stretched(z[k], lo, hi) || two != tenth(z[k])) {
            return "pixel " + std::to_string(k) + " of altitude " + std::to_string(z[k]) + " encoded as " +
                   std::to_string(one) + " and " + std::to_string(two);
        }
    }
    return "";
}

// Judges a finished dialogue run from its status, its messages and its folder, and stops at the
// first fault. The outcome is not const because check_outputs fills in the name and the files'
// contents.
std::string check(Outcome& o, const Input& input, const fs::path& dir) {
    // 0 is a completed run and 1 a refusal; anything else is a problem in itself.
    if (o.status != 0 && o.status != 1) return "exit status " + std::to_string(o.status);
    if (std::getenv("TALVERON_FUZZ_STDERR") == nullptr) {
        if (o.status == 1 && o.err.empty()) return "refused without a message";
        if (!o.err.empty() && o.err.back() != '\n') return "stderr does not end a line";
        std::istringstream lines(o.err);
        for (std::string line; std::getline(lines, line);) {
            // The prefix is 10 characters long, so a line of exactly that length carries no
            // message.
            if (line.rfind("talveron: ", 0) != 0 || line.size() == 10) return "stderr line '" + line + "'";
        }
    }
    // An empty raster that was deleted would pass here, since get returns an empty string for it;
    // the list of expected files below catches that.
    if (get(dir / "v_c4.raw") != input.raster) return "input raster changed";
    if (input.descriptor && get(dir / "v_c4.txt") != *input.descriptor) return "input descriptor changed";
    if (input.header && get(dir / "v_c4.hdr") != *input.header) return "input header changed";
    if (input.projection && get(dir / "v_c4.prj") != *input.projection) return "input projection changed";

    if (o.status == 0) {
        // This has to come before the file list is built, because it sets o.name.
        if (std::string wrong = check_outputs(o, dir); !wrong.empty()) return wrong;
    }
    // A set, so that when the run's own name is "v" its outputs and the earlier ones count once.
    std::set<std::string> expected = {"v_c4.raw"};
    if (input.descriptor) expected.insert("v_c4.txt");
    if (input.header) expected.insert("v_c4.hdr");
    if (input.projection) expected.insert("v_c4.prj");
    for (const char* s : kSuffixes) expected.insert(std::string("v") + s);
    if (o.status == 0) {
        for (const char* s : kSuffixes) expected.insert(o.name + s);
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        // Matches a leading dot and ".tmp-" followed by exactly six characters, as in
        // ".v_m1.raw.tmp-abc123".
        const bool temporary = n[0] == '.' && n.size() > 11 && n.compare(n.size() - 11, 5, ".tmp-") == 0;
        if (temporary) return "temporary file " + n + " left";
        // Beside a completed run's outputs, further files of its name.
        const bool extra = o.status == 0 && n.rfind(o.name, 0) == 0 && n.size() > o.name.size() &&
                           (n[o.name.size()] == '_' || n[o.name.size()] == '.');
        // erase stands first in the condition so that it runs for each file found and crosses it
        // off. What is left in the set after the loop was not in the folder.
        if (expected.erase(n) == 0 && !extra) return "unexpected file " + n;
    }
    if (!expected.empty()) return "file " + *expected.begin() + " gone";
    for (const char* s : kSuffixes) {
        const std::string n = std::string("v") + s;
        if (o.status == 0 && o.name == "v") continue;  // replaced, as it should be
        // After a refusal all six earlier outputs must be intact; after a completed run under
        // another name as well.
        if (get(dir / n) != earlier_content(n)) return "earlier output " + n + " changed";
    }
    return "";
}

}  // namespace

// The layout is descriptor, zero byte, answers, zero byte, raster. Inside the answers a byte of
// value 1 starts the header, and a second one the projection. Data without a zero byte is a
// descriptor alone, with no answers and an empty raster.
Input split(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    Input input;
    const auto a = all.find('\0');
    const std::string descriptor = all.substr(0, a);
    // An empty descriptor part means that no descriptor file is written, so an empty file cannot
    // be asked for.
    if (!descriptor.empty()) input.descriptor = descriptor;
    if (a == std::string::npos) return input;
    // Just the first two zero bytes separate parts; later ones belong to the raster, where they
    // are common.
    const auto b = all.find('\0', a + 1);
    std::string answers = all.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (const auto h = answers.find('\x01'); h != std::string::npos) {
        std::string side = answers.substr(h + 1);
        answers.resize(h);
        const auto p = side.find('\x01');
        if (p != std::string::npos) {
            input.projection = side.substr(p + 1);
            side.resize(p);
        }
        // Once the first separator is there the header counts as present, even if it is empty.
        input.header = side;
    }
    input.answers = answers;
    if (b != std::string::npos) input.raster = expand_raster(all.substr(b + 1));
    return input;
}

// Writes the layout split reads. The parts must not contain the separators themselves: a zero byte
// in the descriptor or answers, or a byte of value 1 in the answers or header, would move the
// boundaries. The raster goes in unexpanded, so one starting with GRID is expanded when split
// reads it.
std::string join(const Input& input) {
    std::string s = input.descriptor.value_or("");
    s.push_back('\0');
    s += input.answers;
    if (input.header || input.projection) {
        s.push_back('\x01');
        // A projection without a header still needs this place kept, so it comes back from split
        // with an empty header instead of none.
        s += input.header.value_or("");
        if (input.projection) {
            s.push_back('\x01');
            s += *input.projection;
        }
    }
    s.push_back('\0');
    s += input.raster;
    return s;
}

// Lets a few bytes stand for a large grid. After GRID come lines and columns as 16-bit numbers,
// low byte first, then records of five bytes: a run length less one and a 32-bit value. The
// records repeat until the grid is full: 2 x 3 with runs of two 7s and one 9 gives 7 7 9 7 7 9.
// Other data is returned as it is.
std::string expand_raster(const std::string& part) {
    if (part.size() < 8 || part.compare(0, 4, "GRID") != 0) return part;
    auto u8 = [&part](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(part[k])); };
    std::size_t lines = u8(4) | u8(5) << 8, cols = u8(6) | u8(7) << 8;
    lines = std::max<std::size_t>(lines, 1);
    cols = std::clamp<std::size_t>(cols, 1, max_pattern_pixels);
    // As cols is at most max_pattern_pixels, the quotient is at least 1. The grid therefore has at
    // least one pixel and never more than the limit.
    lines = std::min(lines, max_pattern_pixels / cols);
    const std::size_t pixels = lines * cols;
    std::vector<std::int32_t> values;
    values.reserve(pixels);
    // An incomplete record at the end is ignored.
    const std::size_t records = (part.size() - 8) / 5;
    // Filling the grid here also keeps the loop below from starting, where % records would divide
    // by zero.
    if (records == 0) values.assign(pixels, 10000000);
    for (std::size_t r = 0; values.size() < pixels; r = (r + 1) % records) {
        const std::size_t at = 8 + 5 * r;
        const auto v = static_cast<std::int32_t>(u8(at + 1) | u8(at + 2) << 8 | u8(at + 3) << 16 |
                                                 static_cast<std::uint32_t>(u8(at + 4)) << 24);
        // A length byte of 0 stands for one pixel and 255 for 256, so each turn adds something and
        // the loop ends; the last run is cut to fit.
        const std::size_t n = std::min<std::size_t>(u8(at) + 1, pixels - values.size());
        values.insert(values.end(), n, v);
    }
    return raster_of(values);
}

// Builds the form expand_raster reads. Dimensions must fit in 16 bits and run lengths lie in
// 1..256.
std::string grid_pattern(int lines, int cols, const std::vector<std::pair<int, std::int32_t>>& runs) {
    std::string s = "GRID";
    for (const int v : {lines, cols}) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    for (const auto& [n, v] : runs) {
        // A length of 257 would be stored as 0 and read back as 1.
        s.push_back(static_cast<char>(n - 1));
        s += raster_of({v});
    }
    return s;
}

std::string raster_of(const std::vector<std::int32_t>& values) {
    std::string s;
    s.reserve(values.size() * 4);
    for (const std::int32_t v : values) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
    return s;
}

std::vector<std::int32_t> values_of(const std::string& raster) {
    // One to three bytes left over at the end are dropped.
    std::vector<std::int32_t> v(raster.size() / 4);
    for (std::size_t k = 0; k < v.size(); ++k) {
        std::uint32_t u = 0;
        for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(raster[4 * k + b])) << (8 * b);
        v[k] = static_cast<std::int32_t>(u);
    }
    return v;
}

Outcome run(const Input& input) {
    Outcome o;
    if (input.raster.size() > max_raster_bytes) return o;
    o.ran = true;
    const fs::path& root = scratch_root();
    const fs::path dir = root / "d";
    std::error_code ec;
    // Whatever the previous run left goes first, so that the folder check sees this run alone.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    put(dir / "v_c4.raw", input.raster);
    if (input.descriptor) put(dir / "v_c4.txt", *input.descriptor);
    if (input.header) put(dir / "v_c4.hdr", *input.header);
    if (input.projection) put(dir / "v_c4.prj", *input.projection);
    // Outputs of an earlier run are planted under the name "v", so the check can tell whether a
    // refused run touched them.
    for (const char* s : kSuffixes) {
        const std::string n = std::string("v") + s;
        put(dir / n, earlier_content(n));
    }

    const char* old_root = std::getenv("TALVERON_IMAGES");
    // The value is copied before setenv, which may invalidate the pointer getenv returned;
    // old_root then serves just as a flag.
    const std::string saved_root = old_root ? old_root : "";
    setenv("TALVERON_IMAGES", root.c_str(), 1);
    // The stderr file lies in the root, outside the folder whose files are counted.
    o.status = run_capturing(input, root / "stderr", o);
    if (old_root) {
        setenv("TALVERON_IMAGES", saved_root.c_str(), 1);
    } else {
        unsetenv("TALVERON_IMAGES");
    }
    o.problem = check(o, input, dir);
    return o;
}

// Four letters and a kind: T for a GeoTIFF, J for GeoJSON. Nothing needs to follow them, so an
// empty file can be tried too.
bool is_command_line_input(const std::uint8_t* data, std::size_t size) {
    return size >= 5 && std::string(reinterpret_cast<const char*>(data), 4) == "CLI:" &&
           (data[4] == 'T' || data[4] == 'J');
}

namespace {

// The size of the grid the run would make, as GDAL sees the file (0 when
// GDAL cannot open it: the run refuses it).  Read through GDAL's memory
// files, so that nothing of the run's own state is touched.
std::size_t grid_pixels(const std::string& bytes, bool vector) {
    // A static initialiser, so the drivers are registered once however many inputs follow.
    static const bool registered = [] {
        GDALAllRegister();
        return true;
    }();
    (void)registered;
    const std::string mem = std::string("/vsimem/talveron_fuzz_probe") + (vector ? ".geojson" : ".tif");
    // FALSE leaves the buffer with the caller: GDAL reads bytes in place, so the string has to
    // live until VSIUnlink below.
    VSILFILE* f = VSIFileFromMemBuffer(mem.c_str(), reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                       static_cast<vsi_l_offset>(bytes.size()), FALSE);
    if (f == nullptr) return 0;
    VSIFCloseL(f);
    // Damaged files are expected here; without the quiet handler GDAL would print an error for
    // them on the real stderr.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    std::size_t pixels = 0;
    GDALDatasetH ds = GDALOpenEx(mem.c_str(), (vector ? GDAL_OF_VECTOR : GDAL_OF_RASTER) | GDAL_OF_READONLY, nullptr,
                                 nullptr, nullptr);
    if (ds != nullptr) {
        if (!vector) {
            pixels = static_cast<std::size_t>(GDALGetRasterXSize(ds)) * static_cast<std::size_t>(GDALGetRasterYSize(ds));
        } else if (GDALDatasetGetLayerCount(ds) > 0) {
            OGREnvelope e;
            if (OGR_L_GetExtent(GDALDatasetGetLayer(ds, 0), &e, TRUE) == OGRERR_NONE) {
                // The extent is widened to whole units and both ends count: x from 0.2 to 9.5
                // becomes 0..10, which is 11 columns.
                const double w = std::ceil(e.MaxX) - std::floor(e.MinX) + 1, h = std::ceil(e.MaxY) - std::floor(e.MinY) + 1;
                // Converting a double too large for size_t is undefined, so huge or non-finite
                // extents become SIZE_MAX, which the caller's limit turns away.
                pixels = std::isfinite(w * h) && w * h < 1e15 ? static_cast<std::size_t>(w * h) : SIZE_MAX;
            }
        }
        GDALClose(ds);
    }
    CPLPopErrorHandler();
    VSIUnlink(mem.c_str());
    return pixels;
}

}  // namespace

Outcome run_command_line(const std::uint8_t* data, std::size_t size) {
    Outcome o;
    if (!is_command_line_input(data, size)) return o;
    const bool vector = data[4] == 'J';
    const std::string bytes(reinterpret_cast<const char*>(data) + 5, size - 5);
    // A file GDAL cannot open counts as 0 pixels and passes, so the program's refusal of it is
    // tested as well.
    if (grid_pixels(bytes, vector) > max_command_line_pixels) return o;
    o.ran = true;
    const fs::path& root = scratch_root();
    const fs::path dir = root / "c";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path in = dir / (vector ? "c.geojson" : "c.tif"), dem = dir / "dem.tif";
    put(in, bytes);
    // An older DEM stands at the output path: a successful run has to replace it, a failed one to
    // leave it alone.
    put(dem, "earlier DEM\n");
    std::vector<std::string> args = {"talveron", "-q"};
    // The step of 1 goes with grid_pixels, which counts one cell per unit of the extent.
    if (vector) args.insert(args.end(), {"-a", "alt", "-tr", "1"});
    args.insert(args.end(), {in.string(), dem.string()});
    std::vector<const char*> argv;
    // The pointers refer into args, which must not change from here on.
    for (const auto& a : args) argv.push_back(a.c_str());

    const bool capture = std::getenv("TALVERON_FUZZ_STDERR") == nullptr;
    int saved = -1;
    const fs::path err_file = root / "stderr";
    if (capture) {
        // Same order as in run_capturing: flush, switch, run, flush, restore, read.
        std::fflush(stderr);
        const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    o.status = command_line_main(static_cast<int>(argv.size()), argv.data());
    set_quiet(false);  // as the dialogue's runs expect it
    if (capture) {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        o.err = get(err_file);
    }

    // A lambda, so that each check can return its message at once and the first one found becomes
    // the problem.
    auto problem = [&]() -> std::string {
        // The command line has one status more than the dialogue: 2 is accepted too.
        if (o.status < 0 || o.status > 2) return "exit status " + std::to_string(o.status);
        if (capture) {
            if (o.status != 0 && o.err.empty()) return "refused without a message";
            if (!o.err.empty() && o.err.back() != '\n') return "stderr does not end a line";
            std::istringstream lines(o.err);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("talveron: ", 0) != 0 || line.size() == 10) return "stderr line '" + line + "'";
            }
        }
        if (get(in) != bytes) return "input changed";
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            // Any name with a leading dot counts as a leftover here, whatever its ending.
            if (n[0] == '.') return "hidden file " + n + " left";
            // GDAL may write an .aux.xml file beside a raster, so that one is allowed.
            if (n != in.filename().string() && n != "dem.tif" && n != "dem.tif.aux.xml") return "unexpected file " + n;
        }
        if (o.status != 0) return get(dem) == "earlier DEM\n" ? "" : "the earlier DEM changed";
        CPLPushErrorHandler(CPLQuietErrorHandler);
        // The result is opened with GDAL itself, which shows that the file can be read and is not
        // just present.
        GDALDatasetH ds = GDALOpen(dem.c_str(), GA_ReadOnly);
        CPLPopErrorHandler();
        if (ds == nullptr) return "the DEM written is not a GeoTIFF GDAL opens";
        const int bands = GDALGetRasterCount(ds);
        GDALClose(ds);
        return bands == 1 ? "" : "the DEM has " + std::to_string(bands) + " bands";
    };
    o.problem = problem();
    return o;
}

Outcome run_bytes(const std::uint8_t* data, std::size_t size) {
    // The prefix is tested first, so dialogue data whose descriptor begins with CLI:T or CLI:J
    // never reaches split.
    if (is_command_line_input(data, size)) return run_command_line(data, size);
    return run(split(data, size));
}

}  // namespace fuzz_entry
