#include "zones.h"

#include "run.h"

void plages(Run&, int) {}
void rempli(Run&, int, int, int) {}
