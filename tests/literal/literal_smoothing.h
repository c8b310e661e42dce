// The smoothing, cell by cell, the slow way: every surface evaluation makes
// its own float work matrices with fmatrice, computes its binomial
// coefficients from three factorials each and its weights with pow, and
// releases the matrices before it returns.
#ifndef TALVERON_LITERAL_SMOOTHING_H
#define TALVERON_LITERAL_SMOOTHING_H

struct Run;

namespace literal {

long double Fact(int n);
int Comb(int p, int n);
double InterpolePointSpline(const Run& run, double x, double y, int n);
// Messages, progress lines and itab1 from itab; nothing for maille <= 1.
// The caller makes sure the window fits the grid and maille <= 33.
void smoothing_phase(Run& run, int maille);

}  // namespace literal

#endif
