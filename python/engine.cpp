// talveron._engine: the run on arrays (src/run/array_run.h) for Python.
//
// The arrays come checked by the package (talveron/__init__.py): 2-D,
// C-contiguous, of the dtype each function takes; the overloads take no
// other (noconvert), so that nothing is copied or cast here behind the
// caller's back.  The engine runs with the GIL released; the progress
// callback takes it back for the Python call only, and a Ctrl-C (or an
// exception in the callback) stops the run after the phase at hand.  The
// tiled run's tasks are its submodule "tiles" (tile_bindings.cpp).
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "array_run.h"
#include "bindings.h"
#include "messages.h"
#include "run.h"
#include "sourcemap.h"
#include "stored_altitude.h"

namespace py = pybind11;

py::dict census_dict(const SourceCensus& c) {
    py::dict d;
    py::dict pixels;
    for (int code = 0; code < source_codes; ++code) {
        if (c.pixels[code] > 0) pixels[py::int_(code)] = c.pixels[code];
    }
    d["pixels"] = pixels;
    d["band_zones"] = c.band_zones;
    d["mixed_zones"] = c.mixed_zones;
    d["mixed_pixels"] = c.mixed_pixels;
    d["largest_mixed_zone"] = c.largest_mixed_zone;
    d["empty_areas"] = c.empty_areas;
    d["largest_empty_area"] = c.largest_empty_area;
    return d;
}

namespace {

using Contours = py::array_t<std::int32_t, py::array::c_style>;

int dimension(const py::array& a, int axis) {
    const auto n = a.shape(axis);
    if (n > 2147483647) {
        throw Refusal("the array has " + std::to_string(n) + (axis == 0 ? " lines" : " columns") +
                      ", more than 2147483647");
    }
    return static_cast<int>(n);
}

// A contour grid from float values: NaN and `background` are empty, the
// other values stored as the raster reader stores a float band's.
template <class T>
Contours grid_from_floats(const py::array_t<T, py::array::c_style>& values, double background,
                          std::optional<double> scale, const std::string& source) {
    const int lines = dimension(values, 0), cols = dimension(values, 1);
    Contours grid({values.shape(0), values.shape(1)});
    const T* in = values.data();
    std::int32_t* out = grid.mutable_data();
    {
        py::gil_scoped_release release;
        const auto n = static_cast<std::size_t>(lines) * static_cast<std::size_t>(cols);
        for (std::size_t k = 0; k < n; ++k) {
            const double v = in[k];
            if (v == background || std::isnan(v)) {
                out[k] = empty_value;
                continue;
            }
            out[k] = stored_altitude(v, scale, source, [k, cols] {
                return "line " + std::to_string(k / cols) + ", column " + std::to_string(k % cols);
            });
        }
    }
    return grid;
}

// An int32 grid whose empty pixels hold `background`: the empty marker put
// in their place (a copy; the caller's array is left as it is).  Any other
// value beyond the altitudes, the marker itself included, is refused, as
// the raster reader refuses it in an Int32 band.
Contours grid_from_ints(const Contours& values, std::int64_t background, const std::string& source) {
    const int cols = dimension(values, 1);
    Contours grid({values.shape(0), values.shape(1)});
    const std::int32_t* in = values.data();
    std::int32_t* out = grid.mutable_data();
    const auto n = static_cast<std::size_t>(values.size());
    py::gil_scoped_release release;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t v = in[k];
        if (v == background) {
            out[k] = empty_value;
        } else if (v > stored_altitude_limit || v < -stored_altitude_limit) {
            stored_altitude(v, std::nullopt, source, [k, cols] {
                return "line " + std::to_string(k / cols) + ", column " + std::to_string(k % cols);
            });  // refuses it
        } else {
            out[k] = v;
        }
    }
    return grid;
}

ArrayRunOptions options_from(std::optional<int> lowest, std::optional<int> highest, std::optional<int> interval,
                             int smoothing, bool refined, bool smooth_contours, double scale, int threads,
                             const std::string& source) {
    ArrayRunOptions o;
    o.lowest = lowest;
    o.highest = highest;
    o.interval = interval;
    o.smoothing = smoothing;
    o.refined = refined;
    o.smooth_contours = smooth_contours;
    o.scale = scale;
    o.threads = threads;
    o.source = source;
    return o;
}

py::tuple levels_tuple(const RunLevels& l) {
    return py::make_tuple(l.lowest, l.highest, l.interval, l.derived_lowest, l.derived_highest, l.derived_interval);
}

py::dict run(const Contours& contours, std::optional<int> lowest, std::optional<int> highest,
             std::optional<int> interval, int smoothing, bool refined, bool smooth_contours, double scale, int threads,
             bool want_int, bool want_float, bool want_source_map, const std::optional<py::function>& progress,
             const std::string& source) {
    const int lines = dimension(contours, 0), cols = dimension(contours, 1);
    ArrayRunOptions o = options_from(lowest, highest, interval, smoothing, refined, smooth_contours, scale, threads,
                                     source);
    std::vector<std::string> warnings;
    o.warning = [&warnings](const std::string& w) { warnings.push_back(w); };
    // After each phase, with the GIL: Ctrl-C, then the caller's callback;
    // what either raises is kept and raised again once the run has stopped.
    std::optional<py::error_already_set> raised;
    o.progress = [&progress, &raised](double fraction) {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            raised.emplace();
            return false;
        }
        if (!progress) return true;
        try {
            const py::object answer = (*progress)(fraction);
            return !(answer.is(py::bool_(false)));
        } catch (py::error_already_set& e) {
            raised.emplace(std::move(e));
            return false;
        }
    };

    const std::vector<py::ssize_t> shape{contours.shape(0), contours.shape(1)};
    std::optional<py::array_t<std::int32_t>> dem;
    std::optional<py::array_t<float>> dem_float;
    std::optional<py::array_t<std::uint8_t>> source_map;
    ArrayRunOutputs out;
    if (want_int) out.dem = dem.emplace(shape).mutable_data();
    if (want_float) out.dem_float = dem_float.emplace(shape).mutable_data();
    if (want_source_map) out.source_map = source_map.emplace(shape).mutable_data();

    ArrayRunReport report;
    try {
        py::gil_scoped_release release;
        report = run_on_array(contours.data(), lines, cols, o, out);
    } catch (const RunCancelled&) {
        if (raised) throw std::move(*raised);
        throw;
    }
    py::dict result;
    result["dem"] = dem ? py::object(*dem) : py::none();
    result["dem_float"] = dem_float ? py::object(*dem_float) : py::none();
    result["source_map"] = source_map ? py::object(*source_map) : py::none();
    result["levels"] = levels_tuple(report.levels);
    result["census"] = census_dict(report.census);
    result["warnings"] = warnings;
    return result;
}

py::tuple levels(const Contours& contours, std::optional<int> lowest, std::optional<int> highest,
                 std::optional<int> interval, const std::string& source) {
    const int lines = dimension(contours, 0), cols = dimension(contours, 1);
    const ArrayRunOptions o = options_from(lowest, highest, interval, 1, false, false, 1, 0, source);
    RunLevels l;
    {
        py::gil_scoped_release release;
        l = array_levels(contours.data(), lines, cols, o);
    }
    return levels_tuple(l);
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The talveron engine on arrays; use the talveron package, which checks the arrays first.";
    py::register_exception<Refusal>(m, "Refusal", PyExc_ValueError);
    py::register_exception<RunCancelled>(m, "Cancelled", PyExc_RuntimeError);
    m.attr("empty_value") = empty_value;
    m.attr("__version__") = TALVERON_VERSION;

    m.def("grid_from_floats", &grid_from_floats<double>, py::arg("values").noconvert(), py::arg("background"),
          py::arg("scale"), py::arg("source"));
    m.def("grid_from_floats", &grid_from_floats<float>, py::arg("values").noconvert(), py::arg("background"),
          py::arg("scale"), py::arg("source"));
    m.def("grid_from_ints", &grid_from_ints, py::arg("values").noconvert(), py::arg("background"),
          py::arg("source"));
    m.def("run", &run, py::arg("contours").noconvert(), py::arg("lowest"), py::arg("highest"), py::arg("interval"),
          py::arg("smoothing"), py::arg("refined"), py::arg("smooth_contours"), py::arg("scale"), py::arg("threads"),
          py::arg("want_int"), py::arg("want_float"), py::arg("want_source_map"), py::arg("progress"),
          py::arg("source"));
    m.def("levels", &levels, py::arg("contours").noconvert(), py::arg("lowest"), py::arg("highest"),
          py::arg("interval"), py::arg("source"));
    add_tile_functions(m);
}
