#pragma once

#include <memory>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// The hotkey service chosen by WENDREL_HOTKEY_BACKEND: "x11", "portal", "windows" or
// "programmatic"; unset or empty: the platform's native service (on Linux the desktop's
// GlobalShortcuts portal when WAYLAND_DISPLAY is set and the session bus offers it, else X11
// through $DISPLAY; the keyboard hook on Windows). Never fails and touches no display or bus: the
// choice is made and the service started when hotkeys are first bound (HotkeyService::start), and a
// service that cannot start says why there.
std::shared_ptr<HotkeyService> make_hotkey_service_from_environment();

// The service of that name, started now. Throws HotkeyError when it cannot start or the name is
// unknown.
std::shared_ptr<HotkeyService> make_chosen_service(const std::string& name);

}  // namespace wendrel
