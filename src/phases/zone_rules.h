// The start rule of the band zones: whether a stretch of empty pixels of a
// line starts a zone, and with which band.  It depends on the line alone
// (the stretch's two bounds), so the whole labelling and a labelling strip
// by strip apply the same rule.
#ifndef TALVERON_ZONE_RULES_H
#define TALVERON_ZONE_RULES_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "run.h"

namespace zone_rules {

// The bands the labelling gives: those of the table that it holds.
inline int labelled_bands(const std::vector<int>& mit, int nbplage) {
    return std::min(nbplage, static_cast<int>(mit.size()) - 2);
}

// Band k spans mit[k] .. mat[k].  The table is an arithmetic progression
// (mit[k] = mit[1] + (k - 1) * interval, mat[k] = mit[k] + interval), so the
// band of a pair is found by arithmetic and then checked against the table.
inline int band_of_bounds(const std::vector<int>& mit, const std::vector<int>& mat, int nbplage, int valmin,
                          int valmax) {
    if (nbplage < 1) return 0;
    const std::int64_t step = static_cast<std::int64_t>(mat[1]) - mit[1];
    if (step <= 0 || static_cast<std::int64_t>(valmax) - valmin != step) return 0;
    const std::int64_t offset = static_cast<std::int64_t>(valmin) - mit[1];
    if (offset < 0 || offset % step != 0) return 0;
    const std::int64_t l = offset / step + 1;
    if (l > nbplage) return 0;
    const int band = static_cast<int>(l);
    if (mit[band] != valmin || mat[band] != valmax) return 0;
    return band;
}

// The band that the stretch first .. last of a line (a run of empty pixels
// within columns 1 .. nb_col - 1) starts, or 0: both its line bounds must
// exist (column 0 non-empty on the left, a contour pixel before the end of
// the line on the right), differ and be the bounds of a band.
inline int band_started(const std::vector<int>& mit, const std::vector<int>& mat, int nbplage, int nb_col,
                        const int* row, int first, int last) {
    if (row[first - 1] == empty_value || last + 1 >= nb_col) return 0;
    const int gbord = row[first - 1];
    const int dbord = row[last + 1];
    if (gbord == dbord) return 0;
    return band_of_bounds(mit, mat, nbplage, std::min(gbord, dbord), std::max(gbord, dbord));
}

}  // namespace zone_rules

#endif
