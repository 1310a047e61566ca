/*
 * Registers the signal-processing host functions with their argument names and defaults; each body
 * passes its own name to not_implemented, which never returns.
 */
#include "engine/host_module.h"

namespace wendrel::binding {

void define_apply_fade(py::module_& m) {
  // The defaults FADE_MS and SAMPLE_RATE are converted to Python values once, when m.def runs at
  // load, not at each call.
  m.def("apply_fade", [](py::object, py::object, py::object) -> py::object { not_implemented("apply_fade"); },
        py::arg("data"), py::arg("ms") = FADE_MS, py::arg("sr") = SAMPLE_RATE);
}

void define_resample_pitch(py::module_& m) {
  m.def("resample_pitch", [](py::object, py::object) -> py::object { not_implemented("resample_pitch"); },
        py::arg("data"), py::arg("semitones"));
}

void define_apply_speed(py::module_& m) {
  m.def("apply_speed", [](py::object, py::object) -> py::object { not_implemented("apply_speed"); },
        py::arg("data"), py::arg("multiplier") = 1.0);
}

}  // namespace wendrel::binding
