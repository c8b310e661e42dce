// synth_contours: writes a synthetic contour raster, its descriptor and the
// answers that drive a talveron run over it.
//
//   synth_contours [--size LINESxCOLS] [--seed N] [--bands N | --interval N]
//                  [--smoothing N] [--half-beyond] [--relief N]
//                  [--pixel-size N] [--root DIR] [--folder NAME] [--name NAME]
//   synth_contours --demo [--root DIR]
//
// Files: ROOT/FOLDER/NAME_c4.raw, NAME_c4.txt and NAME.answers.  ROOT is
// --root, else $TALVERON_IMAGES, else ./images, as for talveron itself.
// The levels used are printed on stdout as "key value" lines.
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "synth_terrain.h"

namespace {

namespace fs = std::filesystem;

// The settings parse hands to main. The defaults below are repeated by hand in the usage text, and
// those of params live in synth::Params, so a changed default has to be changed in both places.
struct Options {
    synth::Params params;
    int smoothing = 1;
    int pixel_size = 20;
    // Empty means not given; parse fills it from the environment or with "images", so main never
    // sees it empty.
    std::string root;
    std::string folder = "synth";
    std::string name = "terrain";
    bool demo = false;
};

const char* const usage =
    "usage: synth_contours [options]\n"
    "  --size LINESxCOLS   raster size (default 1000x1000)\n"
    "  --seed N            terrain seed (default 1)\n"
    "  --bands N           number of bands between the lowest and highest contour (default 30)\n"
    "  --interval N        contour interval instead of a band count\n"
    "  --smoothing N       smoothing size written into the answers (default 1)\n"
    "  --half-beyond       sink the lower-left half of the raster below the lowest contour\n"
    "  --relief N          altitude span of the terrain (default 3000)\n"
    "  --pixel-size N      pixel size written into the descriptor (default 20)\n"
    "  --root DIR          images root (default $TALVERON_IMAGES, else ./images)\n"
    "  --folder NAME       folder under the root (default synth)\n"
    "  --name NAME         file name, without suffix (default terrain)\n"
    "  --demo              the demonstration raster: ROOT/demo/valle_c4.raw, 200 x 300, 12 bands (600 to 1800 by 100)\n";

// Ends the program with status 2. std::exit does not unwind the stack, so destructors of the
// callers' local objects do not run; the writers below close their streams before they call this.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "synth_contours: %s\n", message.c_str());
    std::exit(2);
}

// Takes the whole text as a decimal integer with lo and hi both allowed. The bounds callers pass
// also keep their narrowing casts free of loss.
long long parse_number(const std::string& option, const char* text, long long lo, long long hi) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // strtoll reports overflow only through errno, hence the reset above. end == text catches text
    // without digits, and *end catches leftovers: "12k" stops at the k and is refused.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        fail("option " + option + " takes an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
             ", not '" + text + "'");
    }
    return v;
}

// Reads the options in any order, a repeated one replacing its earlier value, and settles the demo
// values and the root only after the loop, when everything given is known.
Options parse(int argc, char** argv) {
    Options o;
    bool size_given = false;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (arg == "--demo") {
            o.demo = true;
            continue;
        }
        if (arg == "--half-beyond") {
            o.params.half_beyond = true;
            continue;
        }
        // From here on the next argument is consumed as a value, whatever it looks like. A switch
        // without a value has to be handled above this line, or it would swallow its neighbour.
        if (n + 1 >= argc) fail("option " + arg + " needs a value (--help lists the options)");
        const char* value = argv[++n];
        if (arg == "--size") {
            // Splits at the first x: "200x300" gives "200" and "300". With "2x3x4" the second part
            // is "3x4", which parse_number refuses.
            const char* x = std::strchr(value, 'x');
            if (x == nullptr) fail("option --size takes LINESxCOLS, e.g. 2000x3000, not '" + std::string(value) + "'");
            o.params.lines = static_cast<int>(parse_number(arg, std::string(value, x).c_str(), 1, 100000));
            o.params.cols = static_cast<int>(parse_number(arg, x + 1, 1, 100000));
            size_given = true;
        } else if (arg == "--seed") {
            o.params.seed = static_cast<std::uint64_t>(parse_number(arg, value, 0, 1LL << 62));
        } else if (arg == "--bands") {
            o.params.bands = static_cast<int>(parse_number(arg, value, 1, 65535));
            // Drops an interval given earlier: "--interval 50 --bands 12" ends with interval 0 and
            // bands 12. In the opposite order both values stay set.
            o.params.interval = 0;
        } else if (arg == "--interval") {
            o.params.interval = static_cast<int>(parse_number(arg, value, 1, 1000000));
        } else if (arg == "--smoothing") {
            o.smoothing = static_cast<int>(parse_number(arg, value, -1000, 1000));
        } else if (arg == "--relief") {
            o.params.relief = static_cast<double>(parse_number(arg, value, 1, 1000000));
        } else if (arg == "--pixel-size") {
            o.pixel_size = static_cast<int>(parse_number(arg, value, -2147483647LL, 2147483647LL));
        } else if (arg == "--root") {
            o.root = value;
        } else if (arg == "--folder") {
            o.folder = value;
        } else if (arg == "--name") {
            o.name = value;
        } else {
            fail("unknown option " + arg + " (--help lists the options)");
        }
    }
    // Both names become parts of a path and are passed on for the answers, where the dialogue's
    // words are separated by blanks. A separator or ".." would lead out of the chosen folder, and
    // a blank would split one answer into two. The root is not held to this.
    const auto plain = [](const std::string& w) {
        return !w.empty() && w != "." && w != ".." && w.find_first_of("/\\ \t\n") == std::string::npos;
    };
    if (!plain(o.folder)) fail("the folder '" + o.folder + "' must be a plain name without separators or blanks");
    if (!plain(o.name)) fail("the name '" + o.name + "' must be a plain name without separators or blanks");
    if (o.demo) {
        // A small valley between wooded hills: 200 x 300 pixels, contours
        // every 100 from a few hundred up, a three-point smoothing.
        if (size_given) fail("--demo has a fixed size");
        // Set after the loop, so these values win over options given before or after --demo. Only
        // --size is refused; --seed, --interval, --relief, --smoothing, --folder and --name are
        // replaced silently, while --root, --pixel-size and --half-beyond still count.
        o.params.lines = 200;
        o.params.cols = 300;
        o.params.seed = 7;
        o.params.interval = 100;
        o.params.relief = 2200;
        o.params.roughness = 0.3;
        o.smoothing = 3;
        o.folder = "demo";
        o.name = "valle";
    }
    if (o.root.empty()) {
        const char* env = std::getenv("TALVERON_IMAGES");
        // A variable that is set but empty counts as unset. The fallback is relative to the
        // current folder, and main compares against this exact word.
        o.root = (env != nullptr && *env != '\0') ? env : "images";
    }
    return o;
}

void write_file(const fs::path& path, const void* data, std::size_t size, bool binary) {
    std::ofstream out(path, binary ? std::ios::binary : std::ios::openmode{});
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Buffered data may reach the disk only at the close, so the stream is tested afterwards. A
    // failed open or write leaves the same failed state and is reported here too.
    out.close();
    if (!out) fail("cannot write " + path.string() + ": " + std::strerror(errno));
}

// The raster as little-endian 32-bit values, a million pixels at a time.
void write_raster(const fs::path& path, const synth::Contours& c) {
    std::ofstream out(path, std::ios::binary);
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::vector<unsigned char> bytes(4 * piece);
    // A failed write ends the loop early, and the test after the close reports it.
    for (std::size_t first = 0; first < c.raster.size() && out; first += piece) {
        // The last piece may be short: 2000 x 3000 is 6000000 pixels, five full pieces of 1048576
        // and one of 757120.
        const std::size_t n = std::min(piece, c.raster.size() - first);
        for (std::size_t k = 0; k < n; ++k) {
            // Shifting an unsigned value gives the same byte order on every host and keeps
            // negative altitudes in two's complement: 258 becomes 2, 1, 0, 0 and -1 becomes four
            // bytes of 255.
            const auto u = static_cast<std::uint32_t>(c.raster[first + k]);
            bytes[4 * k] = static_cast<unsigned char>(u);
            bytes[4 * k + 1] = static_cast<unsigned char>(u >> 8);
            bytes[4 * k + 2] = static_cast<unsigned char>(u >> 16);
            bytes[4 * k + 3] = static_cast<unsigned char>(u >> 24);
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(4 * n));
    }
    out.close();
    if (!out) fail("cannot write " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

// Nothing is created on disk until the options have been checked and the terrain has been made, so
// a failure in either leaves no files behind.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const auto start = std::chrono::steady_clock::now();
    synth::Contours c;
    try {
        c = synth::make_contours(o.params);
    } catch (const std::exception& e) {
        // Running out of memory on a huge --size also arrives here, since std::bad_alloc is a
        // std::exception.
        fail(e.what());
    }

    const fs::path folder = fs::path(o.root) / o.folder;
    std::error_code ec;
    // A folder that already exists is no error. This has to come before the writing, because an
    // ofstream does not create missing folders.
    fs::create_directories(folder, ec);
    if (ec) fail("cannot create the folder " + folder.string() + ": " + ec.message());
    const fs::path raster = folder / (o.name + "_c4.raw");
    const fs::path descriptor = folder / (o.name + "_c4.txt");
    const fs::path answers = folder / (o.name + ".answers");
    // The per-pixel bands are not needed any more; the raster goes out in
    // pieces, so that a billion-pixel raster needs no second copy.
    std::vector<std::int32_t>().swap(c.band);
    // c.band is empty from here on; code added below cannot read it.
    write_raster(raster, c);
    const std::string desc = synth::descriptor_text(c, o.pixel_size);
    write_file(descriptor, desc.data(), desc.size(), false);
    const std::string ans = synth::answers_text(c, o.folder, o.name, o.smoothing);
    write_file(answers, ans.data(), ans.size(), false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // One factor is converted before the product: 100000 x 100000 is 10000000000, too large for an
    // int.
    const double pixels = static_cast<double>(c.lines) * c.cols;
    // The demo prints instructions for a person and returns before the "key value" lines, so a
    // script gets none of them.
    if (o.demo) {
        std::printf("Wrote %s and %s (%d lines x %d columns, pixel size %d).\n", raster.string().c_str(),
                    descriptor.string().c_str(), c.lines, c.cols, o.pixel_size);
        // Compares text, not folders: "./images" takes the other branch, which names the variable
        // explicitly.
        if (o.root == "images") {
            std::printf("Run talveron from this folder and answer:\n");
        } else {
            std::printf("Run talveron with TALVERON_IMAGES=%s and answer:\n", o.root.c_str());
        }
        std::printf("  folder %s, file %s, 0 (keep the name), lowest %d, highest %d, interval %d, smoothing %d\n",
                    o.folder.c_str(), o.name.c_str(), c.lowest, c.highest, c.interval, o.smoothing);
        std::printf("or let the answers file type them: talveron < %s\n", answers.string().c_str());
        return 0;
    }
    // A path may contain blanks, so the value is everything after the first blank of the line.
    std::printf("raster %s\n", raster.string().c_str());
    std::printf("descriptor %s\n", descriptor.string().c_str());
    std::printf("answers %s\n", answers.string().c_str());
    std::printf("lines %d\ncolumns %d\n", c.lines, c.cols);
    std::printf("lowest %d\nhighest %d\ninterval %d\nbands %d\n", c.lowest, c.highest, c.interval, c.bands);
    std::printf("contour_pixels %lld\n", static_cast<long long>(c.contour_pixels));
    std::printf("merged_pixels %lld\n", static_cast<long long>(c.merged_pixels));
    // A share of all pixels, not a percentage: 15000 of 60000 prints as 0.2500.
    std::printf("below_lowest_fraction %.4f\n", static_cast<double>(c.below_lowest_pixels) / pixels);
    std::printf("above_highest_fraction %.4f\n", static_cast<double>(c.above_highest_pixels) / pixels);
    // Covers making the terrain and writing the three files, not reading the options.
    std::printf("seconds %.3f\n", seconds);
    return 0;
}
