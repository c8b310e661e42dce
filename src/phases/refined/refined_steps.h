// The refined steps, one file each, working area by area on the pixels the
// driver of the steps (refined.cpp) hands them.
#ifndef TALVERON_REFINED_STEPS_H
#define TALVERON_REFINED_STEPS_H

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "contour_field.h"
#include "refined.h"
#include "run.h"

struct RefinedSurface;

// Writes one pixel's refined value: into the surface, its integer form into
// the altitudes, its source code into the source map.  Inline: the steps
// write millions of pixels.
class RefinedWriter {
public:
    RefinedWriter(const Run& run, GridView<int> altitudes, GridView<unsigned short> source_map,
                  RefinedSurface& surface);
    void put(std::int64_t pixel, double z, unsigned short code) {
        put(static_cast<int>(pixel / run_.nb_col), static_cast<int>(pixel % run_.nb_col), z, code);
    }
    void put(int line, int column, double z, unsigned short code) {
        const std::size_t p = static_cast<std::size_t>(line) * static_cast<std::size_t>(run_.nb_col) +
                              static_cast<std::size_t>(column);
        // The integer grid is the float surface converted, so that a 32-bit
        // float result and the 4-byte one agree.
        const float kept = static_cast<float>(z);
        surface_.z[p] = kept;
        altitudes_[line][column] = refined_integer(kept, nearest_);
        source_map_[line][column] = code;
    }

private:
    const Run& run_;
    GridView<int> altitudes_;
    GridView<unsigned short> source_map_;
    RefinedSurface& surface_;
    bool nearest_;
};

// Pixels by area, each list in scan order, one after the other: area a's
// run from first[a] to first[a + 1] of `pixels` (a map of very many small
// areas would hold a vector for each).
struct AreaPixels {
    std::vector<std::size_t> first;                                       // areas + 1 places
    std::vector<std::int64_t, UnwrittenAllocator<std::int64_t>> pixels;  // every list's
    std::size_t size() const { return first.empty() ? 0 : first.size() - 1; }
    std::size_t count(std::size_t a) const { return first[a + 1] - first[a]; }
    std::span<const std::int64_t> operator[](std::size_t a) const {
        return {pixels.data() + first[a], first[a + 1] - first[a]};
    }
};
// The pass of the driver over every pixel, after the contour field: the
// surface `s` (holding the fractions when `with_fractions`) made the
// standard one; the band pixels the standard interpolation gave the
// area's band (with a fraction in s, not NaN), written at once with their
// fractions, as RefinedWriter writes; and every other pixel a step wants,
// listed by area.
// The first form on the run's grids.
AreaPixels take_band_pixels(Run& run, const ContourField& f, RefinedSurface& s, bool with_fractions);
AreaPixels take_band_pixels(const Run& run, const RefinedGrids& grids, const ContourField& f, RefinedSurface& s,
                            bool with_fractions);
// Band-area pixels the standard labelling left out: the distance ratio
// between the area's two levels, from the nearest boundary pixel of each.
void band_by_distance(const ContourField& f, int a, std::span<const std::int64_t> pixels, unsigned short code,
                      RefinedWriter& out);
// Mixed-zone step.
void mixed_zone(const ContourField& f, int a, std::span<const std::int64_t> pixels, int interval,
                RefinedWriter& out);
// Shaped-ends step, the band behind a boundary pixel at (line, column):
// the nearest contour pixel of level lo and that of level hi (either -1 for
// none), the latter only when it lies strictly nearer.  The level searched
// first (hi when hi_first) is searched in full, the other only as far as it
// can still win: the result is the same either way, the time is not.
Nearest nearest_of_two_levels(const ContourField& f, int lo, int hi, int line, int column, bool hi_first);
// Shaped-ends step (summits, pits, edge areas).
void shaped_end(const ContourField& f, int a, std::span<const std::int64_t> pixels, int interval,
                RefinedWriter& out);
// Curved-bands step, after the other steps: the band pixels the standard
// interpolation gave (code 6) follow a cubic across their band.
// Writes the surface, the altitudes and the source map as RefinedWriter
// does; the levels and areas grids serve as its working grids.  The first
// form on the run's grids.
void curve_bands(Run& run, RefinedSurface& surface);
void curve_bands(const Run& run, const RefinedGrids& grids, RefinedSurface& surface);
// The curves go eight pixels at a time where the processor has AVX-512,
// four where it has AVX2, one at a time elsewhere: the same bits every way.
// Tests force a way to compare them: false (and nothing changed) when this
// processor has not got it; best goes back to the fastest.
enum class CurveWay { best, plain, avx2, avx512 };
bool curved_bands_use(CurveWay way);
// First-line step: the standard zone labelling never reaches line 0 and
// column 0 (it does reach the last line and column), so their pixels are
// left to the gap filling; with this step the band and mixed areas cover
// them like every other edge.  Whether a pixel lies where only this step
// lets band and mixed areas in.
inline bool first_line_column_pixel(int line, int column) { return line == 0 || column == 0; }

#endif
