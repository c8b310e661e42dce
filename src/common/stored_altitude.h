// How an input altitude is stored in a contour grid, whatever the input
// (a raster band, a vector layer's field, an array in memory): whole
// numbers as they are, others refused unless a scale is given, then
// multiplied by it and rounded half away from zero; refused outside
// -9999999 .. 9999999, clear of the empty marker 10000000.  One rule and
// one set of messages for the raster reader, the vector burner and the run
// on arrays.
#ifndef TALVERON_STORED_ALTITUDE_H
#define TALVERON_STORED_ALTITUDE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "messages.h"

// The largest altitude a grid stores, either sign.
inline constexpr double stored_altitude_limit = 9999999;

// A value as the messages write it (%.15g).
inline std::string altitude_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// The --scale that would keep a fractional altitude: the smallest power of
// ten that makes it whole, as an example.
inline std::string scale_hint(double v) {
    double scale = 10;
    while (scale < 1e6 && std::nearbyint(v * scale) != v * scale) scale *= 10;
    return "give --scale " + altitude_text(scale) +
           " to keep the decimals (the altitudes are multiplied by it before rounding and the result is "
           "divided back), or store whole altitudes";
}

// One input altitude as stored, or a Refusal naming `source` and the place
// `where()` gives ("line 3, column 4", "feature 7 (field 'elev')").
template <class Where>
std::int32_t stored_altitude(double v, const std::optional<double>& scale, const std::string& source,
                             const Where& where) {
    double r = v;
    if (scale) {
        r = std::round(v * *scale);
    } else if (std::trunc(v) != v) {
        throw Refusal(source + ": the altitude " + altitude_text(v) + " at " + where() + " is not a whole number; " +
                      scale_hint(v));
    }
    if (!(std::fabs(r) <= stored_altitude_limit)) {
        throw Refusal(source + ": the altitude " + altitude_text(v) + " at " + where() +
                      (scale ? " times the scale " + altitude_text(*scale) : std::string()) +
                      " is outside -9999999 .. 9999999 (10000000 marks the empty pixels)");
    }
    return static_cast<std::int32_t>(r);
}

#endif
