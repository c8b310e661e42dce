// phase_bench: times each fast phase against its literal step-by-step
// version on the same synthetic raster, in memory, and checks that both give
// the same grids and the same console text.
//
//   phase_bench [--size N | LINESxCOLS] [--bands N] [--seed N]
//               [--repeats N] [--literal-repeats N] [--no-literal]
//
// Phases: labelling and interpolation on the ordinary terrain; dilation and
// averaging on the terrain whose lower-left half lies below the lowest
// contour (one wide empty area); smoothing of sizes 3 and 5 on the filled
// ordinary terrain.  Each fast phase runs --repeats times (median shown),
// each literal one --literal-repeats times.  Besides the table, one line per
// phase starts with "result " and holds key=value pairs for scripts.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "averaging.h"
#include "dilation.h"
#include "interpolation.h"
#include "run.h"
#include "smoothing.h"
#include "zones.h"

#include "../tools/synth_terrain.h"

#if __has_include("literal_bands.h")
#include "literal_bands.h"
// These macros are always defined, as 1 or 0, so they serve both in #if, where calls into
// literal:: must vanish when the header is absent, and in the ordinary conditions of main.
#define HAVE_LITERAL_BANDS 1
#else
#define HAVE_LITERAL_BANDS 0
#endif
#if __has_include("literal_gapfill.h")
#include "literal_gapfill.h"
#define HAVE_LITERAL_GAPFILL 1
#else
#define HAVE_LITERAL_GAPFILL 0
#endif
#if __has_include("literal_smoothing.h")
#include "literal_smoothing.h"
#define HAVE_LITERAL_SMOOTHING 1
#else
#define HAVE_LITERAL_SMOOTHING 0
#endif

namespace {

// Exit status 2 marks a run that could not be done; main keeps 1 for grids or text that differ.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "phase_bench: %s\n", message.c_str());
    std::exit(2);
}

int parse_int(const char* option, const char* text, int lo, int hi) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // end == text catches text without a number and *end catches a tail, as in "12abc". A number
    // too large for long comes back from strtol as its limit, which the range test then refuses.
    if (end == text || *end != '\0' || v < lo || v > hi) {
        fail(std::string("option ") + option + " takes an integer from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not '" + text + "'");
    }
    return static_cast<int>(v);
}

// The state of a run's grids that a phase reads, saved once and put back
// before every timed call.
struct State {
    // itab2 is saved and restored like the others, although same() has no flag for it: a phase may
    // read what an earlier one left there.
    std::vector<int> itab, itab1, itab2;
    std::vector<zone_t> tab;
};

template <typename T>
void to_rows(T** grid, const std::vector<T>& cells, int lines, int cols) {
    for (int i = 0; i < lines; ++i) {
        std::copy(cells.begin() + static_cast<std::ptrdiff_t>(i) * cols,
                  cells.begin() + static_cast<std::ptrdiff_t>(i + 1) * cols, grid[i]);
    }
}

template <typename T>
std::vector<T> from_rows(T** grid, int lines, int cols) {
    std::vector<T> cells(static_cast<std::size_t>(lines) * cols);
    for (int i = 0; i < lines; ++i) std::copy(grid[i], grid[i] + cols, cells.begin() + static_cast<std::ptrdiff_t>(i) * cols);
    return cells;
}

// The order must follow the members of State: three of the grids have the same type, so a swap
// would compile and go unnoticed.
State save(Run& run) {
    return {from_rows(run.itab, run.nb_lig, run.nb_col), from_rows(run.itab1, run.nb_lig, run.nb_col),
            from_rows(run.itab2, run.nb_lig, run.nb_col), from_rows(run.tab, run.nb_lig, run.nb_col)};
}

// Puts back the four grids and nothing else; any other field of the Run keeps what the last phase
// left in it. The State must come from a Run of the same dimensions.
void restore(Run& run, const State& s) {
    to_rows(run.itab, s.itab, run.nb_lig, run.nb_col);
    to_rows(run.itab1, s.itab1, run.nb_lig, run.nb_col);
    to_rows(run.itab2, s.itab2, run.nb_lig, run.nb_col);
    to_rows(run.tab, s.tab, run.nb_lig, run.nb_col);
}

// The grids a phase hands on; the others are its scratch, whose contents
// may differ between two exact methods.
enum Grids { kItab = 1, kItab1 = 2, kTab = 4 };

// A grid whose flag is not set counts as equal. With kItab | kTab, which is 5, itab and tab are
// compared and itab1 is passed over.
bool same(const State& a, const State& b, int grids) {
    return ((grids & kItab) == 0 || a.itab == b.itab) && ((grids & kItab1) == 0 || a.itab1 == b.itab1) &&
           ((grids & kTab) == 0 || a.tab == b.tab);
}

// A Run over the raster's grid with its band table, itab holding the
// raster.
struct Bench {
    // run.out will point at the console member of this same object, so a Bench has to stay where
    // it was built.
    Run run;
    std::ostringstream console;
    synth::Contours contours;

    explicit Bench(const synth::Contours& c) : contours(c) {
        run.out = &console;
        if (!make_grids(run, c.lines, c.cols)) fail("cannot allocate the grids");
        if (!set_band_table(run, c.lowest, c.highest, c.interval)) fail("cannot build the band table");
        to_rows(run.itab, c.raster, c.lines, c.cols);
    }
};

// One phase's result: the median time, with the grids and text of the last repeat. The default
// value, zero and empty, stands in for a literal run that was skipped.
struct Timing {
    double median = 0;
    State after;
    std::string console;
};

// Needs at least one value, which the lower bound of 1 on both repeat options ensures. It sorts
// its own copy: 0.4, 0.1, 0.2 gives 0.2, and 0.1, 0.2, 0.4, 0.5 gives (0.2 + 0.4) / 2 = 0.3.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs phase() `repeats` times from the state `before`, and keeps the state
// and console text that the last call left.
Timing time_phase(Bench& b, const State& before, int repeats, const std::function<void(Run&)>& phase) {
    std::vector<double> seconds;
    Timing t;
    for (int r = 0; r < repeats; ++r) {
        // Restoring the grids and emptying the console stay outside the clock. Without them a
        // repeat would work on its predecessor's output and the text would pile up, so the
        // comparison with a single literal run would fail.
        restore(b.run, before);
        b.console.str("");
        const auto start = std::chrono::steady_clock::now();
        phase(b.run);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    t.median = median_of(seconds);
    t.after = save(b.run);
    t.console = b.console.str();
    return t;
}

struct Options {
    int lines = 300;
    int cols = 300;
    int bands = 30;
    std::uint64_t seed = 1;
    int repeats = 5;
    int literal_repeats = 1;
    bool literal = true;
};

// Prints a table row as each phase ends, and holds back the key=value lines until results() so
// that they do not break up the table. It keeps a reference to the Options, which must outlive it.
class Report {
public:
    explicit Report(const Options& o) : o_(o) {
        std::printf("%-26s %-7s %12s %12s %13s  %s\n", "phase", "terrain", "fast (s)", "literal (s)", "literal/fast",
                    "identical");
    }

    // A null literal means that it was not run: the row shows dashes and "n/a", nothing is counted
    // as a mismatch, and why_not gives the reason.
    void line(const char* phase, const char* terrain, int grids, const Timing& fast, const Timing* literal,
              const char* why_not) {
        char lit[32] = "-", ratio[32] = "-";
        const char* identical = "n/a";
        if (literal != nullptr) {
            std::snprintf(lit, sizeof lit, "%.4f", literal->median);
            // The floor of 1e-9 avoids a division by zero when the clock sees no time pass. A
            // literal time of 2.0 s against a fast one of 0.05 s prints 40.0.
            std::snprintf(ratio, sizeof ratio, "%.1f", literal->median / std::max(fast.median, 1e-9));
            // Both the chosen grids and the console text must agree; a difference in either one
            // gives "NO".
            identical = same(fast.after, literal->after, grids) && fast.console == literal->console ? "yes" : "NO";
            if (identical[0] == 'N') mismatches_ += 1;
        }
        std::printf("%-26s %-7s %12.4f %12s %13s  %s%s%s\n", phase, terrain, fast.median, lit, ratio, identical,
                    why_not != nullptr ? "  " : "", why_not != nullptr ? why_not : "");
        char result[512];
        std::snprintf(result, sizeof result,
                      "result phase=%s terrain=%s lines=%d cols=%d bands=%d fast=%.6f literal=%s ratio=%s "
                      "identical=%s repeats=%d literal_repeats=%d\n",
                      phase, terrain, o_.lines, o_.cols, o_.bands, fast.median,
                      literal != nullptr ? lit : "skipped", literal != nullptr ? ratio : "skipped", identical,
                      o_.repeats, literal != nullptr ? o_.literal_repeats : 0);
        results_ += result;
        // Shows the row at once even when the output goes to a pipe or a file, since the next
        // phase may take long.
        std::fflush(stdout);
    }
    // The key=value lines, after the table.
    void results() const { std::fputs(results_.c_str(), stdout); }
    int mismatches() const { return mismatches_; }

private:
    const Options& o_;
    int mismatches_ = 0;
    std::string results_;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        // Options without a value are dealt with first, because everything below this point
        // consumes the next argument. When an option is repeated, the last one wins.
        if (arg == "--no-literal") {
            o.literal = false;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::puts("usage: phase_bench [--size N | LINESxCOLS] [--bands N] [--seed N] [--repeats N] "
                      "[--literal-repeats N] [--no-literal]");
            std::exit(0);
        }
        if (n + 1 >= argc) fail("option " + arg + " needs a value");
        const char* v = argv[++n];
        if (arg == "--size") {
            // "300x200" is cut at the x into 300 lines and 200 columns; a lone number gives a
            // square. Each part passes through parse_int, so "300x" is refused.
            const char* x = std::strchr(v, 'x');
            if (x == nullptr) {
                o.lines = o.cols = parse_int("--size", v, 8, 20000);
            } else {
                o.lines = parse_int("--size", std::string(v, x).c_str(), 8, 20000);
                o.cols = parse_int("--size", x + 1, 8, 20000);
            }
        } else if (arg == "--bands") {
            o.bands = parse_int("--bands", v, 1, 65535);
        } else if (arg == "--seed") {
            // The upper limit is 2^30, so the seed still fits the int that main prints.
            o.seed = static_cast<std::uint64_t>(parse_int("--seed", v, 0, 1 << 30));
        } else if (arg == "--repeats") {
            o.repeats = parse_int("--repeats", v, 1, 1000);
        } else if (arg == "--literal-repeats") {
            o.literal_repeats = parse_int("--literal-repeats", v, 1, 1000);
        } else {
            fail("unknown option " + arg);
        }
    }
    return o;
}

// Both terrains come from the same seed, size and band count and differ only in half_beyond; the
// other parameters keep their defaults.
synth::Contours terrain(const Options& o, bool half_beyond) {
    synth::Params p;
    p.lines = o.lines;
    p.cols = o.cols;
    p.seed = o.seed;
    p.bands = o.bands;
    p.half_beyond = half_beyond;
    return synth::make_contours(p);
}

// Dilation, then averaging from the fast dilation's result, each against
// its literal version, and their sum.  Returns the filled grids.
State gap_filling(Bench& b, const State& interpolated, const char* terrain, const Options& o, Report& report,
                  bool literal, const char* absent) {
    const Timing dil = time_phase(b, interpolated, o.repeats, [](Run& r) { dilation_phase(r); });
    Timing dil_lit;
#if HAVE_LITERAL_GAPFILL
    if (literal) dil_lit = time_phase(b, interpolated, o.literal_repeats, [](Run& r) { literal::dilation_phase(r); });
#endif
    report.line("dilation", terrain, kItab, dil, literal ? &dil_lit : nullptr, literal ? nullptr : absent);
    // Both averaging versions start from the fast dilation's grids, so a fault in the literal
    // dilation cannot show up as a difference in averaging.
    const Timing avg = time_phase(b, dil.after, o.repeats, [](Run& r) { residual_averaging(r); });
    Timing avg_lit;
#if HAVE_LITERAL_GAPFILL
    if (literal) avg_lit = time_phase(b, dil.after, o.literal_repeats, [](Run& r) { literal::residual_averaging(r); });
#endif
    report.line("averaging", terrain, kItab, avg, literal ? &avg_lit : nullptr, literal ? nullptr : absent);
    // Adds the two medians, keeps the grids of the second phase and joins the texts in running
    // order. A difference in averaging, or in the dilation's text, is therefore counted again on
    // the gap_filling row.
    auto sum = [](const Timing& a, const Timing& z) {
        Timing t;
        t.median = a.median + z.median;
        t.after = z.after;
        t.console = a.console + z.console;
        return t;
    };
    const Timing both = sum(dil, avg);
    // When the literal runs are off this adds two empty Timings; the null pointer passed below
    // keeps the result from being read.
    const Timing both_lit = sum(dil_lit, avg_lit);
    report.line("gap_filling", terrain, kItab, both, literal ? &both_lit : nullptr, literal ? nullptr : absent);
    return avg.after;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
#if defined(NDEBUG) && defined(__OPTIMIZE__)
    const char* build = "optimised";
#else
    const char* build = "NOT OPTIMISED: figures are not representative";
#endif
    std::printf("phase_bench: %d x %d, %d bands, seed %d, %d threads, build %s\n", o.lines, o.cols, o.bands,
                static_cast<int>(o.seed), omp_get_max_threads(), build);
    // The first letter tells the two build texts apart: "optimised" begins with a small o, "NOT
    // OPTIMISED" does not.
    std::printf("build optimised=%s\n", build[0] == 'o' ? "yes" : "no");
    const bool lit_bands = o.literal && HAVE_LITERAL_BANDS;
    const bool lit_gapfill = o.literal && HAVE_LITERAL_GAPFILL;
    const bool lit_smoothing = o.literal && HAVE_LITERAL_SMOOTHING;
    // Used only where a literal version does not run. If the user did not switch them off, the one
    // reason left is that its header was absent at build time.
    const char* absent = o.literal ? "literal version not built" : "literal runs not asked";
    Report report(o);

    // Ordinary terrain: labelling, interpolation, then gap filling to get
    // the grid that the smoothing reads.
    Bench b(terrain(o, false));
    const State input = save(b.run);
    // Read once before any labelling, so that every repeat and both versions get the same
    // argument; restore() would not put this field back.
    const int nbplage = b.run.nbplage;
    const Timing label = time_phase(b, input, o.repeats, [&](Run& r) { plages(r, nbplage); });
    Timing label_lit;
#if HAVE_LITERAL_BANDS
    if (lit_bands) label_lit = time_phase(b, input, o.literal_repeats, [&](Run& r) { literal::plages(r, nbplage); });
#endif
    report.line("labelling", "normal", kTab, label, lit_bands ? &label_lit : nullptr, lit_bands ? nullptr : absent);

    // The interpolation reads the restored raster with the zone map.
    State labelled = label.after;
    // Labelling is judged on tab alone, so whatever it leaves in itab is not relied upon.
    labelled.itab = input.itab;
    const Timing interp = time_phase(b, labelled, o.repeats, [](Run& r) { interpolate_bands(r); });
    Timing interp_lit;
#if HAVE_LITERAL_BANDS
    if (lit_bands) interp_lit = time_phase(b, labelled, o.literal_repeats, [](Run& r) { literal::interpolate_bands(r); });
#endif
    report.line("interpolation", "normal", kItab | kTab, interp, lit_bands ? &interp_lit : nullptr, lit_bands ? nullptr : absent);

    const State filled = gap_filling(b, interp.after, "normal", o, report, lit_gapfill, absent);
    State smooth_in = filled;
    // The smoothing starts with itab1 equal to the filled itab, and itab1 is the grid compared
    // afterwards. Sizes 3 and 5 both start from this state, so the second does not smooth the
    // first one's result.
    smooth_in.itab1 = smooth_in.itab;
    for (int n : {3, 5}) {
        const std::string name = "smoothing_" + std::to_string(n);
        const Timing fast = time_phase(b, smooth_in, o.repeats, [n](Run& r) { smoothing_phase(r, n); });
        Timing lit;
#if HAVE_LITERAL_SMOOTHING
        if (lit_smoothing) lit = time_phase(b, smooth_in, o.literal_repeats, [n](Run& r) { literal::smoothing_phase(r, n); });
#endif
        report.line(name.c_str(), "normal", kItab1, fast, lit_smoothing ? &lit : nullptr, lit_smoothing ? nullptr : absent);
    }

    // Half the raster below the lowest contour: the gap filling's hard case.
    Bench h(terrain(o, true));
    const State h_input = save(h.run);
    const int h_bands = h.run.nbplage;
    // On this terrain labelling and interpolation only prepare the input of the gap filling: they
    // run once, and their times are not reported.
    const Timing h_label = time_phase(h, h_input, 1, [&](Run& r) { plages(r, h_bands); });
    State h_labelled = h_label.after;
    h_labelled.itab = h_input.itab;
    const Timing h_interp = time_phase(h, h_labelled, 1, [](Run& r) { interpolate_bands(r); });
    gap_filling(h, h_interp.after, "half", o, report, lit_gapfill, absent);

    report.results();
    // Phases whose literal version was skipped are not counted, so a run with --no-literal ends
    // with status 0.
    if (report.mismatches() > 0) {
        std::fprintf(stderr, "phase_bench: %d phase(s) differ from their literal version\n", report.mismatches());
        return 1;
    }
    return 0;
}
