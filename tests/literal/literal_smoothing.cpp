/*
 * Smooths the raster by evaluating, at each pixel, a Bezier surface whose control points are the
 * surrounding altitudes. smoothing_phase calls InterpolePointSpline per pixel and stores the
 * result in itab1, so every window still reads unsmoothed values from itab. Comb and Fact supply
 * the binomial weights.
 */
#include "literal_smoothing.h"

#include <climits>
#include <cmath>

#include "NRUTIL.h"
#include "run.h"

namespace literal {

long double Fact(int n) {
    if (n == 0) return 1.0L;
    if (n < 0) return 0.0L;
    long double f = 1.0L;
    for (int k = 2; k <= n; ++k) f = f * (long double)k;
    return f;
}

int Comb(int p, int n) {
    // The added 0.5 absorbs rounding error before truncation: Comb(2, 4) is 24 / 4 + 0.5 = 6.5,
    // hence 6.
    long double q = Fact(n) / (Fact(p) * Fact(n - p)) + 0.5L;
    return (int)q;
}

// x is a column and y a line. n must be at least 1, and both sides of the raster need at least n +
// 1 pixels for the shifted window to fit.
double InterpolePointSpline(const Run& run, double x, double y, int n) {
    float** U = fmatrice(n + 1, 1);
    float** B = fmatrice(n + 1, n + 1);
    float** V = fmatrice(1, n + 1);
    float** M = fmatrice(1, n + 1);

    // With n 4 and x 5 the window covers columns 3 to 7. Near a border it is shifted, not cut, so
    // it keeps n + 1 columns.
    int h = n >> 1;
    int bxi = (int)x - h;
    int bxf = bxi + n;
    int byi = (int)y - h;
    int byf = byi + n;
    if (bxi < 0) {
        bxi = 0;
        bxf = n;
    }
    if (byi < 0) {
        byi = 0;
        byf = n;
    }
    if (bxf >= run.nb_col) {
        bxf = run.nb_col - 1;
        bxi = bxf - n;
    }
    if (byf >= run.nb_lig) {
        byf = run.nb_lig - 1;
        byi = byf - n;
    }

    // For that window xfrac is (5 - 3) / 4 = 0.5. At column 0 it is 0, which puts all the weight
    // on the first column.
    double xfrac = (double)(((long double)x - (long double)bxi) / (long double)(bxf - bxi));
    double yfrac = (double)(((long double)y - (long double)byi) / (long double)(byf - byi));
    double ixfrac = (double)(1.0L - (long double)xfrac);
    double iyfrac = (double)(1.0L - (long double)yfrac);

    for (int i = 0; i <= n; i++) {
        int Combi = Comb(i, n);
        if (i == n) {
            U[0][i] = (float)((long double)Combi * (long double)pow(yfrac, (double)n));
            V[i][0] = (float)((long double)Combi * (long double)pow(xfrac, (double)n));
        } else if (i == 0) {
            U[0][0] = (float)((long double)Combi * (long double)pow(iyfrac, (double)n));
            V[0][0] = (float)((long double)Combi * (long double)pow(ixfrac, (double)n));
        } else {
            double uy = (double)((long double)Combi * (long double)pow(iyfrac, (double)(n - i)));
            U[0][i] = (float)((long double)pow(yfrac, (double)i) * (long double)uy);
            double vx = (double)((long double)Combi * (long double)pow(ixfrac, (double)(n - i)));
            V[i][0] = (float)((long double)pow(xfrac, (double)i) * (long double)vx);
        }
    }

    for (int l = byi; l <= byf; l++)
        for (int c = bxi; c <= bxf; c++) B[l - byi][c - bxi] = (float)run.itab[l][c];

    // M is added to without being set here, so the sums rely on fmatrice returning zeroed cells.
    for (int ii = 0; ii <= n; ii++)
        for (int jj = 0; jj <= n; jj++)
            M[ii][0] = (float)((long double)B[ii][jj] * (long double)V[jj][0] + (long double)M[ii][0]);

    double z = 0;
    for (int ii = 0; ii <= n; ii++) z = (double)((long double)U[0][ii] * (long double)M[ii][0] + (long double)z);

    // The size passed is the second argument given to fmatrice, which is the range of the first
    // index.
    frfmatrice(U, 1);
    frfmatrice(B, n + 1);
    frfmatrice(V, n + 1);
    frfmatrice(M, n + 1);
    return z;
}

void smoothing_phase(Run& run, int maille) {
    // For such sizes itab1 is left unwritten.
    if (maille <= 1) return;
    say(run, "\n\n Suavizacion de tamano %d \n", maille);
    say(run, "\n");
    for (int i = 0; i < run.nb_lig; i++) {
        if ((i + 1) % 100 == 0) say(run, "\n linea %d ", i + 1);
        for (int j = 0; j < run.nb_col; j++) {
            double z = InterpolePointSpline(run, (double)j, (double)i, maille);
            // Truncation toward zero; values beyond the int range are
            // clamped, as the program does.
            run.itab1[i][j] = z >= 2147483648.0 ? INT_MAX : z <= -2147483649.0 ? INT_MIN : (int)z;
        }
    }
}

}  // namespace literal
