#include "engine/host_module.h"

namespace wendrel::binding {

void define_capture_and_save(py::module_& m) {
  m.def("capture_and_save", [](py::object) { not_implemented("capture_and_save"); }, py::arg("s"));
}

void define_play_slot(py::module_& m) {
  m.def("play_slot", [](py::object) { not_implemented("play_slot"); }, py::arg("s"));
}

void define_pitch_play(py::module_& m) {
  m.def("pitch_play", [](py::object, py::object) { not_implemented("pitch_play"); }, py::arg("s"),
        py::arg("semitones"));
}

void define_reverse_play(py::module_& m) {
  m.def("reverse_play", [](py::object) { not_implemented("reverse_play"); }, py::arg("s"));
}

void define_setup_hotkeys(py::module_& m) {
  m.def("setup_hotkeys", []() { not_implemented("setup_hotkeys"); }, "Setup all hotkeys from config file");
}

void define_reload_hotkeys(py::module_& m) {
  m.def("reload_hotkeys", []() -> py::object { not_implemented("reload_hotkeys"); },
        "Reload hotkeys without restarting engine");
}

void define_hotkey_extras(py::module_&) {}

}  // namespace wendrel::binding
