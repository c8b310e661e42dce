// refined_surface: the phases of a run, in memory, on a contour raster, with
// any set of refined steps, writing the final surface as 32-bit floats: the
// accuracy benchmark's way to score the refined surface with its fractions
// and each step alone, and a model of how a 32-bit float output is made.
//
//   refined_surface IN_c4.raw LINES COLS LOWER UPPER INTERVAL SMOOTHING OUT.f32 [STEPS]
//
// STEPS: "all" (the default: every step, contours kept), "none", or a
// comma-separated list of mixed, shaped, first, fractions, centred, curved,
// smooth-contours.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "averaging.h"
#include "dilation.h"
#include "interpolation.h"
#include "refined.h"
#include "run.h"
#include "sourcemap.h"
#include "zones.h"

namespace {

[[noreturn]] void fail(const std::string& m) {
    std::fprintf(stderr, "refined_surface: %s\n", m.c_str());
    std::exit(2);
}

RefinedSteps parse_steps(const std::string& text) {
    RefinedSteps s;
    if (text == "none") return s;
    if (text == "all") {
        s.mixed_zones = s.shaped_ends = s.first_line_column = s.fractions = s.centred_smoothing = true;
        s.curved_bands = true;
        return s;
    }
    std::stringstream in(text);
    for (std::string w; std::getline(in, w, ',');) {
        if (w == "mixed") s.mixed_zones = true;
        else if (w == "shaped") s.shaped_ends = true;
        else if (w == "first") s.first_line_column = true;
        else if (w == "fractions") s.fractions = true;
        else if (w == "centred") s.centred_smoothing = true;
        else if (w == "curved") s.curved_bands = true;
        else if (w == "smooth-contours") s.smooth_contours = true;
        else fail("unknown step '" + w + "'");
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9 || argc > 10) fail("usage: refined_surface IN_c4.raw LINES COLS LOWER UPPER INTERVAL SMOOTHING OUT.f32 [STEPS]");
    const int lines = std::atoi(argv[2]);
    const int cols = std::atoi(argv[3]);
    const int maille = std::atoi(argv[7]);
    std::vector<int> input(static_cast<std::size_t>(lines) * cols);
    {
        std::ifstream f(argv[1], std::ios::binary);
        if (!f.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size() * 4))) {
            fail(std::string("cannot read ") + argv[1]);
        }
    }
    Run run;
    std::ostringstream console;
    run.out = &console;
    if (!make_grids(run, lines, cols)) fail("out of memory");
    if (!set_band_table(run, std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]))) fail("bad band table");
    run.refined = parse_steps(argc == 10 ? argv[9] : "all");
    const auto load = [&] {
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) run.itab[i][j] = input[static_cast<std::size_t>(i) * cols + j];
    };
    // The driver's order of phases.
    load();
    plages(run, run.nbplage);
    load();
    mark_input_pixels(run);
    prepare_refined_interpolation(run);
    interpolate_bands(run);
    mark_filled_pixels(run, source_interpolated);
    dilation_phase(run);
    mark_filled_pixels(run, source_dilation);
    residual_averaging(run);
    mark_filled_pixels(run, source_averaging);
    RefinedSurface surface;
    refine_surface(run, surface);
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j) run.itab1[i][j] = run.itab[i][j];
    refined_smoothing_phase(run, surface, maille);
    // The 32-bit float result: the refined surface, or the integer grid
    // when no step is on.
    std::vector<float> out(input.size());
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < cols; ++j) {
            const std::size_t p = static_cast<std::size_t>(i) * cols + j;
            out[p] = surface.z.empty() ? static_cast<float>(run.itab1[i][j]) : surface.z[p];
        }
    std::ofstream f(argv[8], std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    if (!f) fail(std::string("cannot write ") + argv[8]);
    return 0;
}
