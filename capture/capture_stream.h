#pragma once

#include "device/audio_device.h"

namespace wendrel {

// A fresh zeroed ring (write_pos 0), then the capture stream, created stopped. The ring is made
// even when the stream cannot be opened. Also makes the recovery worker of this engine state if it
// does not run yet. False (after its line) on failure.
bool start_capture(DeviceIndex mic_idx);

// Restarts the capture stream after a run of overflows: waits RECOVERY_DELAY with no lock held,
// then stops and starts the same stream under streams_lock. Runs on the caller's thread; the
// capture callback hands its restarts to the recovery worker, which calls this one after another.
void trigger_recovery();

}  // namespace wendrel
