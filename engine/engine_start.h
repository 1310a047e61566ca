#pragma once

#include "device/audio_device.h"
#include "engine/engine_state.h"

namespace wendrel {

// Stores the outputs, creates both streams, loads the slots, binds the hotkeys, starts the
// streams. Its outcome shows only in the printed lines.
void init_engine(EngineState& e, DeviceIndex vmic_idx, DeviceIndex head_idx, DeviceIndex mic_idx,
                 DeviceIndex capture_idx);

// The passthrough stream as the mic_passthrough setting asks for it now.
bool start_passthrough(EngineState& e, DeviceIndex mic_idx, DeviceIndex vmic_idx);

}  // namespace wendrel
