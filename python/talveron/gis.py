"""talveron on GIS data: GDAL and rasterio datasets, xarray DataArrays.

Each function reads the contours with their georeference, runs
:func:`talveron.dem` and gives the DEM back in the same kind, placed as the
input was (the same transform, coordinate system, coordinates), with nodata
10000000 where a pixel stayed empty.  The pixels without contour are those
equal to the band's nodata value (or to ``background``), and NaN; as on the
command line, a dataset band without nodata value needs ``background``.

The keyword arguments are those of :func:`talveron.dem` (levels,
smoothing, refined, scale, dtype, source_map, threads, progress).  Each
package is imported only when its function is called: the module works
with any of them present.
"""

import numpy as _np

import talveron

__all__ = ["dem_from_gdal", "dem_from_rasterio", "dem_from_xarray"]


def _as_contours(values):
    """A band's values as the engine takes them: integer types that fit 32
    bits as int32, every other type as float64 (as the command line reads
    them)."""
    if values.dtype.kind in "iub" and values.dtype.itemsize <= 2 or values.dtype == _np.int32:
        return _np.ascontiguousarray(values, dtype=_np.int32)
    return _np.ascontiguousarray(values, dtype=_np.float64)


def _background(name, band, nodata, background):
    if background is not None:
        return background
    if nodata is None:
        raise talveron.TalveronError("%s band %d has no nodata value: give the value of the pixels without "
                                     "contour with background=V" % (name, band))
    return nodata


def _split(result, kwargs):
    return result if kwargs.get("source_map") else (result, None)


def dem_from_gdal(dataset, band=1, background=None, destination="", driver="MEM", creation_options=None,
                  **kwargs):
    """The DEM of a band of a GDAL dataset (an osgeo.gdal.Dataset, or a
    path GDAL opens) as a new one-band GDAL dataset (in memory by default;
    `driver` and `destination` to write a file), placed as the input is.
    With ``source_map=True``, returns (dem_dataset, source_map array)."""
    from osgeo import gdal

    ds = gdal.Open(dataset) if isinstance(dataset, str) else dataset
    if ds is None:
        raise talveron.TalveronError("cannot open the input %s" % dataset)
    name = ds.GetDescription() or "the dataset"
    if not 1 <= band <= ds.RasterCount:
        raise talveron.TalveronError("%s has %d band(s), band %d asked" % (name, ds.RasterCount, band))
    b = ds.GetRasterBand(band)
    bg = _background(name, band, b.GetNoDataValue(), background)
    dem, source = _split(talveron.dem(_as_contours(b.ReadAsArray()), background=bg, **kwargs), kwargs)
    kind = gdal.GDT_Float32 if dem.dtype == _np.float32 else gdal.GDT_Int32
    out = gdal.GetDriverByName(driver).Create(destination, ds.RasterXSize, ds.RasterYSize, 1, kind,
                                             creation_options or [])
    transform = ds.GetGeoTransform(can_return_null=True)
    if transform is not None:
        out.SetGeoTransform(transform)
    if ds.GetProjection():
        out.SetProjection(ds.GetProjection())
    ob = out.GetRasterBand(1)
    ob.SetNoDataValue(talveron.EMPTY)
    ob.WriteArray(dem)
    ob.FlushCache()
    return (out, source) if kwargs.get("source_map") else out


def dem_from_rasterio(dataset, band=1, background=None, **kwargs):
    """The DEM of a band of a rasterio dataset (opened for reading, or a
    path) as (array, profile): the profile is the input's, for one band of
    the DEM's type with nodata 10000000, ready for
    ``rasterio.open(path, "w", **profile)``.  With ``source_map=True``,
    returns (array, source_map, profile)."""
    import rasterio

    if isinstance(dataset, str):
        with rasterio.open(dataset) as ds:
            return dem_from_rasterio(ds, band, background, **kwargs)
    name = dataset.name or "the dataset"
    if not 1 <= band <= dataset.count:
        raise talveron.TalveronError("%s has %d band(s), band %d asked" % (name, dataset.count, band))
    bg = _background(name, band, dataset.nodatavals[band - 1], background)
    dem, source = _split(talveron.dem(_as_contours(dataset.read(band)), background=bg, **kwargs), kwargs)
    profile = dataset.profile.copy()
    profile.update(count=1, dtype=str(dem.dtype), nodata=talveron.EMPTY)
    return (dem, source, profile) if kwargs.get("source_map") else (dem, profile)


def dem_from_xarray(contours, background=None, **kwargs):
    """The DEM of a 2-D xarray DataArray (lines first: ``y``, ``x``) as a
    DataArray of the same dims, coords and attributes, with ``_FillValue``
    (and ``nodata``) 10000000.  Empty pixels: NaN, and ``background``, or
    the array's ``_FillValue`` / ``nodata`` attribute (or its rioxarray
    nodata).  With ``source_map=True``, returns (dem, source_map), both
    DataArrays."""
    import xarray

    if not isinstance(contours, xarray.DataArray):
        raise TypeError("talveron.gis.dem_from_xarray: the contours must be an xarray.DataArray, not %s"
                        % type(contours).__name__)
    if contours.ndim != 2:
        raise ValueError("talveron.gis.dem_from_xarray: the contours have dims %s: give a 2-D DataArray "
                         "(y, x)" % (contours.dims,))
    bg = background
    if bg is None:
        for key in ("_FillValue", "nodata"):
            if contours.attrs.get(key) is not None:
                bg = contours.attrs[key]
                break
    if bg is None and contours.encoding.get("_FillValue") is not None:
        bg = contours.encoding["_FillValue"]
    if bg is None and hasattr(contours, "rio"):
        bg = contours.rio.nodata
    values = _as_contours(contours.values)
    if bg is None and values.dtype == _np.int32:
        raise talveron.TalveronError("the DataArray %s holds integers and no _FillValue or nodata: give the "
                                     "value of the pixels without contour with background=V"
                                     % (contours.name or ""))
    dem, source = _split(talveron.dem(values, background=bg, **kwargs), kwargs)
    attrs = dict(contours.attrs)
    attrs.update(_FillValue=talveron.EMPTY, nodata=talveron.EMPTY)
    out = xarray.DataArray(dem, dims=contours.dims, coords=contours.coords, attrs=attrs, name=contours.name)
    if not kwargs.get("source_map"):
        return out
    return out, xarray.DataArray(source, dims=contours.dims, coords=contours.coords, name="source_map")
