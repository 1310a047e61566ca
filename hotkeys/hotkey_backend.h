#pragma once

#include <memory>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// The hotkey service chosen by WENDREL_HOTKEY_BACKEND: "x11", "portal", "windows" or
// "programmatic"; unset or empty: the platform's native service (on Linux the desktop's
// GlobalShortcuts portal when WAYLAND_DISPLAY is set and the session bus offers it, else X11
// through $DISPLAY; the keyboard hook on Windows). Throws HotkeyError when the chosen service
// cannot start; the portal service never fails here, it reports at binding time.
std::shared_ptr<HotkeyService> make_hotkey_service_from_environment();

}  // namespace wendrel
