// The check of burnt contour lines, on the raster as the run reads it.
//
// A pixel holds the value of the last line burnt on it: where lines of two
// levels pass through one pixel (contours closer than a pixel), one of them
// loses it, and the band between them is lost to the run.  Two more burns of
// the same lines in the order of their levels, upward (the highest wins) and
// downward (the lowest wins), show which pixels were contested and by which
// levels.  The report is the import helper's (tools/contours_to_talveron),
// in the command line's words; a test compares the two.
#ifndef TALVERON_BURN_CHECK_H
#define TALVERON_BURN_CHECK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The warnings, one line each (without "talveron: warning: "):
//  - levels of the source that the scale stores as one whole number;
//  - each level that lost pixels (to which levels; whether its line is now
//    in more 8-connected pieces, or gone);
//  - each level of the source that holds no pixel at all;
//  - at most 20 such level lines, then a count of the rest, and the cause.
// `burnt` is the raster (lines of `columns` values, 10000000 empty),
// `lowest_wins` and `highest_wins` the two ordered burns on the same grid,
// `stored` each distinct altitude of the source with its stored value.
std::vector<std::string> burnt_line_faults(const std::vector<std::int32_t>& burnt,
                                           const std::vector<std::int32_t>& lowest_wins,
                                           const std::vector<std::int32_t>& highest_wins, std::size_t columns,
                                           const std::map<double, std::int32_t>& stored,
                                           const std::optional<double>& scale);

// The same report gathered a window of lines at a time, for a grid not
// held whole: add() every window of the three burns in order, then, when
// lost_levels() is not empty, add_kept() every window of the burnt raster
// once more; report() gives burnt_line_faults' lines.
class BurnFaults {
public:
    // `count` pixels from pixel `offset` of the grid (whole lines).
    void add(const std::int32_t* burnt, const std::int32_t* lowest_wins, const std::int32_t* highest_wins,
             std::size_t count, std::size_t offset);
    bool lost_levels() const { return !lost_.empty(); }
    void add_kept(const std::int32_t* burnt, std::size_t count, std::size_t offset);
    std::vector<std::string> report(std::size_t columns, const std::map<double, std::int32_t>& stored,
                                    const std::optional<double>& scale) const;

private:
    std::map<std::int32_t, std::set<std::size_t>> lost_, kept_;
    std::map<std::int32_t, std::set<std::int32_t>> takers_;
    std::set<std::int32_t> present_;
};

#endif
