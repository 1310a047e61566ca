#pragma once

#include "engine/clip.h"

namespace wendrel {

// Pure functions of their arguments, usable from any thread. Each returns its input itself where
// it does nothing (none, empty, no-op factor) and otherwise a new clip sharing nothing with it.
Clip apply_fade(const Clip& data, double ms, double sr);
Clip resample_pitch(const Clip& data, double semitones);
Clip apply_speed(const Clip& data, double multiplier);
Clip reversed_clip(const Clip& data);

}  // namespace wendrel
