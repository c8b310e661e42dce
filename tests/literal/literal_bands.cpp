/*
 * Turns contour lines into band altitudes in two steps, and builds random rasters for testing
 * them. plages finds seeds along each line and hands them to rempli, which spreads the band number
 * through itab and tab. interpolate_bands then reads those numbers from tab, so labelling has to
 * come first. The band tables mit and mat are shared through Run and indexed from 1, with 0 in tab
 * meaning no band. random_band_raster does not touch Run and draws everything from one seeded
 * generator.
 */
#include "literal_bands.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "run.h"

namespace literal {

void plages(Run& run, int nbplage) {
    int** itab = run.itab;
    for (int i = 1; i < run.nb_lig; ++i) {
        for (int j = 1; j < run.nb_col - 1; ++j) {
            if (itab[i][j] != empty_value) continue;
            int jj = j - 1;
            while (jj >= 0 && itab[i][jj] == empty_value) --jj;
            // Without a value on both sides the pixel has no pair of bounds here. It can still be
            // reached by a fill seeded on another line.
            if (jj < 0) continue;
            const int gbord = itab[i][jj];
            jj = j + 1;
            while (jj < run.nb_col && itab[i][jj] == empty_value) ++jj;
            if (jj >= run.nb_col) continue;
            const int dbord = itab[i][jj];
            // Two pieces of the same contour do not tell whether the pixel lies above or below it.
            if (gbord == dbord) continue;
            const int valmin = gbord < dbord ? gbord : dbord;
            const int valmax = gbord < dbord ? dbord : gbord;
            // With bands 100-120 and 120-140, bounds 120 on the left and 100 on the right sort to
            // 100 and 120 and match the first band. Bounds 100 and 140 match neither, so the pixel
            // stays empty.
            for (int l = 1; l <= nbplage; ++l) {
                if (run.mit[l] == valmin && run.mat[l] == valmax) {
                    rempli(run, i, j, l);
                    break;
                }
            }
        }
    }
}

void rempli(Run& run, int ilig, int jcol, int ival2) {
    int** itab = run.itab;
    // Entry 0 unused, as in the fixed arrays; the stack grows instead of
    // stopping at 9999 pending seeds.
    std::vector<int> lsi(2), lsj(2);
    int icompt = 1;
    lsi[1] = ilig;
    lsj[1] = jcol;
    auto push = [&](int r, int c) {
        ++icompt;
        // Both lists share one index and so must grow together. Starting from size 2, a second
        // pending seed doubles them to 4.
        if (static_cast<std::size_t>(icompt) >= lsi.size()) {
            lsi.resize(lsi.size() * 2);
            lsj.resize(lsj.size() * 2);
        }
        lsi[icompt] = r;
        lsj[icompt] = c;
    };
    while (icompt > 0) {
        const int i = lsi[icompt];
        const int jk = lsj[icompt];
        --icompt;
        const bool dval1 = i - 1 != 0;
        const bool dval2 = i + 1 != run.nb_lig;
        // This limit stands when no filled pixel lies to the left; jd below does the same for the
        // right end.
        int jg = 1;
        for (int c = jk - 1; c >= 1; --c) {
            if (itab[i][c] != empty_value) {
                jg = c + 1;
                break;
            }
        }
        int jd = run.nb_col - 1;
        for (int c = jk + 1; c <= run.nb_col - 1; ++c) {
            if (itab[i][c] != empty_value) {
                jd = c - 1;
                break;
            }
        }
        // A seed already filled through another seed finds its neighbours taken, so jg and jd both
        // equal jk and only that pixel is rewritten.
        for (int c = jg; c <= jd; ++c) {
            itab[i][c] = ival2;
            run.tab[i][c] = static_cast<zone_t>(ival2);
        }
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0 && !dval1) continue;
            if (pass == 1 && !dval2) continue;
            const int r = pass == 0 ? i - 1 : i + 1;
            for (int c = jg; c <= jd; ++c) {
                // One seed per empty run is enough, and it is the run's last pixel within jg to
                // jd. With jg 3, jd 8 and only column 5 taken, the seeds are columns 4 and 8.
                // Testing c == jd first also avoids reading past the line when jd is the last
                // column.
                if (itab[r][c] == empty_value && (c == jd || itab[r][c + 1] != empty_value)) push(r, c);
            }
        }
    }
}

// Results gather in itab2 while itab stays unchanged, because every band searches itab again for
// its two contour values. Only after the last band is itab overwritten.
void interpolate_bands(Run& run) {
    int** itab = run.itab;
    int** itab1 = run.itab1;
    int** itab2 = run.itab2;
    zone_t** tab = run.tab;
    // Entry 0 unused; the lists grow instead of stopping at 49 999 pixels.
    std::vector<int> i_inf(1), j_inf(1), i_sup(1), j_sup(1);
    for (int k = 1; k <= run.nbplage; ++k) {
        say(run, "\n\n tratamiento en la zona codificada con el valor %d ", k);
        say(run, "\n y comprendida entre las curvas %d y %d ", run.mit[k], run.mat[k]);
        say(run, "\n");
        int nbpixinf = 0;
        int nbpixsup = 0;
        // Shrinking to one entry drops the previous band's pixels but keeps the unused entry 0, so
        // the next push_back lands at index 1.
        i_inf.resize(1);
        j_inf.resize(1);
        i_sup.resize(1);
        j_sup.resize(1);
        for (int i = 0; i < run.nb_lig; ++i) {
            for (int j = 0; j < run.nb_col; ++j) {
                if (itab[i][j] == run.mit[k]) {
                    ++nbpixinf;
                    i_inf.push_back(i);
                    j_inf.push_back(j);
                }
                if (itab[i][j] == run.mat[k]) {
                    ++nbpixsup;
                    i_sup.push_back(i);
                    j_sup.push_back(j);
                }
            }
        }
        for (int i2 = 0; i2 < run.nb_lig; ++i2) {
            if (i2 > 0 && i2 % 50 == 0) say(run, "\n line %d ", i2);
            for (int j2 = 0; j2 < run.nb_col; ++j2) {
                if (tab[i2][j2] != k) continue;
                // These starting distances remain if a contour has no pixel in the raster. With
                // mit 100, interval 20, the lower contour at distance 3 and no upper one, the
                // altitude is 20 / 100002 * 3 + 100, which truncates to 100.
                double distinf = 99999.0;
                double distsup = 99999.0;
                for (int n = 1; n <= nbpixinf; ++n) {
                    // The differences are widened to 64 bits so that their squares and the sum
                    // cannot overflow an int.
                    const std::int64_t idif = std::abs(i_inf[n] - i2);
                    const std::int64_t jdif = std::abs(j_inf[n] - j2);
                    const double dist = std::sqrt(static_cast<double>(idif * idif + jdif * jdif));
                    if (distinf > dist) distinf = dist;
                }
                for (int n = 1; n <= nbpixsup; ++n) {
                    const std::int64_t idif = std::abs(i_sup[n] - i2);
                    const std::int64_t jdif = std::abs(j_sup[n] - j2);
                    const double dist = std::sqrt(static_cast<double>(idif * idif + jdif * jdif));
                    if (distsup > dist) distsup = dist;
                }
                const double distot = distinf + distsup;
                // The share of the interval equals the share of the path from the lower contour.
                // With mit 100, interval 20, distinf 3 and distsup 4 this gives 108.57, and the
                // cast below truncates it to 108.
                const long double alt = (long double)run.interval / (long double)distot * (long double)distinf +
                                        (long double)run.mit[k];
                itab1[i2][j2] = (int)alt;
            }
        }
        for (int i = 0; i < run.nb_lig; ++i)
            for (int j = 0; j < run.nb_col; ++j)
                if (tab[i][j] == k) itab2[i][j] = itab1[i][j];
        // The lower contour joins zone k only after the zone's pixels are interpolated. Marking it
        // in tab keeps the merge below from treating it as unzoned; an upper contour that is no
        // band's lower one keeps its tab value and is normally copied there from itab.
        for (int n = 1; n <= nbpixinf; ++n) {
            itab2[i_inf[n]][j_inf[n]] = run.mit[k];
            tab[i_inf[n]][j_inf[n]] = static_cast<zone_t>(k);
        }
    }
    for (int i = 0; i < run.nb_lig; ++i)
        for (int j = 0; j < run.nb_col; ++j)
            if (tab[i][j] == 0) itab2[i][j] = itab[i][j];
    for (int i = 0; i < run.nb_lig; ++i)
        for (int j = 0; j < run.nb_col; ++j) itab[i][j] = itab2[i][j];
}

}  // namespace literal

namespace literal {

// The sequence of draws is part of the result: adding, removing or moving one changes the raster
// that a seed gives. The standard does not fix the algorithms of the distributions, so a seed is
// repeatable only within one library implementation.
BandRaster random_band_raster(std::uint64_t seed, int min_side, int max_side) {
    std::mt19937_64 rng(seed);
    auto uni = [&](std::int64_t a, std::int64_t b) { return std::uniform_int_distribution<std::int64_t>(a, b)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };

    BandRaster r;
    auto side = [&]() {
        // Short sides are drawn on purpose now and then, so that rasters with hardly any interior
        // occur. Otherwise the side starts at 4 or more, which requires max_side to be at least 4
        // and at least min_side.
        if (min_side <= 3 && chance(0.08)) return static_cast<int>(uni(min_side, 3));
        return static_cast<int>(uni(std::max(min_side, 4), max_side));
    };
    r.lines = side();
    r.cols = side();

    // Band answers.
    std::int64_t nb = uni(0, 7);
    std::int64_t interval = chance(0.15) ? 1 : uni(2, 20);
    std::int64_t lower = uni(-150, 150);
    const int table = static_cast<int>(uni(0, 99));
    if (table < 8) {  // the table holds empty_value
        // Going down a whole number of intervals from empty_value makes one of the levels 0 to nb
        // equal to it.
        lower = empty_value - interval * uni(0, nb);
    } else if (table < 16) {  // near the 32-bit limits
        interval = uni(100000000, 500000000);
        // At the upper end, room is left for nb + 1 intervals plus the random 1000, so level nb +
        // 1 still fits. At the lower end level -1 falls out of range and level_value turns it into
        // empty.
        lower = (chance(0.5) ? INT32_MIN : INT32_MAX - (nb + 1) * interval - 1000) + uni(0, 1000);
    } else if (table < 21) {  // descending
        interval = -interval;
    }
    // The upper bound need not lie on a level: lower 10, interval 5 and nb 3 give anything from 25
    // to 29. With interval 1 or a negative interval no remainder is added.
    std::int64_t upper = lower + nb * interval + (interval > 1 ? uni(0, interval - 1) : 0);
    if (chance(0.05)) upper = lower - uni(0, 30);  // no band
    r.lower = static_cast<int>(lower);
    r.upper = static_cast<int>(upper);
    r.interval = static_cast<int>(interval);

    // Contour value of level m (m = 0 is the lowest altitude), or empty
    // when it would not fit 32 bits.
    auto level_value = [&](std::int64_t m) {
        const std::int64_t v = lower + m * interval;
        return v < INT32_MIN || v > INT32_MAX ? empty_value : static_cast<int>(v);
    };
    // Lower 10 and interval 5 give 12, between two levels. An interval of 1 has no integer in
    // between, so a value far below the table is taken instead, as for a negative interval.
    const std::int64_t off_grid = interval > 1 ? lower + interval / 2 : lower - 1000;
    auto any_value = [&]() {
        if (chance(0.1)) return static_cast<int>(std::clamp<std::int64_t>(off_grid, INT32_MIN, INT32_MAX));
        // Levels -1 and nb + 1 lie one step outside the table, so contours without a band of their
        // own also occur.
        return level_value(uni(-1, nb + 1));
    };

    const int L = r.lines, C = r.cols;
    r.cells.assign(static_cast<std::size_t>(L) * C, empty_value);
    auto at = [&](int i, int j) -> int& { return r.cells[static_cast<std::size_t>(i) * C + j]; };
    // A level per pixel; a pixel with a 4-neighbour of a lower level lies on
    // the contour of its own level.
    std::vector<std::int64_t> level(r.cells.size());
    auto lv = [&](int i, int j) -> std::int64_t& { return level[static_cast<std::size_t>(i) * C + j]; };
    auto contour_from_levels = [&]() {
        for (int i = 0; i < L; ++i)
            for (int j = 0; j < C; ++j) {
                const std::int64_t m = lv(i, j);
                // The contour lies on the higher side of a step: levels 1 1 2 2 along a line mark
                // only the third pixel, with the value of level 2. A jump from 1 to 3 draws level
                // 3 alone and leaves level 2 out.
                const bool edge = (i > 0 && lv(i - 1, j) < m) || (i + 1 < L && lv(i + 1, j) < m) ||
                                  (j > 0 && lv(i, j - 1) < m) || (j + 1 < C && lv(i, j + 1) < m);
                at(i, j) = edge ? level_value(m) : empty_value;
            }
    };

    const int pattern = static_cast<int>(uni(0, 99));
    if (pattern < 45) {  // smooth terrain
        double a[3], fi[3], fj[3], ph[3];
        for (int t = 0; t < 3; ++t) {
            a[t] = std::uniform_real_distribution<double>(0.2, 1.0)(rng);
            fi[t] = std::uniform_real_distribution<double>(-0.5, 0.5)(rng);
            fj[t] = std::uniform_real_distribution<double>(-0.5, 0.5)(rng);
            ph[t] = std::uniform_real_distribution<double>(0.0, 6.3)(rng);
        }
        const double span = static_cast<double>(nb + 2);
        for (int i = 0; i < L; ++i)
            for (int j = 0; j < C; ++j) {
                double h = 0;
                for (int t = 0; t < 3; ++t) h += a[t] * std::cos(fi[t] * i + fj[t] * j + ph[t]);
                // With nb 4 the span is 6, so h = 0 gives 3 - 1 = level 2, and h = -2.2 gives
                // level -1. floor is needed because a bare cast would round negative results up
                // towards zero.
                lv(i, j) = static_cast<std::int64_t>(std::floor((h + 2.2) / 4.4 * span)) - 1;
            }
        contour_from_levels();
    } else if (pattern < 65) {  // nested rings around one or two centres
        const int centres = static_cast<int>(uni(1, 2));
        const int metric = static_cast<int>(uni(0, 2));
        const int spacing = static_cast<int>(uni(2, 4));
        const bool rising = chance(0.5);
        // A low start lets the maximum below take the first centre's levels.
        for (int i = 0; i < L; ++i)
            for (int j = 0; j < C; ++j) lv(i, j) = -1000;
        for (int c = 0; c < centres; ++c) {
            const int ci = static_cast<int>(uni(0, L - 1)), cj = static_cast<int>(uni(0, C - 1));
            for (int i = 0; i < L; ++i)
                for (int j = 0; j < C; ++j) {
                    const int di = std::abs(i - ci), dj = std::abs(j - cj);
                    const double d = metric == 0 ? std::max(di, dj) : metric == 1 ? di + dj : std::hypot(di, dj);
                    const std::int64_t ring = static_cast<std::int64_t>(d) / spacing;
                    // At distance 7 with spacing 3 the ring is 2. With nb 4 that is level 3 when
                    // rising towards the centre and level 1 otherwise. Where two centres overlap,
                    // the higher level wins.
                    const std::int64_t m = rising ? nb + 1 - ring : ring - 1;
                    lv(i, j) = std::max(lv(i, j), m);
                }
        }
        contour_from_levels();
    } else if (pattern < 80) {  // straight stripes
        const double si = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        const double sj = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        const double width = std::uniform_real_distribution<double>(1.5, 6.0)(rng);
        for (int i = 0; i < L; ++i)
            for (int j = 0; j < C; ++j) lv(i, j) = static_cast<std::int64_t>(std::floor((si * i + sj * j) / width)) - 1;
        contour_from_levels();
    } else {  // noise
        const double p = std::uniform_real_distribution<double>(0.15, 0.6)(rng);
        for (auto& v : r.cells) v = chance(p) ? any_value() : empty_value;
    }

    // Broken lines, a missing contour value, strays, edited borders.
    if (chance(0.5)) {
        const double p = std::uniform_real_distribution<double>(0.03, 0.2)(rng);
        for (auto& v : r.cells)
            if (v != empty_value && chance(p)) v = empty_value;
    }
    if (chance(0.25)) {
        // level_value may return empty_value here, in which case the loop changes nothing.
        const int gone = level_value(uni(0, nb + 1));
        for (auto& v : r.cells)
            if (v == gone) v = empty_value;
    }
    if (chance(0.3)) {
        const double p = std::uniform_real_distribution<double>(0.01, 0.05)(rng);
        // Strays replace contour pixels as well as empty ones.
        for (auto& v : r.cells)
            if (chance(p)) v = any_value();
    }
    if (chance(0.3)) {
        // Corners can be drawn twice, first here and then in the loop over columns, and the later
        // draw wins.
        for (int i = 0; i < L; ++i) {
            if (chance(0.5)) at(i, 0) = chance(0.5) ? empty_value : any_value();
            if (chance(0.5)) at(i, C - 1) = chance(0.5) ? empty_value : any_value();
        }
        for (int j = 0; j < C; ++j) {
            if (chance(0.5)) at(0, j) = chance(0.5) ? empty_value : any_value();
            if (chance(0.5)) at(L - 1, j) = chance(0.5) ? empty_value : any_value();
        }
    }
    return r;
}

}  // namespace literal
