#include "gapfill.h"

#include "run.h"

void gonflette(Run&) {}
void dilation_phase(Run&) {}
void residual_averaging(Run&) {}
