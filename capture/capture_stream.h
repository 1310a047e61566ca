#pragma once

#include <string>

#include "capture/capture.h"
#include "device/audio_device.h"

namespace wendrel {

// A fresh zeroed ring (write_pos 0), then the capture stream, created stopped. The ring is made
// even when the stream cannot be opened. Also starts the recovery worker if it does not run yet.
// False (after its line) on failure.
bool start_capture(Capture& c, AudioDevice& audio, DeviceIndex mic_idx);
// The same; on failure `failure` receives the error's text, as its line gives it.
bool start_capture(Capture& c, AudioDevice& audio, DeviceIndex mic_idx, std::string& failure);

// The capture stream's per-block callback (real-time thread): counts an input overflow into the
// run, and the run that reaches OVERFLOW_THRESHOLD posts its line and asks the recovery worker for
// a restart without waiting for it; then stores the block in the ring.
void capture_block(Capture& c, const InputBlock& block) noexcept WENDREL_NONBLOCKING;

// The same step for a block handed over by a caller that is not a real-time thread (the host):
// the overflow line is printed as an ordinary line, and the recovery worker is started if needed.
void capture_block_off_real_time(Capture& c, const InputBlock& block);

// Restarts the capture stream after a run of overflows: waits what is left of RECOVERY_DELAY
// after the `waited` seconds since the overflows asked for it, with no lock held, then stops and
// starts the same stream under streams_lock. Runs on the caller's thread; the capture callback
// hands its restarts to the recovery worker, which calls this one after another.
void recover_capture_stream(Capture& c, double waited = 0.0);

}  // namespace wendrel
