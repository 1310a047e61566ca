#pragma once

#include "base/realtime.h"
#include "device/audio_device.h"
#include "output/output.h"

namespace wendrel {

// Opens the duplex stream from the microphone to the virtual microphone, created stopped: WASAPI
// exclusive mode first, shared mode with low latency next. With `enabled` false (the setting
// mic_passthrough) it only says so. False (after its line) when no stream exists.
bool start_passthrough(Output& out, bool enabled, DeviceIndex mic_idx, DeviceIndex vmic_idx);

// The duplex stream's per-block callback (real-time thread): the microphone times mic_volume,
// plus the head clip of the mixing queue when the queue is free.
void passthrough_block(Output& out, const DuplexBlock& block) noexcept WENDREL_NONBLOCKING;

}  // namespace wendrel
