#include "zones.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "run.h"

// correctness: the labelled pixels and their band numbers are those of the
// pixel-by-pixel scan with its bound searches along the line and its
// seed-stack fill, for three reasons.
//  - A bound search never meets a labelled pixel (a labelled run ends at an
//    input contour pixel, at column 1 or at the last column), so every empty
//    pixel of one stretch of empty input pixels sees the same two bounds: the
//    input values just left and right of the stretch.  The scan therefore
//    decides once per stretch and skips the rest of it.
//  - The fill reaches exactly the 4-connected set of empty pixels of lines
//    1 .. nb_lig - 1 and columns 1 .. nb_col - 1 holding the seed, whatever
//    the order in which it visits the runs; this one labels each run when
//    it is found, so every run enters the stack once.
//  - The band of a zone is the band of its first starting stretch in scan
//    order, which is where the scan meets the zone first with a valid pair.
// Shown by the ZonesDifferential tests against the literal procedure, and by
// a comb-shaped zone needing more than 9999 pending seeds in the literal fill.

namespace {

// One run to scan the neighbour lines of: line and first column.  Its last
// column is found again from the zone map.
struct PendingRun {
    int line;
    int first;
};

// Band k spans mit[k] .. mat[k].  The table is an arithmetic progression
// (mit[k] = mit[1] + (k - 1) * interval, mat[k] = mit[k] + interval), so the
// band of a pair is found by arithmetic and then checked against the table.
int band_of_bounds(const Run& run, int nbplage, int valmin, int valmax) {
    if (nbplage < 1) return 0;
    const std::int64_t step = static_cast<std::int64_t>(run.mat[1]) - run.mit[1];
    if (step <= 0 || static_cast<std::int64_t>(valmax) - valmin != step) return 0;
    const std::int64_t offset = static_cast<std::int64_t>(valmin) - run.mit[1];
    if (offset < 0 || offset % step != 0) return 0;
    const std::int64_t l = offset / step + 1;
    if (l > nbplage) return 0;
    const int band = static_cast<int>(l);
    if (run.mit[band] != valmin || run.mat[band] != valmax) return 0;
    return band;
}

// Labels the run of empty pixels of line i through column c (within columns
// 1 .. nb_col - 1) and returns its first column.
int label_run(Run& run, int i, int c, int band, int* last) {
    int* row = run.itab[i];
    zone_t* zone = run.tab[i];
    int jg = c;
    while (jg > 1 && row[jg - 1] == empty_value) --jg;
    int jd = c;
    while (jd < run.nb_col - 1 && row[jd + 1] == empty_value) ++jd;
    for (int x = jg; x <= jd; ++x) {
        row[x] = band;
        zone[x] = static_cast<zone_t>(band);
    }
    *last = jd;
    return jg;
}

void fill_zone(Run& run, int ilig, int jcol, int band, std::vector<PendingRun>& stack) {
    if (run.itab[ilig][jcol] != empty_value) return;
    int last = 0;
    stack.clear();
    stack.push_back({ilig, label_run(run, ilig, jcol, band, &last)});
    while (!stack.empty()) {
        const PendingRun pending = stack.back();
        stack.pop_back();
        const zone_t* zone = run.tab[pending.line];
        int end = pending.first;
        while (end + 1 < run.nb_col && zone[end + 1] == band) ++end;
        for (const int r : {pending.line - 1, pending.line + 1}) {
            if (r < 1 || r >= run.nb_lig) continue;
            const int* row = run.itab[r];
            for (int c = pending.first; c <= end; ++c) {
                if (row[c] != empty_value) continue;
                stack.push_back({r, label_run(run, r, c, band, &last)});
                c = last + 1;  // last + 1 is a contour pixel or past the line
            }
        }
    }
}

}  // namespace

void plages(Run& run, int nbplage) {
    nbplage = std::min(nbplage, static_cast<int>(run.mit.size()) - 2);  // bands the table holds
    std::vector<PendingRun> stack;
    for (int i = 1; i < run.nb_lig; ++i) {
        const int* row = run.itab[i];
        int j = 1;
        while (j < run.nb_col - 1) {
            if (row[j] != empty_value) {
                ++j;
                continue;
            }
            // An unlabelled empty stretch starting at j: its left bound is
            // the pixel before it, or none when that is empty column 0.
            int end = j;
            while (end + 1 < run.nb_col && row[end + 1] == empty_value) ++end;
            const bool bounded = row[j - 1] != empty_value && end + 1 < run.nb_col;
            if (bounded) {
                const int gbord = row[j - 1];
                const int dbord = row[end + 1];
                if (gbord != dbord) {
                    const int valmin = gbord < dbord ? gbord : dbord;
                    const int valmax = gbord < dbord ? dbord : gbord;
                    const int band = band_of_bounds(run, nbplage, valmin, valmax);
                    if (band != 0) fill_zone(run, i, j, band, stack);
                }
            }
            j = end + 1;
        }
    }
}

void rempli(Run& run, int ilig, int jcol, int ival2) {
    std::vector<PendingRun> stack;
    fill_zone(run, ilig, jcol, ival2, stack);
}
