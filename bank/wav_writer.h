#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace wendrel {

// A slot file's bytes: the canonical 44-byte header (PCM, one channel, 48 000 Hz, 16 bits) and
// one value per sample: clipped to -1 ... 1, times 32767 in float, truncated toward zero. A NaN
// sample is written as 0 (it has no nearer value). Throws std::length_error for a clip too long
// for the format's 32-bit sizes.
std::vector<std::uint8_t> encode_slot_wav(std::span<const float> samples);

}  // namespace wendrel
