// Inputs that are not contour lines: found before the run invents a
// surface from them.
#ifndef TALVERON_INPUT_CHECKS_H
#define TALVERON_INPUT_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

// The values of an attribute (distinct, increasing, as stored) taken by
// `lines` lines: "" when they can be altitudes, else why they look like
// feature numbers: at least 4 lines, each with its own value, and no
// common interval between them (the greatest common divisor of the
// differences is 1).
std::string feature_number_problem(const std::vector<std::int32_t>& values, std::int64_t lines);

// Whether a field's name is that of a feature number: id, fid, gid, oid,
// objectid, ogc_fid, or one ending in _id or id_ starting it (any case).
bool is_identifier_name(const std::string& name);

// A raster of lines x columns values, 10000000 where empty: "" when its
// non-empty pixels can be contour lines, else why it looks like a DEM: more
// than half of its pixels hold a value, and most of those lie inside solid
// areas (their four side neighbours hold values too) rather than on lines
// one pixel wide.
std::string dem_like_problem(const std::int32_t* values, int lines, int columns);
// The same from the counts, for a raster read in parts: its cells, the
// non-empty ones, and those of them whose four side neighbours are
// non-empty too (lines and columns 1 .. size - 2 only).
std::string dem_like_verdict(std::int64_t cells, std::int64_t filled, std::int64_t solid);

#endif
