/*
 * Reloads the engine's configuration, passing along a step that rebinds its hotkeys.
 */
#include "engine/reload.h"

#include "config/config.h"
#include "engine/hotkey_binding.h"

namespace wendrel {

void reload_config(EngineState& e) {
  reload_config(e.config, e.reporter, [&e] { reload_hotkeys(e); });
}

}  // namespace wendrel
