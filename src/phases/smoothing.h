// Bernstein surface smoothing: every cell of itab1 becomes the value at that
// cell of the degree-n tensor-product Bernstein surface over the
// (n + 1) x (n + 1) window of itab around it.
#ifndef TALVERON_SMOOTHING_H
#define TALVERON_SMOOTHING_H

#include "phase_grids.h"

// Surface value at column x, line y, degree n, from the (n + 1) x (n + 1)
// window of itab chosen by the integer parts of x and y and shifted into the
// grid at its edges.  0 when n < 0 or the window does not fit the grid.
double InterpolePointSpline(const Run& run, double x, double y, int n);
// Binomial coefficient C(n, p), rounded to the nearest integer.
int Comb(int p, int n);
// n! in extended precision (1 for 0, 0 for a negative n).
long double Fact(int n);

// With maille > 1, the messages and the final grid overwritten with the
// smoothed filled grid; with maille <= 1 nothing.  A size that
// smoothing_size_problem refuses leaves the final grid as it is, silently.
// The first form on the run's grids (itab smoothed into itab1).
void smoothing_phase(Run& run, int maille);
void smoothing_phase(Run& run, const SmoothingGrids& grids, int maille);
// Lines i0 .. i1 - 1 (i0 < i1) of the grid smoothing_phase(run, maille)
// makes, for a grid of nb_lig x nb_col that the size fits (maille > 1,
// accepted by smoothing_size_problem), from the itab lines their windows
// reach: smoothing_window_lines gives them, first .. last.  rows[line -
// rows_first] is itab line `line` for each of them; out[i - i0] receives
// line i.  The same arithmetic as the phase, cell for cell; no message.
void smoothing_window_lines(int maille, int nb_lig, int i0, int i1, int& first, int& last);
void smooth_lines(int maille, int nb_lig, int nb_col, const int* const* rows, int rows_first, int i0, int i1,
                  int* const* out);
// Whether smoothing_phase(run, maille) writes every cell of itab1.
bool smoothing_overwrites(int maille, int nb_lig, int nb_col);

// Why a smoothing size cannot be used on a grid of nb_lig x nb_col (its
// window does not fit the grid, or it is above 33, where the binomial
// coefficients overflow), or null when it can; every size of 1 or less can:
// it means no smoothing.  The text lives until the next call on the thread.
const char* smoothing_size_problem(int maille, int nb_lig, int nb_col);

#endif
