// The module the host loads: its load sequence, in order. Everything else of the binding lives in
// the bind_<subsystem> files; the logic lives in the core.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "device/choice/audio_backend.h"
#include "hotkeys/hotkey_backend.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

constexpr const char* kModuleDoc = "Wendrel - Embeddable Engine (Clean Version)\n";

std::filesystem::path appdata_from_environment() {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !*appdata)
    throw std::runtime_error("APPDATA is not set: the engine needs it to find the application data folder");
  return appdata;
}

}  // namespace
}  // namespace wendrel::binding

using namespace wendrel;
using namespace wendrel::binding;

PYBIND11_MODULE(wendrel_engine_embeddable, m, py::mod_gil_used()) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = kModuleDoc;

  // The outside components first: a failure here leaves no folder, no state and no exit hook.
  // The device layer and the hotkey service start nothing until they are used.
  py::module_ atexit = py::module_::import("atexit");
  std::filesystem::path appdata = appdata_from_environment();
  std::shared_ptr<AudioDevice> audio = make_audio_device_from_environment();
  std::shared_ptr<HotkeyService> hotkeys = make_hotkey_service_from_environment();
  create_engine_state(appdata, std::move(audio), std::move(hotkeys));

  register_error_translations();
  bind_state_attributes(m);
  bind_config(m);
  bind_dsp(m);
  bind_bank(m);
  bind_capture(m);
  bind_output(m);
  bind_hotkeys(m);
  bind_engine(m);

  atexit.attr("register")(m.attr("shutdown_engine"));
  // Exit hooks run last-registered first, so this one runs before shutdown_engine.
  atexit.attr("register")(py::cpp_function(&close_python_for_printer));
  m.attr("__all__") = py::list(py::make_tuple("init_engine", "shutdown_engine", "reload_config", "reload_hotkeys"));
}
