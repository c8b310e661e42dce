// The contour lines' dataset, kept open from the question of its kind to
// the last read of it in the same run.  Opening a GeoPackage reads its
// schema through SQLite and its coordinate system through PROJ: the kind
// check, the burn and the read of the lines each opened it again, which was
// most of a small map's own time.
#ifndef TALVERON_KEPT_SOURCE_H
#define TALVERON_KEPT_SOURCE_H

#include <exception>
#include <memory>
#include <string>

// A dataset handle that closes what it owns.  A borrowed one (the kept
// dataset) is left open, unless an exception ends its use: then the kept
// dataset is given up, so that no reading state half set (an attribute
// filter of -where) outlives the failed call.
struct SourceCloser {
    bool owned = true;
    int exceptions = 0;
    void operator()(void* ds) const;
};
using SourceHandle = std::unique_ptr<void, SourceCloser>;

inline SourceHandle owned_source(void* ds) { return SourceHandle(ds, SourceCloser{}); }

// The kept dataset when it was opened on `path` and the file there is still
// the same one (device, inode, size, modification and change times); empty otherwise.
// Only plain files are kept: GDAL's own paths (/vsi..., connections) are
// opened every time.
SourceHandle kept_source(const std::string& path);

// Keeps `ds`, opened on `path` for its vector layers, in place of any other.
void keep_source(const std::string& path, void* ds);

// Closes the kept dataset, if any.
void release_kept_source();

#endif
