#pragma once

#include "engine/audio_device.h"

namespace wendrel {

// A fresh zeroed ring, then the capture stream, created stopped. False (after its line) on failure.
bool start_capture(DeviceIndex mic_idx);
// Restarts the capture stream after a run of overflows (runs on the recovery thread).
void trigger_recovery();

}  // namespace wendrel
