// The program's side of the GDAL module: the functions of gdal_raster.h,
// each passed on to the module, which is loaded on the first call.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "gdal_module.h"
#include "messages.h"

#ifndef TALVERON_GDAL_MODULE_DIR
#define TALVERON_GDAL_MODULE_DIR ""
#endif

namespace {

constexpr const char* module_name = "talveron_gdal.so";

// The path without its last part: "/usr/bin/talveron" gives "/usr/bin", "/talveron" gives "/", and
// a bare name gives ".".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's link names the program's real file, so a symbolic link elsewhere still leads to the
// folder where the module lies. readlink writes no closing zero, hence the explicit length. On
// failure the result is empty, and gdal_module_candidates leaves out both places relative to the
// program.
std::string this_program() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<std::size_t>(n));
}

// The functions below reach the module through here, from whatever thread; the first caller loads
// it while the others wait. If loading throws, call_once does not count the call as done: the
// Refusal reaches the caller, and the next call searches again.
const GdalFunctions& gdal() {
    static std::once_flag once;
    static const GdalFunctions* table = nullptr;
    std::call_once(once, [] { table = &load_gdal_module(gdal_module_candidates(this_program(), TALVERON_GDAL_MODULE_DIR)); });
    return *table;
}

}  // namespace

std::vector<std::string> gdal_module_candidates(const std::string& program, const std::string& build_dir) {
    std::vector<std::string> out;
    if (!program.empty()) {
        const std::string dir = folder_of(program);
        out.push_back(dir + "/" + module_name);
        out.push_back(dir + "/../lib/talveron/" + module_name);
    }
    if (!build_dir.empty()) out.push_back(build_dir + "/" + module_name);
    return out;
}

const GdalFunctions& load_gdal_module(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        // Only a file that cannot be found sends the search on to the next candidate. One that
        // exists but does not load, or gives the wrong table, ends it with a Refusal, so a broken
        // module beside the program is not hidden by another further down the list.
        if (::access(path.c_str(), F_OK) != 0) continue;
        // RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded later; the
        // entry is found through the handle instead.
        void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            throw Refusal("cannot load " + path + ", the part of talveron that reads and writes GDAL's formats: " +
                          (why != nullptr ? why : "unknown reason"));
        }
        using Entry = const GdalFunctions* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, TALVERON_GDAL_ENTRY));
        const GdalFunctions* table = entry != nullptr ? entry() : nullptr;
        // The size must stay the table's first field, as it is read before the rest is known to
        // agree. It catches a field added or removed, but not two fields swapped or a changed
        // signature, which leave it the same.
        if (table == nullptr || table->size != sizeof(GdalFunctions)) {
            throw Refusal(path + " is not the GDAL module of this build of talveron");
        }
        return *table;  // the module stays loaded until the program ends
    }
    throw Refusal(std::string("cannot find ") + module_name +
                  ", the part of talveron that reads and writes GDAL's formats: it belongs beside the program "
                  "or in ../lib/talveron");
}

// A module that cannot be loaded throws from gdal(), before the module's own try block: it is not
// reported as SourceKind::unreadable through `why`.
SourceKind source_kind(const std::string& path, std::string& why) { return gdal().source_kind(path, why); }

void release_kept_input() { gdal().release_kept_input(); }

ContourGrid read_contour_raster(const std::string& path, const RasterReadOptions& options) {
    return gdal().read_contour_raster(path, options);
}

ContourGrid burn_vector_contours(const std::string& path, const VectorBurnOptions& options,
                                 const std::function<void(const std::string&)>& warn) {
    return gdal().burn_vector_contours(path, options, warn);
}

ContourLines read_contour_lines(const std::string& path, const VectorBurnOptions& options,
                                const GridPlacement& placement) {
    return gdal().read_contour_lines(path, options, placement);
}

// Both callbacks run before this returns. When `start` returns false no line is read and `take` is
// not called. The cells given to `take` lie in a buffer that the next block overwrites, so what
// must last has to be copied.
void stream_contour_raster(const std::string& path, const RasterReadOptions& options,
                           const std::function<bool(const ContourGrid&)>& start,
                           const std::function<void(int, int, const std::int32_t*)>& take) {
    gdal().stream_contour_raster(path, options, start, take);
}

// The module asks `grid` for each line twice, first for the statistics and then for the tiles, so
// it must give the same cells both times.
void write_dem_geotiff_lines(const std::string& path, const GridLines& grid, int lines, int columns,
                             const GridPlacement& placement, const GeoTiffOptions& options,
                             const std::function<void(double)>& progress) {
    gdal().write_dem_geotiff_lines(path, grid, lines, columns, placement, options, progress);
}

void write_codes_geotiff_lines(const std::string& path, const CodeLines& codes, int lines, int columns,
                               const GridPlacement& placement, int threads) {
    gdal().write_codes_geotiff_lines(path, codes, lines, columns, placement, threads);
}

std::string gdal_version_text() { return gdal().gdal_version_text(); }

std::string dem_driver(const std::string& requested, const std::string& path, const std::string& type) {
    return gdal().dem_driver(requested, path, type);
}

std::vector<std::string> write_dem_raster_lines(const std::string& folder, const std::string& name,
                                                const GridLines& grid, int lines, int columns,
                                                const GridPlacement& placement, const DemFormatOptions& options,
                                                const std::function<void(double)>& progress) {
    return gdal().write_dem_raster_lines(folder, name, grid, lines, columns, placement, options, progress);
}

std::vector<std::string> write_dem_raster(const std::string& folder, const std::string& name, const int* const* grid,
                                          int lines, int columns, const GridPlacement& placement,
                                          const DemFormatOptions& options,
                                          const std::function<void(double)>& progress) {
    // Needs no entry in the table: rows already in memory become a function of the line number.
    // Only the pointer is captured, so the rows must last until the call returns.
    return write_dem_raster_lines(folder, name, [grid](int i) { return grid[i]; }, lines, columns, placement, options,
                                  progress);
}

bool writes_by_windows(const std::string& driver) { return gdal().writes_by_windows(driver); }

void set_gdal_cache(unsigned long long bytes) { gdal().set_gdal_cache(bytes); }

std::string srs_wkt(const std::string& user_input) { return gdal().srs_wkt(user_input); }

void set_gdal_config(const std::vector<std::pair<std::string, std::string>>& options) {
    gdal().set_gdal_config(options);
}

std::vector<unsigned char> read_map_mask(const std::string& path, const GridPlacement& placement, int lines,
                                         int columns) {
    return gdal().read_map_mask(path, placement, lines, columns);
}

bool stream_map_mask(const std::string& path, const GridPlacement& placement, int lines, int columns,
                     const std::function<void(int, int, const unsigned char*)>& take) {
    return gdal().stream_map_mask(path, placement, lines, columns, take);
}
