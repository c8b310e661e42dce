// Switches that only the tests turn, to reach the program's rarer ways on
// small inputs.  Each is defined beside the code it switches; the program
// itself never calls them, so they are declared here, not in its headers.
#ifndef TALVERON_TEST_SWITCHES_H
#define TALVERON_TEST_SWITCHES_H

#include <cstddef>
#include <cstdint>

// The zero-filling allocator and the release behind every member of the
// grid library (std::calloc and std::free by default); null restores them.
using nrutil_alloc_fn = void* (*)(std::size_t count, std::size_t size);
using nrutil_free_fn = void (*)(void* ptr);
void nrutil_set_allocator(nrutil_alloc_fn alloc, nrutil_free_fn release);

// The wide (64-bit) pixel and run numbers of the largest grids, on any grid.
void gapfill_force_wide_indices(bool on);

// Mixed zones done by carrying the two nearest contours from pixel to
// pixel, the way of the zones too large for a distance transform per level.
void mixed_zones_force_propagation(bool on);

// The windows of the tiled gap filling: 0 the smaller by the estimates,
// 1 stretches of columns (only the areas' pixels and ring held), 2 dense.
void tiled_gaps_force_window_form(int form);

// The size of box (in cells) from which an area's boundary is listed by
// the labelling instead of found in its box when asked (4096 by default):
// 0 lists every area's, a huge size none.
void contour_field_set_listed_box_cells(std::int64_t cells);

#endif
