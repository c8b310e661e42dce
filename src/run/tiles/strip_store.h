// The scratch folder of a tiled run: the grid cut into strips of whole
// lines, each kind of grid one raw file per strip, and small named records
// (blobs) that the tasks hand on to one another.
//
// A strip s holds lines first(s) .. first(s) + lines(s) - 1, all columns,
// little-endian, line after line.  Every file is written under a temporary
// name and renamed into place, so a task that is run again (a lost worker,
// a retried task) replaces its files whole, and a reader never sees half a
// file.  The folder may be shared by several processes or machines: tasks
// of the same stage write files of their own only.
#ifndef TALVERON_STRIP_STORE_H
#define TALVERON_STRIP_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How a grid of nb_lig x nb_col is cut into strips of strip_lines lines
// (the last strip may be shorter).
struct StripPlan {
    int nb_lig = 0;
    int nb_col = 0;
    int strip_lines = 1;

    int strips() const { return nb_lig <= 0 ? 0 : (nb_lig + strip_lines - 1) / strip_lines; }
    int first(int s) const { return s * strip_lines; }
    int lines(int s) const;
    // The strip that holds line i.
    int strip_of(int i) const { return i / strip_lines; }
    std::size_t cells(int s) const { return static_cast<std::size_t>(lines(s)) * static_cast<std::size_t>(nb_col); }
};

class StripStore {
public:
    StripStore() = default;
    StripStore(std::string folder, StripPlan plan) : folder_(std::move(folder)), plan_(plan) {}

    const std::string& folder() const { return folder_; }
    const StripPlan& plan() const { return plan_; }

    // Strip s of `kind` ("input", "filled", ...): plan().cells(s) values.
    template <typename T>
    void write_strip(const std::string& kind, int s, const T* values) const {
        write_file(strip_path(kind, s), values, plan_.cells(s) * sizeof(T));
    }
    template <typename T>
    std::vector<T> read_strip(const std::string& kind, int s) const {
        std::vector<T> v(plan_.cells(s));
        read_file(strip_path(kind, s), v.data(), v.size() * sizeof(T), 0);
        return v;
    }
    // Lines first .. first + count - 1 of `kind`, across strips, into
    // values (count x nb_col); the lines must lie in the grid.
    template <typename T>
    void read_lines(const std::string& kind, int first, int count, T* values) const {
        read_line_range(kind, first, count, values, sizeof(T));
    }
    bool has_strip(const std::string& kind, int s) const;

    // Named records, whole: written and read as bytes.
    void write_blob(const std::string& name, const void* bytes, std::size_t size) const;
    void write_blob(const std::string& name, const std::string& bytes) const {
        write_blob(name, bytes.data(), bytes.size());
    }
    std::string read_blob(const std::string& name) const;
    bool has_blob(const std::string& name) const;

    std::string strip_path(const std::string& kind, int s) const;
    std::string blob_path(const std::string& name) const;

private:
    void write_file(const std::string& path, const void* bytes, std::size_t size) const;
    void read_file(const std::string& path, void* bytes, std::size_t size, std::size_t offset) const;
    void read_line_range(const std::string& kind, int first, int count, void* values, std::size_t width) const;

    std::string folder_;
    StripPlan plan_;
};

// Records of plain values, for the blobs: appended and read back in order.
class RecordWriter {
public:
    template <typename T>
    void put(const T& v) {
        const auto* p = reinterpret_cast<const char*>(&v);
        bytes_.append(p, sizeof(T));
    }
    template <typename T>
    void put_vector(const std::vector<T>& v) {
        put<std::uint64_t>(v.size());
        bytes_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class RecordReader {
public:
    explicit RecordReader(std::string bytes) : bytes_(std::move(bytes)) {}
    template <typename T>
    T get() {
        T v;
        take(&v, sizeof(T));
        return v;
    }
    template <typename T>
    std::vector<T> get_vector() {
        const auto n = get<std::uint64_t>();
        std::vector<T> v(static_cast<std::size_t>(n));
        take(v.data(), v.size() * sizeof(T));
        return v;
    }

private:
    void take(void* to, std::size_t n);
    std::string bytes_;
    std::size_t at_ = 0;
};

#endif
