#include "engine/host_module.h"

namespace wendrel::binding {

py::object playback_queue_snapshot() { return py::list(); }

py::object current_playback_thread_py() { return py::none(); }

void define_start_passthrough(py::module_& m) {
  m.def("start_passthrough", [](py::object, py::object) -> py::object { not_implemented("start_passthrough"); },
        py::arg("mic_idx"), py::arg("vmic_idx"), "Create passthrough stream (don't start yet)");
}

void define_play_audio_safe(py::module_& m) {
  m.def("play_audio_safe", [](py::object, py::object) { not_implemented("play_audio_safe"); }, py::arg("data"),
        py::arg("device_idx"), "Play audio to device");
}

void define_start_dual_play(py::module_& m) {
  m.def("start_dual_play", [](py::object, py::object, py::object, py::object) { not_implemented("start_dual_play"); },
        py::arg("clip"), py::arg("out_virtual_idx"), py::arg("out_headset_idx"), py::arg("gain") = 1.0,
        "Play to both outputs with instant interrupt support");
}

void define_local_play(py::module_& m) {
  m.def("local_play", [](py::object) { not_implemented("local_play"); }, py::arg("s"));
}

void define_stop_playback(py::module_& m) {
  m.def("stop_playback", []() { not_implemented("stop_playback"); }, "Stop all current playback");
}

}  // namespace wendrel::binding
