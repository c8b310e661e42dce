// The shaded relief of a grid, the quick look written as NAME_relief.png.
#ifndef TALVERON_RELIEF_H
#define TALVERON_RELIEF_H

// Line i of the relief preview of grid z: light from azimuth 315 degrees
// (north-west) at 45 degrees above the horizon, slope and aspect by Horn's
// 3 x 3 differences with cells of `cell` in both directions, z factor 1.
// A lit pixel is 1 + 254 x the shade, rounded (1 to 255); an empty pixel
// (10000000) is 0, transparent in the PNG.  Empty or outside neighbours
// count as the centre pixel's altitude.  Writes nb_col bytes to out.
void relief_line(const int* const* z, int nb_lig, int nb_col, double cell, int i, unsigned char* out);

#endif
