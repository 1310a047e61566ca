#pragma once

// Pieces shared by dual play and local play. Each takes the output state it works on, so that a
// thread that outlives its caller keeps using the state it was started with.

#include "base/clip.h"
#include "output/output.h"

namespace wendrel {

// Ends the device playback in progress: the flag is set only for the length of the stop.
void interrupt_device_playback(Output& out);

// The clip itself when every sample is finite, otherwise a copy with its NaNs and infinities
// silenced. finite_copy always copies.
Clip finite_clip(const Clip& clip);
Clip finite_copy(const Clip& clip);

// The clip as the listeners get it: the speed, the replay volume times `gain` and the shape's
// loudness gain (in 32-bit float),
// clipped to -1 ... 1, then the fade. NaNs and infinities, in the clip or made by the scaling
// (0 x inf), become silence. Every step makes a new clip; `clip` is not changed. A speed the
// transforms refuse throws before anything is allocated.
Clip prepare_for_playback(const Clip& clip, const ReplayShape& shape, double gain);

}  // namespace wendrel
