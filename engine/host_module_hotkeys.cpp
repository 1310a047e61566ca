/*
 * Registers the slot-action and hotkey-setup host functions, whose bodies pass their names to
 * not_implemented, and, as an extra outside the load sequence, _press_hotkey. _press_hotkey drives
 * the engine's hotkey service by text and waits for the callbacks a press triggers. It works only
 * when that service is the programmatic one.
 */
#include "engine/host_module.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "hotkeys/programmatic_hotkey_service.h"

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

void define_hotkey_extras(py::module_& m) {
  m.def(
      "_press_hotkey",
      [](const std::string& text) {
        // dynamic_pointer_cast gives null for any other kind of service, and the next line turns
        // that into a RuntimeError in Python.
        auto service = std::dynamic_pointer_cast<ProgrammaticHotkeyService>(engine().hotkey_service);
        if (!service) throw std::runtime_error("_press_hotkey needs the programmatic hotkey service");
        try {
          // call_core releases the GIL while the press and its callbacks run, then prints their
          // lines and rethrows the failure. A HotkeyError from press therefore still reaches the
          // catch below, now with the GIL held, and leaves as ValueError.
          call_core([&] { service->press(text); });
        } catch (const HotkeyError& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("text"), "Press a key combination on the programmatic hotkey service and wait for its callbacks");
}

}  // namespace wendrel::binding
