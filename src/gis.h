// Files for GIS tools, written beside the six outputs and committed with
// them: raster headers, the georeference carried from the input, and a
// shaded-relief preview.
#ifndef TALVERON_GIS_H
#define TALVERON_GIS_H

struct Run;

// Called after the output phase, before the outputs are committed.
void write_gis_files(Run& run);

#endif
