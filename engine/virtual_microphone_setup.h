#pragma once

#include <string>

#include "engine/engine_state.h"

namespace wendrel {

// Returns the device index that init_engine takes as vmic_idx: the output side of a virtual
// microphone, whose input side a game can take as its microphone.
// Linux: makes the virtual microphone on the desktop's sound server, or finds the one made
// earlier: a null sink the engine plays into, and a source remapped from it, named `name`, that
// applications list as a microphone. shutdown_engine removes what it made, unless `keep` asks it to
// stay (a game binds its microphone when it starts, and the engine may be restarted under it); a
// later call finds it, and removes it at its shutdown unless it too asks to keep it. Throws
// DeviceError when the server refuses.
// Windows: a new audio device takes a signed driver, so it finds an installed virtual audio cable
// (device/virtual_cable.h) among the listed devices and reports which of its devices the game
// takes; `name` is not used, the cable's devices keep its driver's names. Throws DeviceError naming
// what to install when there is none.
int ensure_virtual_microphone(EngineState& e, const std::string& name, bool keep = false);

// Removes what ensure_virtual_microphone made, waiting briefly for each removal.
void remove_virtual_microphones(EngineState& e);

}  // namespace wendrel
