#pragma once

#include "device/audio_device.h"
#include "base/realtime.h"

namespace wendrel {

bool start_passthrough(DeviceIndex mic_idx, DeviceIndex vmic_idx);
// The duplex stream's per-block callback (real-time thread).
void passthrough_callback(const DuplexBlock& block) noexcept WENDREL_NONBLOCKING;

}  // namespace wendrel
