#include "hotkeys/hotkey_backend.h"

#include <cstdlib>
#include <string>

#include "hotkeys/deferred_hotkey_service.h"
#include "hotkeys/programmatic_hotkey_service.h"
#ifdef _WIN32
#include "hotkeys/windows_hotkey_service.h"
#else
#include "hotkeys/portal_hotkey_service.h"
#include "hotkeys/x11_hotkey_service.h"
#endif

namespace wendrel {
namespace {

// On a Wayland session the X11 service sees keys only while an X11 window has the focus; the
// desktop's shortcuts portal is the way there, when the desktop has one.
std::string native_backend() {
#ifdef _WIN32
  return "windows";
#else
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && session_bus_offers_global_shortcuts()) return "portal";
  return "x11";
#endif
}

// What a service that does not start in time is waiting for, in the words of its line.
std::string silent_service(const std::string& chosen) {
  const char* display = std::getenv("DISPLAY");
  const std::string x11 = std::string("the X display '") + (display ? display : "") + "' does not answer";
  if (chosen == "x11") return x11;
  if (chosen == "portal") return "the session bus does not answer";
  if (!chosen.empty()) return "";
#ifdef _WIN32
  return "";
#else
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland ? "the session bus or the X display does not answer" : x11;
#endif
}

}  // namespace

std::shared_ptr<HotkeyService> make_chosen_service(const std::string& c) {
  if (c == "programmatic") return std::make_shared<ProgrammaticHotkeyService>();
#ifdef _WIN32
  if (c == "windows") return std::make_shared<WindowsHotkeyService>();
#else
  if (c == "x11") return std::make_shared<X11HotkeyService>();
  if (c == "portal") return std::make_shared<PortalHotkeyService>();
#endif
  if (c == "x11" || c == "windows" || c == "portal")
    throw HotkeyError("WENDREL_HOTKEY_BACKEND: the '" + c + "' hotkey service is not available on this platform");
  throw HotkeyError("WENDREL_HOTKEY_BACKEND: unknown hotkey service '" + c +
                    "' (expected x11, portal, windows or programmatic)");
}

std::shared_ptr<HotkeyService> make_hotkey_service_from_environment() {
  const char* choice = std::getenv("WENDREL_HOTKEY_BACKEND");
  std::string chosen = choice ? choice : "";
  // Nothing to start and nothing that can fail; tests press its keys through the service itself.
  if (chosen == "programmatic") return std::make_shared<ProgrammaticHotkeyService>();
  return std::make_shared<DeferredHotkeyService>(
      [chosen] { return make_chosen_service(chosen.empty() ? native_backend() : chosen); }, silent_service(chosen));
}

}  // namespace wendrel
