// A GDAL dataset placed where a grid lies: its geotransform, when the grid
// has one, and its coordinate system, when known.  Inside the GDAL module.
#ifndef TALVERON_DATASET_PLACEMENT_H
#define TALVERON_DATASET_PLACEMENT_H

#include <algorithm>

#include <gdal.h>

#include "gdal_raster.h"

inline void place_dataset(GDALDatasetH ds, const GridPlacement& placement) {
    if (placement.has_transform) {
        double gt[6];
        std::copy(placement.transform.begin(), placement.transform.end(), gt);
        GDALSetGeoTransform(ds, gt);
    }
    if (!placement.wkt.empty()) GDALSetProjection(ds, placement.wkt.c_str());
}

#endif
