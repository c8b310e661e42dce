// Synthetic terrain and its contour raster, for demonstrations, tests and
// the benchmark.
//
// The terrain is a smooth function of the position (x, y) in the unit square
// (x along the columns, y down the lines): several octaves of gradient noise,
// a few round hills, a few elongated valleys and a gentle regional tilt, all
// drawn from one seed.  Since it is defined on the unit square, two rasters
// of different sizes made with the same seed show the same landscape at two
// resolutions, and the contour levels (chosen from percentiles of the
// terrain on a fixed sample grid) are the same for both.
//
// The contour raster holds, at every pixel where the terrain crosses a
// contour level, that level's altitude, and empty_value everywhere else.  A
// pixel is on the line of level L when its altitude is >= L and one of its
// four side neighbours is < L (the highest such level wins where lines
// merge on steep ground).  Those lines separate the two sides of every
// level: no two side-adjacent empty pixels lie on different sides of a
// level, so every 4-connected empty area lies between two consecutive
// levels.  The lines are then thinned: a corner pixel whose two line
// neighbours touch diagonally anyway, and whose two other side neighbours
// lie in one empty area below the level, is given to that area.  What
// remains is a 1-pixel-wide 8-connected line.
//
// Everything is computed in double precision with a seeded generator of our
// own, so a given seed and size always give the same bytes with a given
// compiler and library.
#ifndef TALVERON_SYNTH_TERRAIN_H
#define TALVERON_SYNTH_TERRAIN_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace synth {

inline constexpr std::int32_t empty_value = 10000000;

// splitmix64: small, fast and fully defined, so a seed means the same
// terrain everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }

private:
    std::uint64_t state_;
};

struct Params {
    int lines = 1000;
    int cols = 1000;
    std::uint64_t seed = 1;
    int bands = 30;        // number of bands, used when interval is 0
    int interval = 0;      // contour interval; 0: derived from bands
    bool half_beyond = false;  // lower-left half of the raster below the lowest contour
    double relief = 3000;  // altitude span of the terrain
    double roughness = 0.42;  // amplitude ratio of one noise octave to the previous one
    // Fractions of the terrain (by area) left below the lowest contour and
    // above the highest one.
    double below_fraction = 0.08;
    double above_fraction = 0.03;
};

struct Contours {
    int lines = 0;
    int cols = 0;
    int lowest = 0;     // altitude of the lowest contour level
    int highest = 0;    // altitude of the highest contour level
    int interval = 0;
    int bands = 0;      // (highest - lowest) / interval
    // Row-major contour raster: a level's altitude, or empty_value.
    std::vector<std::int32_t> raster;
    // Per pixel, the band of the terrain there: -1 below the lowest level,
    // k between levels k and k + 1, bands above the highest level.  A pixel
    // given to an empty area by the thinning carries that area's band.
    std::vector<std::int32_t> band;
    std::int64_t contour_pixels = 0;
    std::int64_t thinned_pixels = 0;
    std::int64_t merged_pixels = 0;     // line pixels where two levels meet
    std::int64_t below_lowest_pixels = 0;
    std::int64_t above_highest_pixels = 0;
};

// Gradient noise on a lattice of period 256, with unit gradients at random
// angles.
class GradientNoise {
public:
    explicit GradientNoise(Rng& rng) {
        std::array<int, 256> p{};
        for (int n = 0; n < 256; ++n) p[n] = n;
        for (int n = 255; n > 0; --n) {
            const int m = static_cast<int>(rng.next() % static_cast<std::uint64_t>(n + 1));
            std::swap(p[n], p[m]);
        }
        for (int n = 0; n < 512; ++n) perm_[n] = p[n & 255];
        for (int n = 0; n < 256; ++n) {
            const double a = rng.range(0.0, 6.283185307179586);
            gx_[n] = std::cos(a);
            gy_[n] = std::sin(a);
        }
    }

    double operator()(double x, double y) const {
        const double fx = std::floor(x);
        const double fy = std::floor(y);
        const int ix = static_cast<int>(static_cast<std::int64_t>(fx) & 255);
        const int iy = static_cast<int>(static_cast<std::int64_t>(fy) & 255);
        const double dx = x - fx;
        const double dy = y - fy;
        const double n00 = corner(ix, iy, dx, dy);
        const double n10 = corner(ix + 1, iy, dx - 1, dy);
        const double n01 = corner(ix, iy + 1, dx, dy - 1);
        const double n11 = corner(ix + 1, iy + 1, dx - 1, dy - 1);
        const double u = fade(dx);
        const double v = fade(dy);
        const double a = n00 + u * (n10 - n00);
        const double b = n01 + u * (n11 - n01);
        return a + v * (b - a);
    }

private:
    static double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
    double corner(int cx, int cy, double ox, double oy) const {
        const int h = perm_[perm_[cx] + cy];
        return gx_[h] * ox + gy_[h] * oy;
    }
    std::array<int, 512> perm_{};
    std::array<double, 256> gx_{};
    std::array<double, 256> gy_{};
};

// The landscape: a function of (x, y) in the unit square.
class Terrain {
public:
    explicit Terrain(std::uint64_t seed, double roughness = 0.42)
        : rng_(seed ^ 0x5EEDC0A1D7E11A5ULL), noise_(rng_) {
        double amp = 1.0;
        double freq = 2.3;
        for (Octave& o : octaves_) {
            o.amp = amp;
            o.freq = freq;
            o.ox = rng_.range(0, 256);
            o.oy = rng_.range(0, 256);
            amp *= roughness;
            freq *= 2.07;
        }
        for (Hill& h : hills_) {
            h.x = rng_.range(0.1, 0.9);
            h.y = rng_.range(0.1, 0.9);
            const double s = rng_.range(0.04, 0.13);
            h.inv2s2 = 1.0 / (2 * s * s);
            h.cut = 20.0 / h.inv2s2;  // exp(-20): far below one altitude unit
            h.amp = rng_.range(0.35, 0.9);
        }
        for (Valley& v : valleys_) {
            v.x0 = rng_.range(0.0, 1.0);
            v.y0 = rng_.range(0.0, 1.0);
            const double a = rng_.range(0.0, 6.283185307179586);
            const double len = rng_.range(0.25, 0.6);
            v.x1 = v.x0 + len * std::cos(a);
            v.y1 = v.y0 + len * std::sin(a);
            const double s = rng_.range(0.02, 0.06);
            v.inv2s2 = 1.0 / (2 * s * s);
            v.cut = 20.0 / v.inv2s2;
            v.amp = rng_.range(0.3, 0.7);
        }
        const double a = rng_.range(0.0, 6.283185307179586);
        tilt_x_ = 0.35 * std::cos(a);
        tilt_y_ = 0.35 * std::sin(a);
    }

    double operator()(double x, double y) const {
        double h = tilt_x_ * x + tilt_y_ * y;
        for (const Octave& o : octaves_) h += o.amp * noise_(x * o.freq + o.ox, y * o.freq + o.oy);
        for (const Hill& k : hills_) {
            const double r2 = (x - k.x) * (x - k.x) + (y - k.y) * (y - k.y);
            if (r2 < k.cut) h += k.amp * std::exp(-r2 * k.inv2s2);
        }
        for (const Valley& v : valleys_) {
            const double d2 = segment_distance2(x, y, v);
            if (d2 < v.cut) h -= v.amp * std::exp(-d2 * v.inv2s2);
        }
        return h;
    }

private:
    struct Octave {
        double amp, freq, ox, oy;
    };
    struct Hill {
        double x, y, inv2s2, cut, amp;
    };
    struct Valley {
        double x0, y0, x1, y1, inv2s2, cut, amp;
    };
    static double segment_distance2(double x, double y, const Valley& v) {
        const double dx = v.x1 - v.x0;
        const double dy = v.y1 - v.y0;
        double t = ((x - v.x0) * dx + (y - v.y0) * dy) / (dx * dx + dy * dy);
        t = std::clamp(t, 0.0, 1.0);
        const double ex = x - (v.x0 + t * dx);
        const double ey = y - (v.y0 + t * dy);
        return ex * ex + ey * ey;
    }

    Rng rng_;
    GradientNoise noise_;
    std::array<Octave, 6> octaves_{};
    std::array<Hill, 5> hills_{};
    std::array<Valley, 3> valleys_{};
    double tilt_x_ = 0;
    double tilt_y_ = 0;
};

namespace detail {

inline double smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Runs body(first_line, end_line) over the lines on a few threads; every
// pixel is computed on its own, so the result does not depend on the split.
template <typename Body>
void for_line_blocks(int lines, Body body) {
    unsigned n = std::thread::hardware_concurrency();
    n = std::clamp(n, 1u, 4u);
    if (lines < 64) n = 1;
    std::vector<std::thread> workers;
    const int step = (lines + static_cast<int>(n) - 1) / static_cast<int>(n);
    for (int first = 0; first < lines; first += step) {
        const int end = std::min(lines, first + step);
        workers.emplace_back([=] { body(first, end); });
    }
    for (std::thread& t : workers) t.join();
}

}  // namespace detail

// Builds the contour raster.  Throws std::invalid_argument for parameters
// that cannot give a raster with at least one band.
inline Contours make_contours(const Params& p) {
    if (p.lines < 1 || p.cols < 1) throw std::invalid_argument("the raster needs at least 1 line and 1 column");
    if (p.interval < 0 || (p.interval == 0 && p.bands < 1)) {
        throw std::invalid_argument("the interval must be positive, or the band count at least 1");
    }
    if (!(p.relief >= 1)) throw std::invalid_argument("the relief must be at least 1");
    if (!(p.roughness >= 0 && p.roughness <= 1)) throw std::invalid_argument("the roughness must lie in 0 .. 1");
    const Terrain terrain(p.seed, p.roughness);

    // Altitude scale and contour levels from a fixed sample grid, so that
    // they do not depend on the raster size.
    constexpr int sample = 256;
    std::vector<double> h(static_cast<std::size_t>(sample) * sample);
    for (int i = 0; i < sample; ++i) {
        for (int j = 0; j < sample; ++j) h[static_cast<std::size_t>(i) * sample + j] = terrain((j + 0.5) / sample, (i + 0.5) / sample);
    }
    const auto [hmin_it, hmax_it] = std::minmax_element(h.begin(), h.end());
    const double hmin = *hmin_it;
    const double scale = p.relief / (*hmax_it - hmin);
    std::sort(h.begin(), h.end());
    auto percentile = [&](double f) {
        const auto n = static_cast<std::size_t>(std::clamp(f, 0.0, 1.0) * static_cast<double>(h.size() - 1));
        return (h[n] - hmin) * scale;
    };
    const double p_lo = percentile(p.below_fraction);
    const double p_hi = percentile(1.0 - p.above_fraction);

    Contours c;
    c.lines = p.lines;
    c.cols = p.cols;
    if (p.interval > 0) {
        c.interval = p.interval;
        c.lowest = static_cast<int>(std::ceil(p_lo / c.interval)) * c.interval;
        c.bands = static_cast<int>(std::floor((p_hi - c.lowest) / c.interval));
    } else {
        c.interval = std::max(1, static_cast<int>(std::floor((p_hi - p_lo) / p.bands)));
        c.lowest = static_cast<int>(std::ceil(p_lo / c.interval)) * c.interval;
        c.bands = p.bands;
    }
    if (c.bands < 1) throw std::invalid_argument("the interval is larger than the terrain's relief: no band");
    if (c.bands > 65535) throw std::invalid_argument("more than 65535 bands");
    c.highest = c.lowest + c.bands * c.interval;

    // Band of every pixel: floor((altitude - lowest) / interval), clamped to
    // -1 .. bands (only the comparison with the levels matters).
    const std::size_t cols = static_cast<std::size_t>(p.cols);
    const std::size_t count = static_cast<std::size_t>(p.lines) * cols;
    c.band.assign(count, 0);
    const double floor_alt = c.lowest - c.interval;  // the sunken half lies here
    detail::for_line_blocks(p.lines, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const double y = (i + 0.5) / p.lines;
            for (int j = 0; j < p.cols; ++j) {
                const double x = (j + 0.5) / p.cols;
                double alt = (terrain(x, y) - hmin) * scale;
                if (p.half_beyond) {
                    // Below the diagonal from the top-left to the bottom-right
                    // corner the land sinks under the lowest contour, through
                    // a transition a tenth of the raster wide.
                    const double d = (y - x) * 0.7071067811865476;
                    const double s = detail::smoothstep(d / 0.1 + 0.5);
                    alt -= s * (alt - floor_alt);
                }
                const double b = std::floor((alt - c.lowest) / c.interval);
                c.band[i * cols + j] = static_cast<std::int32_t>(std::clamp(b, -1.0, static_cast<double>(c.bands)));
            }
        }
    });

    // Lines: the highest level L <= the pixel's altitude that a side
    // neighbour lies below.
    c.raster.assign(count, empty_value);
    const int top = c.bands;  // index of the highest level
    detail::for_line_blocks(p.lines, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            for (int j = 0; j < p.cols; ++j) {
                const std::size_t at = i * cols + j;
                const int k = std::min(c.band[at], top);
                if (k < 0) continue;
                int low = k;
                if (i > 0) low = std::min(low, c.band[at - cols]);
                if (j > 0) low = std::min(low, c.band[at - 1]);
                if (j + 1 < p.cols) low = std::min(low, c.band[at + 1]);
                if (i + 1 < p.lines) low = std::min(low, c.band[at + cols]);
                if (low < k) c.raster[at] = c.lowest + k * c.interval;
            }
        }
    });

    // Thinning.  Pixel p of level value v is given to the empty area beside
    // it when, for one pair of perpendicular side neighbours a and b, a, b
    // and the diagonal pixel between them are empty pixels of one band below
    // v's, while the two opposite side neighbours are line pixels of value v
    // (which touch diagonally, so the line stays 8-connected).  Repeated
    // until nothing changes, since one removal can expose another corner.
    const auto lines = static_cast<std::int64_t>(p.lines);
    const auto ncols = static_cast<std::int64_t>(p.cols);
    auto level_index = [&](std::int32_t v) { return (v - c.lowest) / c.interval; };
    for (bool changed = true; changed;) {
        changed = false;
        for (std::int64_t i = 1; i + 1 < lines; ++i) {
            for (std::int64_t j = 1; j + 1 < ncols; ++j) {
                const std::int64_t at = i * ncols + j;
                const std::int32_t v = c.raster[at];
                if (v == empty_value) continue;
                // Side neighbours in turn: up, right, down, left; diagonals
                // between consecutive ones: up-right, down-right, down-left,
                // up-left.
                const std::int64_t side[4] = {at - ncols, at + 1, at + ncols, at - 1};
                const std::int64_t diag[4] = {at - ncols + 1, at + ncols + 1, at + ncols - 1, at - ncols - 1};
                const int k = level_index(v);
                for (int r = 0; r < 4; ++r) {
                    const std::int64_t a = side[r], b = side[(r + 1) & 3], d = diag[r];
                    const std::int64_t oa = side[(r + 2) & 3], ob = side[(r + 3) & 3];
                    if (c.raster[a] != empty_value || c.raster[b] != empty_value || c.raster[d] != empty_value) continue;
                    if (c.raster[oa] != v || c.raster[ob] != v) continue;
                    const std::int32_t zone = std::clamp(c.band[a], -1, top);
                    if (zone >= k || std::clamp(c.band[b], -1, top) != zone || std::clamp(c.band[d], -1, top) != zone) continue;
                    c.raster[at] = empty_value;
                    c.band[at] = zone;
                    ++c.thinned_pixels;
                    changed = true;
                    break;
                }
            }
        }
    }

    for (std::size_t at = 0; at < count; ++at) {
        const std::int32_t v = c.raster[at];
        if (v != empty_value) {
            ++c.contour_pixels;
            // Merged: the next lower level crosses here as well.
            const std::size_t i = at / cols, j = at % cols;
            int low = c.band[at];
            if (i > 0) low = std::min(low, c.band[at - cols]);
            if (j > 0) low = std::min(low, c.band[at - 1]);
            if (j + 1 < cols) low = std::min(low, c.band[at + 1]);
            if (i + 1 < static_cast<std::size_t>(p.lines)) low = std::min(low, c.band[at + cols]);
            if (low < level_index(v) - 1) ++c.merged_pixels;
        } else if (c.band[at] < 0) {
            ++c.below_lowest_pixels;
        } else if (c.band[at] >= top) {
            ++c.above_highest_pixels;
        }
    }
    return c;
}

// The six lines of the raster's descriptor: lines, columns, bytes per pixel,
// lowest and highest contour, pixel size.
inline std::string descriptor_text(const Contours& c, int pixel_size) {
    return std::to_string(c.lines) + "\n" + std::to_string(c.cols) + "\n4\n" + std::to_string(c.lowest) + "\n" +
           std::to_string(c.highest) + "\n" + std::to_string(pixel_size) + "\n";
}

// The answers of a run over the raster, one per line: folder, input name,
// 0 (keep the name), lowest, highest, interval, smoothing size.
inline std::string answers_text(const Contours& c, const std::string& folder, const std::string& name, int smoothing) {
    return folder + "\n" + name + "\n0\n" + std::to_string(c.lowest) + "\n" + std::to_string(c.highest) + "\n" +
           std::to_string(c.interval) + "\n" + std::to_string(smoothing) + "\n";
}

// The raster as little-endian 32-bit values, row-major.
inline std::vector<unsigned char> raster_bytes(const Contours& c) {
    std::vector<unsigned char> out(c.raster.size() * 4);
    for (std::size_t n = 0; n < c.raster.size(); ++n) {
        const auto u = static_cast<std::uint32_t>(c.raster[n]);
        out[4 * n] = static_cast<unsigned char>(u);
        out[4 * n + 1] = static_cast<unsigned char>(u >> 8);
        out[4 * n + 2] = static_cast<unsigned char>(u >> 16);
        out[4 * n + 3] = static_cast<unsigned char>(u >> 24);
    }
    return out;
}

}  // namespace synth

#endif
