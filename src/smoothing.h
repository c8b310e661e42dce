// Bernstein surface smoothing: every cell of itab1 becomes the value at that
// cell of the degree-n tensor-product Bernstein surface over the
// (n + 1) x (n + 1) window of itab around it.
#ifndef TALVERON_SMOOTHING_H
#define TALVERON_SMOOTHING_H

struct Run;

// Surface value at column x, line y, degree n, from itab.
double InterpolePointSpline(const Run& run, double x, double y, int n);
// Binomial coefficient C(n, p), rounded to the nearest integer.
int Comb(int p, int n);
// n! in extended precision (1 for 0, 0 for a negative n).
long double Fact(int n);

// With maille > 1, the messages and itab1 overwritten with the smoothed
// grid; with maille <= 1 nothing.
void smoothing_phase(Run& run, int maille);

// Why a smoothing size cannot be used on a grid of nb_lig x nb_col, or null
// when it can (every size of 1 or less can: it means no smoothing).
const char* smoothing_size_problem(int maille, int nb_lig, int nb_col);

#endif
