/*
 * Keeps one open GDAL dataset so that a later request for the same path can reuse it while the
 * file's identity is unchanged. keep_source takes ownership, kept_source lends a handle that
 * leaves the dataset open, and release_kept_source closes it.
 */
#include "kept_source.h"

#include <sys/stat.h>

#include <gdal.h>

namespace {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};  // which no one can set back
    bool operator==(const FileIdentity& o) const {
        auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
               same(changed, o.changed);
    }
};

bool identity_of(const std::string& path, FileIdentity& id) {
    // Names with these forms may not be plain files whose changes stat would show, so they are not
    // kept.
    if (path.rfind("/vsi", 0) == 0 || path.find(':') != std::string::npos) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

struct Kept {
    std::string path;
    FileIdentity identity;
    GDALDatasetH ds = nullptr;
};

Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

void SourceCloser::operator()(void* ds) const {
    if (ds == nullptr) return;
    if (owned) {
        GDALClose(ds);
    } else if (std::uncaught_exceptions() > exceptions) {
        // More exceptions in flight than when the handle was lent means it is being destroyed by a
        // failure; the dataset is then dropped, not lent again.
        release_kept_source();
    }
}

SourceHandle kept_source(const std::string& path) {
    Kept& k = kept();
    FileIdentity now;
    if (k.ds == nullptr || k.path != path || !identity_of(path, now) || !(now == k.identity)) return SourceHandle();
    return SourceHandle(k.ds, SourceCloser{false, std::uncaught_exceptions()});
}

void keep_source(const std::string& path, void* ds) {
    release_kept_source();
    FileIdentity id;
    if (!identity_of(path, id)) {
        // Ownership passes even when nothing can be kept, so the caller must not use ds
        // afterwards.
        GDALClose(ds);
        return;
    }
    Kept& k = kept();
    k.path = path;
    k.identity = id;
    k.ds = ds;
}

void release_kept_source() {
    Kept& k = kept();
    if (k.ds != nullptr) GDALClose(k.ds);
    // Clearing the slot makes a second release do nothing.
    k = Kept();
}
