#include "hotkeys/hotkey_backend.h"

#include <cstdlib>
#include <string>

#include "hotkeys/programmatic_hotkey_service.h"
#ifdef _WIN32
#include "hotkeys/windows_hotkey_service.h"
#else
#include "hotkeys/x11_hotkey_service.h"
#endif

namespace wendrel {
namespace {

#ifdef _WIN32
constexpr const char* kNativeBackend = "windows";
#else
constexpr const char* kNativeBackend = "x11";
#endif

}  // namespace

std::shared_ptr<HotkeyService> make_hotkey_service_from_environment() {
  const char* choice = std::getenv("WENDREL_HOTKEY_BACKEND");
  std::string c = choice && *choice ? choice : kNativeBackend;
  if (c == "programmatic") return std::make_shared<ProgrammaticHotkeyService>();
#ifdef _WIN32
  if (c == "windows") return std::make_shared<WindowsHotkeyService>();
#else
  if (c == "x11") return std::make_shared<X11HotkeyService>();
#endif
  if (c == "x11" || c == "windows")
    throw HotkeyError("WENDREL_HOTKEY_BACKEND: the '" + c + "' hotkey service is not available on this platform");
  throw HotkeyError("WENDREL_HOTKEY_BACKEND: unknown hotkey service '" + c +
                    "' (expected x11, windows or programmatic)");
}

}  // namespace wendrel
