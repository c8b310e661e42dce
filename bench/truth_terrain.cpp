// truth_terrain: writes the synthetic terrain itself, before any contour is
// drawn, as a grid of 32-bit floats: the truth against which the accuracy
// benchmark scores the surfaces rebuilt from its contours.
//
//   truth_terrain --size LINESxCOLS --seed N [--relief N] [--half-beyond] OUT.f32
//
// The altitudes are those from which synth_contours draws its lines: the
// terrain of synth_terrain.h scaled to the relief over its 256 x 256 sample
// grid, sampled at the pixel centres, with the lower-left half sunk below
// the lowest level when asked.  The lowest level is taken as synth_contours
// takes it for its default band count; the half variant sinks towards one
// interval below it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "synth_terrain.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "truth_terrain: %s\n", message.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    synth::Params p;
    std::string out;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (arg == "--half-beyond") {
            p.half_beyond = true;
        } else if (arg == "--size" && n + 1 < argc) {
            if (std::sscanf(argv[++n], "%dx%d", &p.lines, &p.cols) != 2 || p.lines < 1 || p.cols < 1) {
                fail("--size takes LINESxCOLS");
            }
        } else if (arg == "--seed" && n + 1 < argc) {
            p.seed = std::strtoull(argv[++n], nullptr, 10);
        } else if (arg == "--relief" && n + 1 < argc) {
            p.relief = std::atof(argv[++n]);
        } else if (arg == "--interval" && n + 1 < argc) {
            p.interval = std::atoi(argv[++n]);
        } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
            out = arg;
        } else {
            fail("usage: truth_terrain --size LINESxCOLS --seed N [--relief N] [--interval N] [--half-beyond] OUT.f32");
        }
    }
    if (out.empty()) fail("no output file named");
    const synth::Terrain terrain(p.seed, p.roughness);
    constexpr int sample = 256;
    std::vector<double> h(static_cast<std::size_t>(sample) * sample);
    for (int i = 0; i < sample; ++i) {
        for (int j = 0; j < sample; ++j) {
            h[static_cast<std::size_t>(i) * sample + j] = terrain((j + 0.5) / sample, (i + 0.5) / sample);
        }
    }
    double hmin = h[0];
    double hmax = h[0];
    for (double v : h) {
        hmin = std::min(hmin, v);
        hmax = std::max(hmax, v);
    }
    const double scale = p.relief / (hmax - hmin);
    std::vector<double> sorted = h;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(p.below_fraction * static_cast<double>(sorted.size() - 1));
    const double p_lo = (sorted[at] - hmin) * scale;
    const auto at_hi = static_cast<std::size_t>((1.0 - p.above_fraction) * static_cast<double>(sorted.size() - 1));
    const double p_hi = (sorted[at_hi] - hmin) * scale;
    int interval = p.interval;
    if (interval <= 0) interval = std::max(1, static_cast<int>(std::floor((p_hi - p_lo) / p.bands)));
    const double lowest = std::ceil(p_lo / interval) * interval;
    // The sunken half levels out between the lowest level and the one below
    // it (never exactly on a level, where no line would be drawn).
    const double floor_alt = lowest - 0.6 * interval;

    std::vector<float> grid(static_cast<std::size_t>(p.lines) * p.cols);
    for (int i = 0; i < p.lines; ++i) {
        const double y = (i + 0.5) / p.lines;
        for (int j = 0; j < p.cols; ++j) {
            const double x = (j + 0.5) / p.cols;
            double alt = (terrain(x, y) - hmin) * scale;
            if (p.half_beyond) {
                const double d = (y - x) * 0.7071067811865476;
                const double s = synth::detail::smoothstep(d / 0.1 + 0.5);
                alt -= s * (alt - floor_alt);
            }
            grid[static_cast<std::size_t>(i) * p.cols + j] = static_cast<float>(alt);
        }
    }
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr || std::fwrite(grid.data(), sizeof(float), grid.size(), f) != grid.size() || std::fclose(f) != 0) {
        fail("cannot write " + out);
    }
    std::printf("lines %d\ncolumns %d\ninterval %d\nlowest %.0f\n", p.lines, p.cols, interval, lowest);
    return 0;
}
