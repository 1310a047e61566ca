#pragma once

namespace wendrel {

// The one audio format of the engine: every stream, clip and slot file is mono at 48 000 Hz.
inline constexpr int SAMPLE_RATE = 48000;
inline constexpr int CHANNELS = 1;
// Frames per capture block: 10.7 ms at the sample rate, short enough that the ring is current
// when a hotkey grabs it.
inline constexpr int BLOCKSIZE_CAPTURE = 512;

}  // namespace wendrel
