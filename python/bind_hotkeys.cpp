#include "python/module.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/slot_actions.h"
#include "engine/hotkey_binding.h"
#include "hotkeys/programmatic_hotkey_service.h"

namespace wendrel::binding {

namespace {

std::string exception_text(const py::error_already_set& e) { return py::str(e.value()); }

// The hotkey map provider of the host, looked up anew at every binding pass.
std::optional<HotkeyMap> python_hotkey_provider() {
  py::gil_scoped_acquire gil;
  py::object result;
  try {
    result = py::module_::import("hotkey_config").attr("load_hotkeys")();
  } catch (py::error_already_set& e) {
    throw HotkeyProviderError(exception_text(e));
  }
  if (result.is_none()) return std::nullopt;
  if (!py::isinstance<py::dict>(result) && !PyMapping_Check(result.ptr()))
    throw std::runtime_error("the hotkey configuration returned a " +
                             std::string(py::str(py::type::of(result).attr("__name__"))) + ", not a mapping");
  HotkeyMap map;
  for (py::handle item : result.attr("items")()) {
    auto pair = item.cast<py::tuple>();
    map.emplace_back(py::str(pair[0]), py::str(pair[1]));
  }
  return map;
}

// A number no slot can have still reaches the action, which treats it as an empty slot (play)
// or refuses it (capture).
long long slot_number(py::handle s) { return slot_arg(s).value_or(-1); }

}  // namespace

void install_hotkey_provider() { set_hotkey_provider(&python_hotkey_provider); }

void define_capture_and_save(py::module_& m) {
  m.def(
      "capture_and_save",
      [](py::object s) {
        const std::optional<long long> n = slot_arg(s);
        if (!n || *n < 0 || *n >= SLOT_COUNT)
          throw py::value_error("slot number must be 0 to 9, not " + std::string(py::repr(s)));
        call_core([n = *n] { capture_and_save(n); });
      },
      py::arg("s"));
}

void define_play_slot(py::module_& m) {
  m.def("play_slot", [](py::object s) { call_core([n = slot_number(s)] { play_slot(n); }); }, py::arg("s"));
}

void define_pitch_play(py::module_& m) {
  m.def(
      "pitch_play",
      [](py::object s, py::int_ semitones) {
        WholeNumber st = WholeNumber::from_decimal(std::string(py::str(semitones)));
        call_core([n = slot_number(s), st] { pitch_play(n, st); });
      },
      py::arg("s"), py::arg("semitones"));
}

void define_reverse_play(py::module_& m) {
  m.def("reverse_play", [](py::object s) { call_core([n = slot_number(s)] { reverse_play(n); }); }, py::arg("s"));
}

void define_setup_hotkeys(py::module_& m) {
  m.def("setup_hotkeys", [] { call_core([] { setup_hotkeys(); }); }, "Setup all hotkeys from config file");
}

void define_reload_hotkeys(py::module_& m) {
  m.def("reload_hotkeys", [] { return call_core([] { return reload_hotkeys(); }); },
        "Reload hotkeys without restarting engine");
}

void define_hotkey_extras(py::module_& m) {
  m.def(
      "_press_hotkey",
      [](const std::string& text) {
        auto service = std::dynamic_pointer_cast<ProgrammaticHotkeyService>(engine().hotkey_service);
        if (!service) throw std::runtime_error("_press_hotkey needs the programmatic hotkey service");
        try {
          call_core([&] { service->press(text); });
        } catch (const HotkeyError& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("text"), "Press a key combination on the programmatic hotkey service and wait for its callbacks");
}

}  // namespace wendrel::binding
