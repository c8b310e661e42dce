#include "gis.h"

#include "run.h"

void write_gis_files(Run&) {}
