/*
 * Registers the capture subsystem's host functions (grab_last, the four-argument audio_callback,
 * _trigger_recovery and start_capture) with their argument names and docstrings. Each body passes
 * its own name to not_implemented, which never returns.
 */
#include "engine/host_module.h"

namespace wendrel::binding {

void define_grab_last(py::module_& m) {
  m.def("grab_last", [](py::object) -> py::object { not_implemented("grab_last"); }, py::arg("seconds"));
}

void define_audio_callback(py::module_& m) {
  m.def("audio_callback", [](py::object, py::object, py::object, py::object) { not_implemented("audio_callback"); },
        py::arg("indata"), py::arg("frames"), py::arg("cb_time"), py::arg("status"));
}

void define_trigger_recovery(py::module_& m) {
  m.def("_trigger_recovery", []() { not_implemented("_trigger_recovery"); },
        "Trigger audio stream recovery from overflow");
}

void define_start_capture(py::module_& m) {
  // The declared py::object result lets the lambda name a return type without a return statement,
  // since not_implemented never returns.
  m.def("start_capture", [](py::object) -> py::object { not_implemented("start_capture"); }, py::arg("mic_idx"),
        "Create capture stream (don't start yet)");
}

}  // namespace wendrel::binding
