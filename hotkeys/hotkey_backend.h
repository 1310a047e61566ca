#pragma once

#include <memory>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// The hotkey service chosen by WENDREL_HOTKEY_BACKEND ("programmatic"; unset: the platform's
// native service). Throws when the chosen service cannot start.
std::shared_ptr<HotkeyService> make_hotkey_service_from_environment();

}  // namespace wendrel
