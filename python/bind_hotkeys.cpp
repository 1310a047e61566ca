#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/hotkey_binding.h"
#include "hotkeys/programmatic_hotkey_service.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

std::string exception_text(const py::error_already_set& e) { return py::str(e.value()); }

// The host's hotkey map; call with the GIL held. A KeyboardInterrupt passes as it is.
HotkeyMap read_hotkey_map() {
  py::object result;
  try {
    result = py::module_::import("hotkey_config").attr("load_hotkeys")();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    throw HotkeyProviderError(exception_text(e));
  }
  // The text Python gives when the binding pass copies the None it got.
  if (result.is_none())
    throw HotkeyMapMissing("the hotkey configuration returned no map ('NoneType' object has no attribute 'copy')");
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

// The hotkey map provider of the host, looked up anew at every binding pass.
// A binding pass that runs while the host exits (a reload on a daemon thread) gets the default map
// without asking Python: the bindings are removed at shutdown anyway.
// A Ctrl-C that reaches the process while a host's call runs is raised by the first Python code
// that runs on the main thread, which may be the host's configuration read here. It belongs to
// the call, not to the configuration: the map is read again, and the interrupt is made pending
// anew, for the call to raise when it returns.
std::optional<HotkeyMap> python_hotkey_provider() {
  if (python_closing()) return default_hotkey_map();
  py::gil_scoped_acquire gil;
  constexpr int kAttempts = 3;
  bool interrupted = false;
  for (int attempt = 1;; ++attempt) {
    try {
      HotkeyMap map = read_hotkey_map();
      if (interrupted) PyErr_SetInterrupt();
      return map;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt) && attempt < kAttempts) {
        interrupted = true;
        continue;
      }
      if (interrupted) PyErr_SetInterrupt();
      if (e.matches(PyExc_KeyboardInterrupt)) throw HotkeyProviderError(exception_text(e));
      throw;
    } catch (...) {
      if (interrupted) PyErr_SetInterrupt();
      throw;
    }
  }
}

}  // namespace

void bind_hotkeys(py::module_& m) {
  set_hotkey_provider(&python_hotkey_provider);
  m.def("setup_hotkeys", [] { call_core([] { setup_hotkeys(engine()); }); }, 
        "setup_hotkeys()\n--\n\nSetup all hotkeys from config file");
  m.def("reload_hotkeys", [] { return call_core([] { return reload_hotkeys(engine()); }); },
        "reload_hotkeys()\n--\n\nReload hotkeys without restarting engine");
  m.def(
      "_press_hotkey",
      [](const std::string& text) {
        auto service = std::dynamic_pointer_cast<ProgrammaticHotkeyService>(engine().hotkey_service);
        if (!service) throw std::runtime_error("_press_hotkey needs the programmatic hotkey service");
        call_core([&] { service->press(text); });
      },
      py::arg("text"),
      "_press_hotkey(text)\n--\n\nPress a key combination on the programmatic hotkey service and wait for its callbacks");
}

}  // namespace wendrel::binding
