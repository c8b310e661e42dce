// The curved-bands step.  The distance ratio makes every band a straight
// ramp from its lower contour to its upper one, with a kink at each contour
// where the slope jumps to the next band's.  Here the altitude across the
// band follows the cubic (Hermite) curve that leaves the lower contour and
// reaches the upper one with the slopes the bands on either side suggest
// there: at each contour the mean of the two bands' slopes, weighted by the
// other band's width (which makes a parabola exact on a regular profile):
//
//     m = (w_other * s + w * s_other) / (w_other + w),   s = interval / w,
//
// t = the pixel's share of the distance ratio, w its band's width
// (distinf + distsup), h(t) = (t^3 - 2t^2 + t) m0 w / I + (3t^2 - 2t^3)
// + (t^3 - t^2) m1 w / I, kept within 0 .. 1, so the band stays between
// its two contours.  The neighbouring band's width is read where the line
// of steepest slope through the pixel (the gradient of the ramps) crosses
// into it, just beyond the contour; where no such pixel is found, that end
// keeps the band's own slope.  Only the band pixels the standard
// interpolation gave (with their fractions) are curved; all read the ramps
// as they stood, so the order of the pixels does not matter: a curved
// value goes into the surface only once every pixel next to it has read
// its ramp (within a tile, a line after the next line's rays; on a tile's
// edges, after all tiles, kept meanwhile in itab1 as the floats' bits,
// idle since the contour field let it go).  The curves go eight pixels at a
// time where the processor has AVX-512 and four where it has AVX2, with
// the same operations in the same order, each correctly rounded: the same
// bits as one at a time.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TALVERON_CURVES_VECTOR 1
#endif

#include "refined.h"
#include "refined_steps.h"
#include "run.h"

namespace {

// The band pixels of one line of a tile, as the curves read them: all that
// the pixel's own cells give, the rest from the probes.  Room for n rays
// and a few more, which the vector ways fill as rays that are not curved
// (pad_rays).
struct Rays {
    explicit Rays(std::size_t n)
        : j(n + 8), k(n + 8), mit(n + 8), mat(n + 8), w(n + 8), dz(n + 8), gx(n + 8), gy(n + 8), value(n + 8),
          curved((n + 15) / 8) {}
    std::vector<int> j;
    std::vector<int> k;                 // the band
    std::vector<int> mit;               // its contours
    std::vector<int> mat;
    std::vector<float> w;               // its width here
    std::vector<float> dz;              // the ramp's value - mit[k], as floats
    std::vector<float> gx;              // the ramps' differences across and down
    std::vector<float> gy;
    std::vector<float> value;           // the curved value ...
    std::vector<unsigned char> curved;  // ... where bit r % 8 of byte r / 8 is set
};

// What the rays and their probes read.
struct CurveGrids {
    const int* bands;  // the band of each code-6 pixel, 0 elsewhere: the grid's one block, line after line
    const float* widths;
    const float* z;  // the ramps
    const int* mit;  // the band table
    const int* mat;
    long lines;
    long cols;
    int top_band;
};

// The rays of the band pixels of columns j0 .. j1-1 of line i (those with a
// width and a band of non-zero interval); returns their count.
std::size_t gather_rays(Rays& r, const CurveGrids& g, int i, int j0, int j1) {
    const long cols = g.cols;
    const int* const band_line = g.bands + i * cols;
    std::size_t n = 0;
    for (int j = j0; j < j1; ++j) {
        const std::size_t p = static_cast<std::size_t>(i) * cols + j;
        const int k = band_line[j];
        if (k < 1 || k > g.top_band) continue;
        const float w = g.widths[p];
        if (!(w > 0) || g.mat[k] == g.mit[k]) continue;
        const float* const z = g.z;
        r.j[n] = j;
        r.k[n] = k;
        r.mit[n] = g.mit[k];
        r.mat[n] = g.mat[k];
        r.w[n] = w;
        r.dz[n] = z[p] - g.mit[k];
        r.gx[n] = (j + 1 < cols ? z[p + 1] : z[p]) - (j > 0 ? z[p - 1] : z[p]);
        r.gy[n] = (i + 1 < g.lines ? z[p + cols] : z[p]) - (i > 0 ? z[p - cols] : z[p]);
        ++n;
    }
    return n;
}

// The width of band `k` along the ray from (i, j) in direction (di, dj),
// just beyond the distance `reach`, or 0 when the ray does not meet it.
double width_beyond(const CurveGrids& g, double i, double j, double di, double dj, double reach, int k) {
    if (k < 1 || k > g.top_band) return 0;
    const double lines_d = static_cast<double>(g.lines);
    const double cols_d = static_cast<double>(g.cols);
    for (const double extra : {1.0, 2.0, 3.0}) {
        const double fy = i + (reach + extra) * di + 0.5;
        const double fx = j + (reach + extra) * dj + 0.5;
        if (!(fy >= 0 && fx >= 0 && fy < lines_d && fx < cols_d)) return 0;
        const long y = static_cast<long>(fy);  // the nearest pixel: fy >= 0, so this is the floor
        const long x = static_cast<long>(fx);
        const long p = y * g.cols + x;
        if (g.bands[p] == k) return g.widths[p];
    }
    return 0;
}

// The curves of rays 0 .. n-1 of line i, one after the other.
void curve_rays(Rays& r, std::size_t n, const CurveGrids& grids, int line) {
    const double i = line;
    std::fill(r.curved.begin(), r.curved.end(), 0);
    for (std::size_t q = 0; q < n; ++q) {
        const double w = r.w[q];
        const double interval = static_cast<double>(r.mat[q]) - r.mit[q];
        const int k = r.k[q];
        const double t = std::clamp(r.dz[q] / interval, 0.0, 1.0);
        // Towards the upper contour: the ramps' gradient, times the sign of
        // the interval.
        const double gx = r.gx[q];
        const double gy = r.gy[q];
        const double g = std::sqrt(gx * gx + gy * gy);
        if (!(g > 0)) continue;
        const double towards = (interval > 0 ? 1.0 : -1.0) / g;
        const double di = gy * towards;
        const double dj = gx * towards;
        const double below = width_beyond(grids, i, r.j[q], -di, -dj, t * w, k - 1);
        const double above = width_beyond(grids, i, r.j[q], di, dj, (1 - t) * w, k + 1);
        // The end slope m over the band's own slope I / w, as the cubic
        // takes it: (o I/w + w I/o) / (o + w) * w / I = (o^2 + w^2) /
        // (o (o + w)), o the other band's width; 1 (the band's own slope)
        // where there is none.
        const auto end_factor = [&](double other) {
            return other > 0 ? (other * other + w * w) / (other * (other + w)) : 1.0;
        };
        const double h0 = end_factor(below);
        const double h1 = end_factor(above);
        const double t2 = t * t;
        const double t3 = t2 * t;
        const double h = std::clamp((t3 - 2 * t2 + t) * h0 + (3 * t2 - 2 * t3) + (t3 - t2) * h1, 0.0, 1.0);
        r.value[q] = static_cast<float>(r.mit[q] + interval * h);
        r.curved[q / 8] = static_cast<unsigned char>(r.curved[q / 8] | 1u << (q % 8));
    }
}

#ifdef TALVERON_CURVES_VECTOR
// Rays n .. up to the next multiple of `lanes` (at most 8) made rays
// without a gradient, which no way curves, so that the vector ways read
// whole vectors.
void pad_rays(Rays& r, std::size_t n, std::size_t lanes) {
    for (std::size_t q = n; q < (n + lanes - 1) / lanes * lanes; ++q) {
        r.j[q] = 0;
        r.k[q] = 0;
        r.mit[q] = 0;
        r.mat[q] = 1;
        r.w[q] = 0;
        r.dz[q] = r.gx[q] = r.gy[q] = 0;
    }
}

// The same, eight rays at a time, with the same operations on each in the
// same order (each correctly rounded, as the scalar ones are): the same
// bits.
#define TALVERON_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12's headers leave the unused upper lanes of some conversions
// "undefined" with a self-initialisation it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

TALVERON_AVX512 inline __m512d clamp01(__m512d v) {
    // std::clamp(v, 0, 1): v < 0 gives 0, else 1 < v gives 1, else v (NaN too).
    const __m512d zero = _mm512_setzero_pd();
    const __m512d one = _mm512_set1_pd(1.0);
    v = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, zero, _CMP_LT_OQ), v, zero);
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(one, v, _CMP_LT_OQ), v, one);
}

// width_beyond for the lanes of `lanes`, 0 in the others.  The bands at
// all three steps are read first (each step only where the steps before it
// stayed on the grid, as the scalar probe goes), so that the reads are
// under way together; the first step that meets band k then gives the
// width, as the scalar probe stops there.
TALVERON_AVX512 inline __m512d widths_beyond(const CurveGrids& g, __m512d i, __m512d j, __m512d di, __m512d dj,
                                               __m512d reach, __m256i k, __mmask8 lanes) {
    const __m256i top = _mm256_set1_epi32(g.top_band);
    __mmask8 live = lanes & _mm256_cmpge_epi32_mask(k, _mm256_set1_epi32(1)) & _mm256_cmple_epi32_mask(k, top);
    if (live == 0) return _mm512_setzero_pd();
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d lines_d = _mm512_set1_pd(static_cast<double>(g.lines));
    const __m512d cols_d = _mm512_set1_pd(static_cast<double>(g.cols));
    const __m512i cols = _mm512_set1_epi64(g.cols);
    __mmask8 on[3];
    __m512i at[3];
    __m256i band[3];
    for (int step = 0; step < 3; ++step) {
        const __m512d along = _mm512_add_pd(reach, _mm512_set1_pd(1.0 + step));
        const __m512d fy = _mm512_add_pd(_mm512_add_pd(i, _mm512_mul_pd(along, di)), half);
        const __m512d fx = _mm512_add_pd(_mm512_add_pd(j, _mm512_mul_pd(along, dj)), half);
        live = _mm512_mask_cmp_pd_mask(live, fy, zero, _CMP_GE_OQ);
        live = _mm512_mask_cmp_pd_mask(live, fx, zero, _CMP_GE_OQ);
        live = _mm512_mask_cmp_pd_mask(live, fy, lines_d, _CMP_LT_OQ);
        live = _mm512_mask_cmp_pd_mask(live, fx, cols_d, _CMP_LT_OQ);
        const __m512i y = _mm512_cvttpd_epi64(fy);
        const __m512i x = _mm512_cvttpd_epi64(fx);
        on[step] = live;
        at[step] = _mm512_add_epi64(_mm512_mullo_epi64(y, cols), x);
        band[step] = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), live, at[step], g.bands, 4);
    }
    __mmask8 met = 0;
    __m512i where = _mm512_setzero_si512();
    for (int step = 0; step < 3; ++step) {
        const __mmask8 hit = _mm256_mask_cmpeq_epi32_mask(on[step] & static_cast<__mmask8>(~met), band[step], k);
        where = _mm512_mask_mov_epi64(where, hit, at[step]);
        met |= hit;
    }
    return _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), met, where, g.widths, 4));
}

TALVERON_AVX512 inline __m512d end_factors(__m512d other, __m512d w) {
    const __m512d f = _mm512_div_pd(_mm512_add_pd(_mm512_mul_pd(other, other), _mm512_mul_pd(w, w)),
                                    _mm512_mul_pd(other, _mm512_add_pd(other, w)));
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(other, _mm512_setzero_pd(), _CMP_GT_OQ), _mm512_set1_pd(1.0), f);
}

TALVERON_AVX512 void curve_rays_avx512(Rays& r, std::size_t n, const CurveGrids& grids, int line) {
    const __m512d i = _mm512_set1_pd(line);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d three = _mm512_set1_pd(3.0);
    const __m256i one_i = _mm256_set1_epi32(1);
    pad_rays(r, n, 8);
    for (std::size_t q = 0; q < n; q += 8) {
        const __m512d w = _mm512_cvtps_pd(_mm256_loadu_ps(&r.w[q]));
        const __m512d base = _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&r.mit[q])));
        const __m512d interval =
            _mm512_sub_pd(_mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&r.mat[q]))), base);
        const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&r.k[q]));
        const __m512d j = _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&r.j[q])));
        const __m512d t = clamp01(_mm512_div_pd(_mm512_cvtps_pd(_mm256_loadu_ps(&r.dz[q])), interval));
        const __m512d gx = _mm512_cvtps_pd(_mm256_loadu_ps(&r.gx[q]));
        const __m512d gy = _mm512_cvtps_pd(_mm256_loadu_ps(&r.gy[q]));
        const __m512d g = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(gx, gx), _mm512_mul_pd(gy, gy)));
        const __mmask8 curved = _mm512_cmp_pd_mask(g, zero, _CMP_GT_OQ);
        const __m512d sign =
            _mm512_mask_blend_pd(_mm512_cmp_pd_mask(interval, zero, _CMP_GT_OQ), _mm512_set1_pd(-1.0), one);
        const __m512d towards = _mm512_div_pd(sign, _mm512_mask_blend_pd(curved, one, g));
        const __m512d di = _mm512_mul_pd(gy, towards);
        const __m512d dj = _mm512_mul_pd(gx, towards);
        const __m512d below =
            widths_beyond(grids, i, j, _mm512_sub_pd(zero, di), _mm512_sub_pd(zero, dj), _mm512_mul_pd(t, w),
                          _mm256_sub_epi32(k, one_i), curved);
        const __m512d above =
            widths_beyond(grids, i, j, di, dj, _mm512_mul_pd(_mm512_sub_pd(one, t), w), _mm256_add_epi32(k, one_i), curved);
        const __m512d h0 = end_factors(below, w);
        const __m512d h1 = end_factors(above, w);
        const __m512d t2 = _mm512_mul_pd(t, t);
        const __m512d t3 = _mm512_mul_pd(t2, t);
        const __m512d a = _mm512_add_pd(_mm512_sub_pd(t3, _mm512_mul_pd(two, t2)), t);
        const __m512d b = _mm512_sub_pd(_mm512_mul_pd(three, t2), _mm512_mul_pd(two, t3));
        const __m512d c = _mm512_sub_pd(t3, t2);
        const __m512d h = clamp01(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, h0), b), _mm512_mul_pd(c, h1)));
        _mm256_storeu_ps(&r.value[q], _mm512_cvtpd_ps(_mm512_add_pd(base, _mm512_mul_pd(interval, h))));
        r.curved[q / 8] = curved;
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The same, four rays at a time, for processors with AVX2 but not AVX-512.
#define TALVERON_AVX2 __attribute__((target("avx2")))

TALVERON_AVX2 inline __m256d clamp01_avx2(__m256d v) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
    return _mm256_blendv_pd(v, one, _mm256_cmp_pd(one, v, _CMP_LT_OQ));
}

// The 64-bit lane masks of m as 32-bit ones, in the low half.
TALVERON_AVX2 inline __m128i narrow_mask(__m256d m) {
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

// widths_beyond as widths_beyond for eight lanes, above.
TALVERON_AVX2 inline __m256d widths_beyond_avx2(const CurveGrids& g, __m256d i, __m256d j, __m256d di, __m256d dj,
                                                __m256d reach, __m128i k, __m256d lanes) {
    const __m128i in_table = _mm_and_si128(_mm_cmpgt_epi32(k, _mm_setzero_si128()),
                                           _mm_cmpgt_epi32(_mm_set1_epi32(g.top_band + 1), k));
    __m256d live = _mm256_and_pd(lanes, _mm256_castsi256_pd(_mm256_cvtepi32_epi64(in_table)));
    if (_mm256_movemask_pd(live) == 0) return _mm256_setzero_pd();
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d lines_d = _mm256_set1_pd(static_cast<double>(g.lines));
    const __m256d cols_d = _mm256_set1_pd(static_cast<double>(g.cols));
    const __m256i cols = _mm256_set1_epi64x(g.cols);
    __m128i on[3];
    __m256i at[3];
    __m128i band[3];
    for (int step = 0; step < 3; ++step) {
        const __m256d along = _mm256_add_pd(reach, _mm256_set1_pd(1.0 + step));
        const __m256d fy = _mm256_add_pd(_mm256_add_pd(i, _mm256_mul_pd(along, di)), half);
        const __m256d fx = _mm256_add_pd(_mm256_add_pd(j, _mm256_mul_pd(along, dj)), half);
        live = _mm256_and_pd(live, _mm256_cmp_pd(fy, zero, _CMP_GE_OQ));
        live = _mm256_and_pd(live, _mm256_cmp_pd(fx, zero, _CMP_GE_OQ));
        live = _mm256_and_pd(live, _mm256_cmp_pd(fy, lines_d, _CMP_LT_OQ));
        live = _mm256_and_pd(live, _mm256_cmp_pd(fx, cols_d, _CMP_LT_OQ));
        // On the grid, fy and fx fit 32 bits; elsewhere the lane is not read.
        const __m256i y = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(fy));
        const __m256i x = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(fx));
        on[step] = narrow_mask(live);
        at[step] = _mm256_add_epi64(_mm256_mul_epi32(y, cols), x);
        band[step] = _mm256_mask_i64gather_epi32(_mm_setzero_si128(), g.bands, at[step], on[step], 4);
    }
    __m128i met = _mm_setzero_si128();
    __m256i where = _mm256_setzero_si256();
    for (int step = 0; step < 3; ++step) {
        const __m128i hit = _mm_andnot_si128(met, _mm_and_si128(on[step], _mm_cmpeq_epi32(band[step], k)));
        where = _mm256_blendv_epi8(where, at[step], _mm256_cvtepi32_epi64(hit));
        met = _mm_or_si128(met, hit);
    }
    return _mm256_cvtps_pd(
        _mm256_mask_i64gather_ps(_mm_setzero_ps(), g.widths, where, _mm_castsi128_ps(met), 4));
}

TALVERON_AVX2 inline __m256d end_factors_avx2(__m256d other, __m256d w) {
    const __m256d f = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(other, other), _mm256_mul_pd(w, w)),
                                    _mm256_mul_pd(other, _mm256_add_pd(other, w)));
    return _mm256_blendv_pd(_mm256_set1_pd(1.0), f, _mm256_cmp_pd(other, _mm256_setzero_pd(), _CMP_GT_OQ));
}

TALVERON_AVX2 void curve_rays_avx2(Rays& r, std::size_t n, const CurveGrids& grids, int line) {
    pad_rays(r, n, 4);
    std::fill(r.curved.begin(), r.curved.end(), 0);
    const __m256d i = _mm256_set1_pd(line);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d three = _mm256_set1_pd(3.0);
    const __m128i one_i = _mm_set1_epi32(1);
    for (std::size_t q = 0; q < n; q += 4) {
        const __m256d w = _mm256_cvtps_pd(_mm_loadu_ps(&r.w[q]));
        const __m256d base = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.mit[q])));
        const __m256d interval =
            _mm256_sub_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.mat[q]))), base);
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.k[q]));
        const __m256d j = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.j[q])));
        const __m256d t = clamp01_avx2(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(&r.dz[q])), interval));
        const __m256d gx = _mm256_cvtps_pd(_mm_loadu_ps(&r.gx[q]));
        const __m256d gy = _mm256_cvtps_pd(_mm_loadu_ps(&r.gy[q]));
        const __m256d g = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy)));
        const __m256d curved = _mm256_cmp_pd(g, zero, _CMP_GT_OQ);
        const __m256d sign = _mm256_blendv_pd(_mm256_set1_pd(-1.0), one, _mm256_cmp_pd(interval, zero, _CMP_GT_OQ));
        const __m256d towards = _mm256_div_pd(sign, _mm256_blendv_pd(one, g, curved));
        const __m256d di = _mm256_mul_pd(gy, towards);
        const __m256d dj = _mm256_mul_pd(gx, towards);
        const __m256d below = widths_beyond_avx2(grids, i, j, _mm256_sub_pd(zero, di), _mm256_sub_pd(zero, dj),
                                                 _mm256_mul_pd(t, w), _mm_sub_epi32(k, one_i), curved);
        const __m256d above = widths_beyond_avx2(grids, i, j, di, dj, _mm256_mul_pd(_mm256_sub_pd(one, t), w),
                                                 _mm_add_epi32(k, one_i), curved);
        const __m256d h0 = end_factors_avx2(below, w);
        const __m256d h1 = end_factors_avx2(above, w);
        const __m256d t2 = _mm256_mul_pd(t, t);
        const __m256d t3 = _mm256_mul_pd(t2, t);
        const __m256d a = _mm256_add_pd(_mm256_sub_pd(t3, _mm256_mul_pd(two, t2)), t);
        const __m256d b = _mm256_sub_pd(_mm256_mul_pd(three, t2), _mm256_mul_pd(two, t3));
        const __m256d c = _mm256_sub_pd(t3, t2);
        const __m256d h =
            clamp01_avx2(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, h0), b), _mm256_mul_pd(c, h1)));
        _mm_storeu_ps(&r.value[q], _mm256_cvtpd_ps(_mm256_add_pd(base, _mm256_mul_pd(interval, h))));
        r.curved[q / 8] = static_cast<unsigned char>(r.curved[q / 8] | _mm256_movemask_pd(curved) << (q % 8));
    }
}
#endif

using CurveRays = void (*)(Rays&, std::size_t, const CurveGrids&, int);

CurveWay forced_way = CurveWay::best;

bool has_way(CurveWay way) {
#ifdef TALVERON_CURVES_VECTOR
    switch (way) {
        case CurveWay::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
        case CurveWay::avx2:
            return __builtin_cpu_supports("avx2");
        default:
            return true;
    }
#else
    return way == CurveWay::best || way == CurveWay::plain;
#endif
}

CurveRays pick_curve_rays() {
#ifdef TALVERON_CURVES_VECTOR
    const bool any = forced_way == CurveWay::best;
    if ((any || forced_way == CurveWay::avx512) && has_way(CurveWay::avx512)) return curve_rays_avx512;
    if ((any || forced_way == CurveWay::avx2) && has_way(CurveWay::avx2)) return curve_rays_avx2;
#endif
    return curve_rays;
}

// The band of each pixel the standard interpolation gave (code 6), 0
// elsewhere, into `bands`.
void mark_band_pixels(const Run& run, const RefinedGrids& g, int* const* bands) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int i = 0; i < lines; ++i) {
        int* const b = bands[i];
        const unsigned short* const code = g.source_map[i];
        const zone_t* const zone = g.zones[i];
        // Both read everywhere and a local width, so that the loop
        // vectorises.
        const int width = cols;
        for (int j = 0; j < width; ++j) {
            const int k = zone[j];
            b[j] = code[j] == source_refined_band ? k : 0;
        }
    }
}

// The curved values of the tiles' edges, kept in `curved` as the bits of
// floats (NaN for none), into the surface s_out.
void put_tile_edges(const Run& run, const int* const* curved, int tiles, int tiles_across, int tile_lines, int tile,
                    float* s_out) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
#pragma omp parallel for schedule(static) if (worth_threads(run))
    for (int n_tile = 0; n_tile < tiles; ++n_tile) {
        const int i0 = n_tile / tiles_across * tile_lines;
        const int j0 = n_tile % tiles_across * tile;
        const int i1 = std::min(lines, i0 + tile_lines);
        const int j1 = std::min(cols, j0 + tile);
        const auto put = [&](int i, int j) {
            const float value = std::bit_cast<float>(curved[i][j]);
            if (!std::isnan(value)) s_out[static_cast<std::size_t>(i) * cols + j] = value;
        };
        for (int j = j0; j < j1; ++j) {
            put(i0, j);
            if (i1 - 1 > i0) put(i1 - 1, j);
        }
        for (int i = i0 + 1; i + 1 < i1; ++i) {
            put(i, j0);
            if (j1 - 1 > j0) put(i, j1 - 1);
        }
    }
}

}  // namespace

bool curved_bands_use(CurveWay way) {
    if (!has_way(way)) return false;
    forced_way = way;
    return true;
}

void curve_bands(const Run& run, const RefinedGrids& g, RefinedSurface& s) {
    const int lines = run.nb_lig;
    const int cols = run.nb_col;
    // The curved values of the tiles' edges, as the bits of floats, NaN for
    // none, in the levels grid.
    int* const* const curved = g.levels.rows();
    float* const s_out = s.z.data();
    const bool nearest = run.refined.fractions;  // as RefinedWriter rounds
    // The band of each pixel the standard interpolation gave (code 6), 0
    // elsewhere: one grid for the probes below, instead of the source map
    // and the zone map.  It takes the areas grid (itab2), idle since the
    // contour field let it go.
    int* const* const bands = g.areas.rows();
    mark_band_pixels(run, g, bands);
    const float* const widths = run.band_widths.data();
    const int top_band = run.nbplage;
    const CurveGrids grids{bands[0], widths, s.z.data(), run.mit.data(), run.mat.data(), lines, cols, top_band};
    const CurveRays curve = pick_curve_rays();
    // The pixels go tile by tile (128 lines of 256 columns, so that the
    // probes of neighbouring pixels read the same few lines of the grids;
    // the probes reach up to a band's width beyond a tile, and a larger
    // tile reads fewer such lines again), tiles handed out as threads come
    // free: band pixels are unevenly spread.
    // Each line of a tile in three passes (the pixels' own cells, their
    // curves with the probes, the writes), so that the curves of many
    // pixels are under way at once.
    constexpr int tile_lines = 128;
    constexpr int tile = 256;  // columns
    const int tiles_across = (cols + tile - 1) / tile;
    const int tiles = (lines + tile_lines - 1) / tile_lines * tiles_across;
#pragma omp parallel if (worth_threads(run))
    {
        Rays rays(static_cast<std::size_t>(tile));
        // The curved values of a line of the tile (NaN for none), kept
        // until the next line's rays have read the line's ramps.
        std::vector<float> held(static_cast<std::size_t>(tile));
#pragma omp for schedule(dynamic, 1)
        for (int n_tile = 0; n_tile < tiles; ++n_tile) {
            const int i0 = n_tile / tiles_across * tile_lines;
            const int j0 = n_tile % tiles_across * tile;
            const int i1 = std::min(lines, i0 + tile_lines);
            const int j1 = std::min(cols, j0 + tile);
            for (int i = i0; i < i1; ++i) {
                const std::size_t n = gather_rays(rays, grids, i, j0, j1);
                // The line before, but for its ends, into the surface: only
                // this tile reads it, and all its rays have.
                if (i - 1 > i0) {
                    float* const z_before = s_out + static_cast<std::size_t>(i - 1) * cols;
                    for (int j = j0 + 1; j + 1 < j1; ++j) {
                        const float value = held[static_cast<std::size_t>(j - j0)];
                        if (!std::isnan(value)) z_before[j] = value;
                    }
                }
                curve(rays, n, grids, i);
                std::fill(held.begin(), held.end(), std::numeric_limits<float>::quiet_NaN());
                int* const altitudes = g.altitudes[i];
                unsigned short* const codes = g.source_map[i];
                for (std::size_t r = 0; r < n; ++r) {
                    if (!(rays.curved[r / 8] >> (r % 8) & 1u)) continue;
                    // out.put(i, j, value, source_refined_curved), inline, but
                    // for the surface: nobody reads the altitudes and the
                    // codes here.
                    const float value = rays.value[r];
                    const int j = rays.j[r];
                    held[static_cast<std::size_t>(j - j0)] = value;
                    altitudes[j] = refined_integer(value, nearest);
                    codes[j] = source_refined_curved;
                }
                // The tile's edges wait for the neighbouring tiles' rays.
                int* const curved_line = curved[i];
                const bool edge_line = i == i0 || i + 1 == i1;
                for (int j = j0; j < j1; ++j) {
                    if (edge_line || j == j0 || j + 1 == j1) {
                        curved_line[j] = std::bit_cast<int>(held[static_cast<std::size_t>(j - j0)]);
                    }
                }
            }
        }
    }
    put_tile_edges(run, curved, tiles, tiles_across, tile_lines, tile, s_out);
}
