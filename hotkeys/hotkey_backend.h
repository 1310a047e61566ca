#pragma once

#include <memory>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// The hotkey service chosen by WENDREL_HOTKEY_BACKEND: "x11", "windows" or "programmatic";
// unset or empty: the platform's native service (X11 through $DISPLAY on Linux, the keyboard
// hook on Windows). Throws HotkeyError when the chosen service cannot start.
std::shared_ptr<HotkeyService> make_hotkey_service_from_environment();

}  // namespace wendrel
