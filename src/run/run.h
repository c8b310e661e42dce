// The data of one run of talveron: grids, band table, counters and the
// console stream, in one structure that every phase receives.  It holds no
// file: the driver keeps the run's files beside it.
//
// A real run builds it in the dialogue; a test builds a small one in memory
// with make_grids() and a string stream as console.
//
// The grids change hands from phase to phase.  Who writes each, and what it
// holds there (the phases' structures of phase_grids.h say it in code: each
// phase is handed only the grids of its row, under these roles, read-only
// where it only reads):
//
// | phase                | itab                 | itab1                | itab2           | itab3            | tab                    |
// |----------------------|----------------------|----------------------|-----------------|------------------|------------------------|
// | first read           | input raster         |                      |                 |                  |                        |
// | zone labelling       | zone marks (band no.)|                      |                 |                  | zone map (band or 0)   |
// | markers undone       | input raster again   |                      |                 | source map: 1, 0 | (zone map kept)        |
// | band interpolation   | merged grid          | scratch (contour no.)| merged grid     | source map: 2    | lower contours stamped |
// | census of areas      | read                 |                      |                 | source map: 5    | read                   |
// | dilation             | newly filled pixels  | working (layers)     | working (grown) | source map: 3    |                        |
// | averaging            | filled in place      |                      |                 | source map: 4    |                        |
// | hand-over            | read                 | copy of itab         |                 |                  |                        |
// | smoothing (size > 1) | read                 | smoothed grid        |                 |                  |                        |
// | output               |                      | read: final grid     |                 | read: source map |                        |
//
// The source map (codes of sourcemap.h) lives in itab3 from the undoing of
// the zone markers until it is written out.  The output encodes the 1- and 2-byte rasters a
// strip at a time from itab1, into buffers of its own.  The refined steps
// (phases/refined), after the averaging, write itab and itab3 and take
// itab1 and itab2 as working grids.
#ifndef TALVERON_RUN_H
#define TALVERON_RUN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Marker of a pixel without altitude in the 32-bit grids.
inline constexpr int empty_value = 10000000;

// Zone-map cells are 16 bits wide, so the band table may hold this many
// bands (realistic maps have several hundred).
using zone_t = unsigned short;
inline constexpr int max_bands = 65535;

// Switches of the refined surface (phases/refined/refined.h), one per
// step; all off for the standard surface.
struct RefinedSteps {
    bool mixed_zones = false;
    bool shaped_ends = false;
    bool first_line_column = false;
    bool fractions = false;
    bool centred_smoothing = false;
    bool smooth_contours = false;  // with centred_smoothing: contour pixels smoothed too
    bool curved_bands = false;
    bool any() const {
        return mixed_zones || shaped_ends || first_line_column || fractions || centred_smoothing || curved_bands;
    }
    // Every step on (the refined surface); contour pixels kept.
    static RefinedSteps all() {
        RefinedSteps s;
        s.mixed_zones = s.shaped_ends = s.first_line_column = s.fractions = s.centred_smoothing = true;
        s.curved_bands = true;
        return s;
    }
};

// An allocator whose vectors leave their new elements unwritten when no
// value is given (vector(n), resize(n)): for grids and lists every element
// of which is written next, often on several threads, instead of once more
// on one.
template <typename T>
struct UnwrittenAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    UnwrittenAllocator() = default;
    template <typename U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using FloatValues = std::vector<float, UnwrittenAllocator<float>>;

// One float per pixel for the refined steps, allocated without being
// filled, so that the parallel loop that fills it also touches its pages
// first (a plain vector would zero it on one thread).  Its buffer may be
// handed on (values.swap) to the refined surface once read.
struct PixelFloats {
    FloatValues values;
    bool empty() const { return values.empty(); }
    float* data() { return values.data(); }
    const float* data() const { return values.data(); }
    float& operator[](std::size_t k) { return values[k]; }
    const float& operator[](std::size_t k) const { return values[k]; }
    void allocate(std::size_t n) { FloatValues(n).swap(values); }  // unfilled
    void release() { FloatValues().swap(values); }
};

struct Run {
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    // Console: the dialogue and progress messages (stdout in a real run).
    std::ostream* out = nullptr;

    // Grid dimensions and the pixel size carried to the descriptors.
    int nb_lig = 0;
    int nb_col = 0;
    int taille_pix = 0;

    // The five grids, nb_lig lines of nb_col cells, [line][column]; see the
    // table above for what each holds when.  The phases take them through
    // lend (phase_grids.h), under their roles.
    zone_t** tab = nullptr;            // zone map, then the lower contours stamped
    int** itab = nullptr;              // altitudes
    int** itab1 = nullptr;             // scratch and working grid, then the final grid
    int** itab2 = nullptr;             // merge buffer, working grid
    unsigned short** itab3 = nullptr;  // source map

    // Band table: band k (1 .. nbplage) runs from mit[k] to mat[k]; entry 0
    // is unused.  Both vectors hold at least two entries.
    std::vector<int> mit;
    std::vector<int> mat;
    int nbplage = 0;
    int upper_value = 0;
    int interval = 0;

    // Counters shared by phases.
    int nb_pix_mod = 0;
    int modif = 0;
    int min_al = 0;
    int max_al = 0;

    // Refined steps asked for (none by default).
    RefinedSteps refined;
    // When not empty (nb_lig x nb_col, line by line), the band interpolation
    // writes here, for every zone pixel it gives an altitude, the fraction
    // its truncation dropped (altitude - integer altitude), and, when
    // band_widths is not empty either, the band's width there (distinf +
    // distsup); every other cell gets NaN.  Only the refined steps ask for
    // them.
    PixelFloats band_fractions;
    PixelFloats band_widths;

    // Asked by a step before it allocates what the grid's size alone does
    // not tell (the refined steps' structures of every area): `bytes` more,
    // for `what` ("its 8000000 areas").  Throws a Refusal when they would not
    // fit what the run may still use; empty, nothing is checked.
    // allocate_grids sets it.
    std::function<void(unsigned long long bytes, const std::string& what)> check_memory;
};

// Allocates the five grids, zero-filled.  False (and nothing allocated)
// when any of them cannot be had.
bool make_grids(Run& run, int nb_lig, int nb_col);
// Gives the five grids back and sets them to null.  Each grid is one block,
// which the kernel takes some 10 ms per 64 MB to free, and frees several of
// at once: large grids are given back on threads of their own (in turn
// when no thread can be started).
void release_grids(Run& run);

// Memory the five grids of nb_lig x nb_col take as allocated: 16 bytes a
// cell (two 2-byte and three 4-byte grids, each one block) and five row
// pointers a line; saturates instead of wrapping.
unsigned long long grid_bytes(int nb_lig, int nb_col);

// Allocates the grids for run.nb_lig x run.nb_col, or throws a Refusal
// naming `source` (the input they are for) when they do not fit this
// machine's memory or cannot be had.  Sets run.check_memory to refuse,
// naming `source`, what would not fit the memory the run may still use
// (memory_budget.h).
void allocate_grids(Run& run, const std::string& source);

// Builds the band table from the three altitude answers.  nbplage is the
// quotient (upper - lower) / interval truncated toward zero; mat[1] is set
// whatever the count.  Returns false, leaving the table untouched, when the
// interval is 0 or the count exceeds max_bands.
bool set_band_table(Run& run, int lower, int upper, int interval);
// The band count those answers give, in 64 bits (interval must not be 0).
std::int64_t band_count(int lower, int upper, int interval);

// Grids smaller than this run their parallel loops on one thread: starting
// the threads would cost more than the work.
inline constexpr std::int64_t parallel_cells = std::int64_t{1} << 14;
inline bool worth_threads(const Run& run) {
    return static_cast<std::int64_t>(run.nb_lig) * run.nb_col >= parallel_cells;
}

// printf-style write to the run's console.
void say(Run& run, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
