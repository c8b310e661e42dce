// What the module's source files share.
#ifndef TALVERON_PYTHON_BINDINGS_H
#define TALVERON_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

#include "sourcemap.h"

// The census as the module's run() returns it.
pybind11::dict census_dict(const SourceCensus& census);

// The submodule "tiles" (tile_bindings.cpp).
void add_tile_functions(pybind11::module_& engine);

#endif
