#pragma once

#include "engine/audio_device.h"
#include "engine/clip.h"

namespace wendrel {

// The capture stream's per-block callback (real-time thread). Stores the block's first channel at
// write_pos, wrapping at the end of the ring; a block longer than the ring leaves its newest
// frames, as storing it frame by frame would. An input overflow adds to the current run; the run
// that reaches OVERFLOW_THRESHOLD posts its line and wakes the recovery worker that start_capture
// made, without waiting for it (with no worker, as before any start_capture, the restart is
// skipped: there is no stream to restart). Never allocates, prints or starts a thread; it waits
// on rb_lock only while another thread copies one short chunk of the ring.
void audio_callback(const InputBlock& block) noexcept;

// The same step for a block handed over by a caller that is not a real-time thread (the host):
// the overflow line is printed as an ordinary line, and the recovery worker is made if needed.
void audio_callback_off_real_time(const InputBlock& block);

// The newest `seconds` of captured audio, oldest first, as a new clip that shares nothing with the
// ring; none while no buffer exists. The frame count is seconds x SAMPLE_RATE truncated toward
// zero and capped at the ring's length, so +infinity takes the whole ring. A negative count (any
// negative `seconds`, -infinity included) gives an empty clip; NaN throws std::invalid_argument.
//
// The range is fixed under rb_lock, and the rows are then copied oldest first in short chunks,
// each under rb_lock, so the callback never waits for more than one chunk. The callback writes
// from the fixed write_pos on, that is into the oldest rows of the range first; before each chunk
// the frames stored since the range was fixed show whether the callback has reached that chunk.
// If it has (only when this thread stalls for most of the ring's length), the range is fixed
// again and copied whole under one lock hold. Between chunks the copy steps aside while a callback
// waits for the lock, so back-to-back chunks cannot keep it out.
Clip grab_last(double seconds);

// The ring's rows in storage order (row 0 first), or none; copied in short chunks under rb_lock
// like grab_last, without the consistency check: a view of the ring for inspection.
Clip ring_buffer_rows();

}  // namespace wendrel
