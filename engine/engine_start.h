#pragma once

#include "device/audio_device.h"

namespace wendrel {

// Stores the outputs, creates both streams, loads the slots, binds the hotkeys, starts the
// streams. Its outcome shows only in the printed lines.
void init_engine(DeviceIndex vmic_idx, DeviceIndex head_idx, DeviceIndex mic_idx, DeviceIndex capture_idx);

}  // namespace wendrel
