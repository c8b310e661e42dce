#include "interpolation.h"

#include "run.h"

void interpolate_bands(Run&) {}
