#pragma once

#include "device/audio_device.h"
#include "base/clip.h"
#include "base/realtime.h"

namespace wendrel {

// The capture stream's per-block callback (real-time thread). Stores the block's first channel at
// write_pos, wrapping at the end of the ring; a block longer than the ring leaves its newest
// frames, as storing it frame by frame would. An input overflow adds to the current run; the run
// that reaches OVERFLOW_THRESHOLD posts its line and asks the recovery worker that start_capture
// made for a restart, without waiting for it (with no worker, as before any start_capture, the
// restart is skipped: there is no stream to restart). Never allocates, prints, waits or makes a
// system call: when another thread holds rb_lock, the block waits in the capture backlog and is
// stored, in order, by the next holder of the lock.
void audio_callback(const InputBlock& block) noexcept WENDREL_NONBLOCKING;

// The same step for a block handed over by a caller that is not a real-time thread (the host):
// the overflow line is printed as an ordinary line, and the recovery worker is made if needed.
void audio_callback_off_real_time(const InputBlock& block);

// The newest `seconds` of captured audio, oldest first, as a new clip that shares nothing with the
// ring; none while no buffer exists. The frame count is seconds x SAMPLE_RATE truncated toward
// zero and capped at the ring's length, so +infinity takes the whole ring. A negative count (any
// negative `seconds`, -infinity included) gives an empty clip; NaN throws std::invalid_argument.
//
// The range is fixed under rb_lock, and the rows are then copied oldest first in short chunks,
// each under rb_lock, so the callback holds blocks back for one chunk at most. The callback writes
// from the fixed write_pos on, that is into the oldest rows of the range first; before each chunk
// the frames stored since the range was fixed show whether the callback has reached that chunk.
// If it has (only when this thread stalls for most of the ring's length), the range is fixed
// again and copied whole under one lock hold. Frames the callback held back are stored before
// the range is fixed, so the clip ends with the newest frame the callback has received.
Clip grab_last(double seconds);

// The ring's rows in storage order (row 0 first), or none; copied in short chunks under rb_lock
// like grab_last, without the consistency check: a view of the ring for inspection.
Clip ring_buffer_rows();

}  // namespace wendrel
