/*
 * Maps strips and named records to files in one folder and moves their bytes in and out. Writes go
 * through write_file, which fills a temporary and renames it; reads go through read_file, which
 * starts at a byte offset, so part of a strip can be fetched without the rest. A failed read or
 * write throws a Refusal. No file stays open between calls.
 */
#include "strip_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "messages.h"

// A strip number outside the plan gives 0, so cells(s) is 0 too. The last strip gets what is left:
// 10 lines in strips of 4 make 3 strips, and strip 2 has min(4, 10 - 8) = 2 lines.
int StripPlan::lines(int s) const {
    if (s < 0 || s >= strips()) return 0;
    return std::min(strip_lines, nb_lig - first(s));
}

namespace {

std::string reason() { return std::strerror(errno); }

// A name of this process's own for the temporary of `path`.
std::string temporary_of(const std::string& path) {
    // One counter for all threads, so two of them writing the same path at once still get
    // different temporaries.
    static std::atomic<unsigned long> counter{0};
    return path + ".tmp." + std::to_string(static_cast<long>(getpid())) + "." +
           std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string StripStore::strip_path(const std::string& kind, int s) const {
    return folder_ + "/" + kind + "." + std::to_string(s);
}

std::string StripStore::blob_path(const std::string& name) const { return folder_ + "/" + name + ".rec"; }

// An empty file counts as missing here, whereas has_blob accepts one.
bool StripStore::has_strip(const std::string& kind, int s) const {
    struct stat st;
    return ::stat(strip_path(kind, s).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::size_t>(st.st_size) > 0;
}

bool StripStore::has_blob(const std::string& name) const {
    struct stat st;
    return ::stat(blob_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void StripStore::write_file(const std::string& path, const void* bytes, std::size_t size) const {
    const std::string tmp = temporary_of(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Refusal("cannot create the scratch file " + tmp + ": " + reason());
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Size 0
    // skips it and leaves an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Taken before close and unlink, which may change errno.
            const std::string why = n < 0 ? reason() : "no space written";
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Refusal("cannot write the scratch file " + tmp + ": " + why);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the rename waits for its success.
    if (::close(fd) != 0) {
        const std::string why = reason();
        ::unlink(tmp.c_str());
        throw Refusal("cannot write the scratch file " + tmp + ": " + why);
    }
    // The temporary lies beside its target, so the rename stays in one folder and replaces an
    // older file in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = reason();
        ::unlink(tmp.c_str());
        throw Refusal("cannot rename the scratch file " + tmp + ": " + why);
    }
}

void StripStore::read_file(const std::string& path, void* bytes, std::size_t size, std::size_t offset) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Refusal("cannot open the scratch file " + path + ": " + reason());
    char* p = static_cast<char*>(bytes);
    std::size_t left = size;
    auto at = static_cast<off_t>(offset);
    while (left > 0) {
        const ssize_t n = ::pread(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        // pread returns 0 at the end of the file, so a file shorter than the plan expects is
        // refused, not returned part filled.
        if (n <= 0) {
            const std::string why = n < 0 ? reason() : "file too short";
            ::close(fd);
            throw Refusal("cannot read the scratch file " + path + ": " + why);
        }
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void StripStore::read_line_range(const std::string& kind, int first, int count, void* values,
                                 std::size_t width) const {
    if (count <= 0) return;
    if (first < 0 || first + count > plan_.nb_lig) throw Refusal("lines out of the grid in " + folder_);
    const std::size_t line_bytes = static_cast<std::size_t>(plan_.nb_col) * width;
    char* out = static_cast<char*>(values);
    int i = first;
    const int end = first + count;
    while (i < end) {
        const int s = plan_.strip_of(i);
        const int in_strip = std::min(end, plan_.first(s) + plan_.lines(s)) - i;
        read_file(strip_path(kind, s), out, static_cast<std::size_t>(in_strip) * line_bytes,
                  static_cast<std::size_t>(i - plan_.first(s)) * line_bytes);
        out += static_cast<std::size_t>(in_strip) * line_bytes;
        i += in_strip;
    }
}

void StripStore::write_blob(const std::string& name, const void* bytes, std::size_t size) const {
    write_file(blob_path(name), bytes, size);
}

std::string StripStore::read_blob(const std::string& name) const {
    const std::string path = blob_path(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Refusal("cannot open the scratch file " + path + ": " + reason());
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!bytes.empty()) read_file(path, bytes.data(), bytes.size(), 0);
    return bytes;
}

void RecordReader::take(void* to, std::size_t n) {
    // at_ never passes the size, so this subtraction cannot wrap, as at_ + n could for a huge n.
    if (n > bytes_.size() - at_) throw Refusal("a scratch record ends too early");
    if (n > 0) std::memcpy(to, bytes_.data() + at_, n);
    at_ += n;
}
