#pragma once

#include "engine/engine_state.h"

namespace wendrel {

// The configuration read anew (profile step, config.json), then the hotkeys bound anew with it.
// A file-system failure of the profile step passes to the caller before anything else changes.
void reload_config(EngineState& e);

}  // namespace wendrel
