// The memory a run takes, estimated before anything of the grid's size is
// allocated, against the memory it may use.  A grid the machine cannot hold
// is refused while it costs nothing, instead of the process growing until
// the kernel ends it.
//
// What a command-line run holds at its peak, per pixel:
//  - the five grids (run.h's grid_bytes: 16 bytes) and the phases' working
//    lists (up to 8 bytes: the dialogue's peak stays within 24, a test of
//    the hostile suite holds it there);
//  - the contours as read or burnt, kept for the run (4 bytes);
//  - while vector lines are burnt, before the grids exist: GDAL's raster of
//    doubles, the three burns of the closeness check and its labels (30
//    bytes, measured on a 40 x 1000000 grid);
//  - with the refined surface, its per-pixel arrays: the band fractions and
//    widths, the surface and the contour field's distances and areas (24
//    bytes; 49 in all was measured on the command line, the test
//    MemoryEstimate holds it).  A map of many small areas (a contour/empty
//    checkerboard) takes more, in structures of every area this estimate,
//    made before the areas are known, cannot count: the refined steps
//    check those once the areas are counted (Run::check_memory, against
//    usable_memory_left); from vector lines, the
//    faces and nearest segments of the surface from the lines (20 bytes
//    more, and some 52 bytes a segment, not counted);
//  - a GeoTIFF written: a row of 256-line tiles in GDAL's cache (256 x 4
//    bytes a column, whatever the grid's height, up to GDAL's default cache
//    of 5 % of the machine's memory) and the lines on their way to it (up
//    to 256).
#ifndef TALVERON_MEMORY_BUDGET_H
#define TALVERON_MEMORY_BUDGET_H

#include <string>

struct RunShape {
    bool read_by_gdal = false;  // the contours held in memory besides the grids
    bool vector_burn = false;
    bool refined = false;
    bool geotiff = false;  // the DEM written as a GeoTIFF
};

// The bytes a run of that shape on lines x columns takes at its peak;
// saturates instead of wrapping.
unsigned long long run_peak_bytes(long long lines, long long columns, const RunShape& shape);

// The memory this process may use: the least of the machine's memory, the
// limit of its control group (cgroup v2 memory.max, or v1
// memory.limit_in_bytes, of its group and the groups above), and what its
// address-space and data limits leave (ulimit -v, -d).
unsigned long long usable_memory();

// What this process may still take: the least of the machine's memory and
// its control group's limit, less what it holds resident now, and of what
// its address-space and data limits leave, less `reserved` (address space
// an allocation takes beyond what it uses, such as the allocator's arenas
// of threads that have none yet).  For a check in the middle of a run,
// against the same limits as usable_memory.
unsigned long long usable_memory_left(unsigned long long reserved);

// The address space the allocator may reserve for each thread that
// allocates on its own: an arena of 64 MiB.
inline constexpr unsigned long long thread_arena_bytes = 64ULL << 20;

// The limit set on the control group named in `proc_self_cgroup` (the text
// of /proc/self/cgroup) under the hierarchy mounted at `cgroup_root`, or 0
// when there is none.
unsigned long long cgroup_memory_limit(const std::string& proc_self_cgroup, const std::string& cgroup_root);

// The same for this process (/proc/self/cgroup under /sys/fs/cgroup).
unsigned long long process_cgroup_memory_limit();

// "6000000000 bytes (5.6 GiB)".
std::string bytes_text(unsigned long long bytes);

// A cell size `cell` times the square root of needed / available, to two
// significant digits, rounded up: the cell size at which the grid fits.
double cell_size_that_fits(double cell, unsigned long long needed, unsigned long long available);

#endif
