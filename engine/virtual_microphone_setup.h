#pragma once

#include <string>

#include "engine/engine_state.h"

namespace wendrel {

// Makes the virtual microphone on the desktop's sound server, or finds the one made earlier, and
// returns the device index that init_engine takes as vmic_idx: the null sink the engine plays
// into. Applications list its remapped source, named `name`, as a microphone. What it made is
// removed by shutdown_engine. Throws DeviceError where there is no sound server to ask (Windows)
// or the server refuses.
int ensure_virtual_microphone(EngineState& e, const std::string& name);

// Removes what ensure_virtual_microphone made, waiting briefly for each removal.
void remove_virtual_microphones(EngineState& e);

}  // namespace wendrel
