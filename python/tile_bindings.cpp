// talveron._engine.tiles: the tiled run's tasks (src/run/tiles/tile_tasks.h)
// for a driver written in Python (talveron/dask_tiles.py), and the two ends
// of a tiled run on arrays: prepare() writes the "input" strips and the job
// of a scratch folder, read_grid() reads a kind of strips back whole.
//
// Every task takes the folder's path alone and loads the job from it, so
// that a task sent to another process needs nothing else; it runs with the
// GIL released, on job.threads OpenMP threads, and a failure comes back as
// talveron.TalveronError with the task's one-line message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "array_run.h"
#include "bindings.h"
#include "messages.h"
#include "run.h"
#include "thread_count.h"
#include "tile_job.h"
#include "tile_tasks.h"

namespace py = pybind11;

namespace {

using Contours = py::array_t<std::int32_t, py::array::c_style>;

// One task of a strip (or group) on the job of `folder`.
template <void (*task)(const TileJob&, int)>
void strip_task(const std::string& folder, int index) {
    const TileJob job = load_job(folder);
    const RunThreads threads(static_cast<std::int64_t>(job.store.plan().strip_lines) * job.store.plan().nb_col,
                             job.threads);
    task(job, index);
}

template <void (*task)(const TileJob&)>
void merge_task(const std::string& folder) {
    const TileJob job = load_job(folder);
    const RunThreads threads(static_cast<std::int64_t>(job.store.plan().strip_lines) * job.store.plan().nb_col,
                             job.threads);
    task(job);
}

int area_merge(const std::string& folder) {
    const TileJob job = load_job(folder);
    const RunThreads threads(static_cast<std::int64_t>(job.store.plan().strip_lines) * job.store.plan().nb_col,
                             job.threads);
    return area_merge_task(job);
}

py::dict tile_census_dict(const std::string& folder) {
    SourceCensus c;
    {
        py::gil_scoped_release release;
        c = tile_census(load_job(folder));
    }
    py::dict d = census_dict(c);
    d["largest_mixed_levels"] = c.largest_mixed_levels;
    return d;
}

// The "input" strips of `contours` (empty pixels hold the empty marker)
// and the job: the levels each left out derived from the values present,
// refused as the one-piece run refuses them, with the smoothing size.
void prepare(const Contours& contours, const std::string& folder, std::optional<int> lowest,
             std::optional<int> highest, std::optional<int> interval, int smoothing, int strip_lines, int threads,
             unsigned long long task_bytes) {
    if (contours.ndim() != 2) throw Refusal("the contours must be a 2-D array");
    if (contours.shape(0) > 2147483647 || contours.shape(1) > 2147483647) {
        throw Refusal("the array has more than 2147483647 lines or columns");
    }
    const int lines = static_cast<int>(contours.shape(0)), cols = static_cast<int>(contours.shape(1));
    if (strip_lines < 1) throw Refusal("strip_lines=" + std::to_string(strip_lines) + " is refused: at least 1");
    if (threads < 1) throw Refusal("threads=" + std::to_string(threads) + " is refused: at least 1");
    const std::int32_t* values = contours.data();
    py::gil_scoped_release release;
    ArrayRunOptions o;
    o.lowest = lowest;
    o.highest = highest;
    o.interval = interval;
    o.smoothing = smoothing;
    const RunLevels levels = array_levels(values, lines, cols, o);
    Run run;
    run.nb_lig = lines;
    run.nb_col = cols;
    set_run_levels(run, levels, smoothing);

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Refusal("cannot make the scratch folder " + folder + ": " + error.message());
    TileJob job;
    job.store = StripStore(folder, StripPlan{lines, cols, strip_lines});
    take_band_table(job, run);
    job.maille = smoothing;
    job.task_bytes = task_bytes;
    job.threads = threads;
    const StripPlan& plan = job.store.plan();
    for (int s = 0; s < plan.strips(); ++s) {
        job.store.write_strip<std::int32_t>("input", s, values + static_cast<std::size_t>(plan.first(s)) * cols);
    }
    save_job(job);
}

bool byte_kind(const std::string& kind) { return kind == "codes" || kind == "done_codes"; }

template <class T>
py::array read_whole(const TileJob& job, const std::string& kind) {
    const StripPlan& plan = job.store.plan();
    py::array_t<T> grid({static_cast<py::ssize_t>(plan.nb_lig), static_cast<py::ssize_t>(plan.nb_col)});
    T* out = grid.mutable_data();
    {
        py::gil_scoped_release release;
        if (plan.nb_lig > 0) job.store.read_lines<T>(kind, 0, plan.nb_lig, out);
    }
    return grid;
}

// A kind of strips, whole: uint8 for the source codes, int32 otherwise.
py::array read_grid(const std::string& folder, const std::string& kind) {
    const TileJob job = load_job(folder);
    if (byte_kind(kind)) return read_whole<std::uint8_t>(job, kind);
    return read_whole<std::int32_t>(job, kind);
}

}  // namespace

void add_tile_functions(py::module_& engine) {
    py::module_ m = engine.def_submodule("tiles", "The tiled run's tasks over a scratch folder.");
    using release = py::call_guard<py::gil_scoped_release>;

    py::class_<TileJob>(m, "Job", "A tiled run's job, as its folder's job.rec holds it.")
        .def_property_readonly("folder", [](const TileJob& j) { return j.store.folder(); })
        .def_property_readonly("lines", [](const TileJob& j) { return j.store.plan().nb_lig; })
        .def_property_readonly("columns", [](const TileJob& j) { return j.store.plan().nb_col; })
        .def_property_readonly("strip_lines", [](const TileJob& j) { return j.store.plan().strip_lines; })
        .def_property_readonly("strips", [](const TileJob& j) { return j.store.plan().strips(); })
        .def_readonly("mit", &TileJob::mit)
        .def_readonly("mat", &TileJob::mat)
        .def_readonly("nbplage", &TileJob::nbplage)
        .def_readonly("upper_value", &TileJob::upper_value)
        .def_readonly("interval", &TileJob::interval)
        .def_readonly("maille", &TileJob::maille)
        .def_readonly("task_bytes", &TileJob::task_bytes)
        .def_readonly("threads", &TileJob::threads)
        .def("__repr__", [](const TileJob& j) {
            return "talveron Job(" + j.store.folder() + ": " + std::to_string(j.store.plan().nb_lig) + " x " +
                   std::to_string(j.store.plan().nb_col) + " in " + std::to_string(j.store.plan().strips()) +
                   " strips of " + std::to_string(j.store.plan().strip_lines) + " lines)";
        });

    m.def("load_job", &load_job, py::arg("folder"), release());
    m.def("zone_scan_task", &strip_task<zone_scan_task>, py::arg("folder"), py::arg("strip"), release());
    m.def("zone_merge_task", &merge_task<zone_merge_task>, py::arg("folder"), release());
    m.def("interpolation_task", &strip_task<interpolation_task>, py::arg("folder"), py::arg("strip"), release());
    m.def("area_scan_task", &strip_task<area_scan_task>, py::arg("folder"), py::arg("strip"), release());
    m.def("area_merge_task", &area_merge, py::arg("folder"), release());
    m.def(
        "area_groups", [](const std::string& folder) { return area_groups(load_job(folder)); }, py::arg("folder"),
        release());
    m.def("area_fill_task", &strip_task<area_fill_task>, py::arg("folder"), py::arg("group"), release());
    m.def("strip_finish_task", &strip_task<strip_finish_task>, py::arg("folder"), py::arg("strip"), release());
    m.def("smoothing_task", &strip_task<smoothing_task>, py::arg("folder"), py::arg("strip"), release());
    m.def(
        "final_kind", [](const std::string& folder) { return final_kind(load_job(folder)); }, py::arg("folder"),
        release());
    m.def("tile_census", &tile_census_dict, py::arg("folder"));
    m.def("prepare", &prepare, py::arg("contours").noconvert(), py::arg("folder"), py::arg("lowest"),
          py::arg("highest"), py::arg("interval"), py::arg("smoothing"), py::arg("strip_lines"), py::arg("threads"),
          py::arg("task_bytes"));
    m.def("read_grid", &read_grid, py::arg("folder"), py::arg("kind"));
}
