#pragma once

#include "engine/audio_device.h"
#include "engine/clip.h"

namespace wendrel {

// The capture stream's per-block callback (real-time thread).
void audio_callback(const InputBlock& block) noexcept;
// The newest `seconds` of captured audio, oldest first; none while no buffer exists.
Clip grab_last(double seconds);

}  // namespace wendrel
