/*
 * Gives every smoothing function a constant result; no grid is read or written.
 */
#include "smoothing.h"

#include "run.h"

double InterpolePointSpline(const Run&, double, double, int) { return 0.0; }
int Comb(int, int) { return 0; }
long double Fact(int) { return 0; }
void smoothing_phase(Run&, int) {}
const char* smoothing_size_problem(int, int, int) { return nullptr; }
