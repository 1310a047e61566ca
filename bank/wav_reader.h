#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "base/clip.h"

namespace wendrel {

// A file that is not a WAV file this reader can decode; what() says why.
struct WavFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes a whole WAV file held in memory into mono samples at 48 000 Hz.
//
// Accepted: RIFF/WAVE with a "fmt " and a "data" chunk in either order, any other chunks before,
// between or after them (skipped, with their pad byte when odd-sized); format tags PCM (1),
// IEEE float (3) and WAVE_FORMAT_EXTENSIBLE (0xFFFE) with a PCM or float subformat. PCM of 1 to
// 8 bits is unsigned in one byte, 9 to 32 bits signed in 2 to 4 bytes (left-justified, so read at
// the container's width); float is 32 or 64 bits; 1 to 65 535 channels; 1 000 to 1 000 000 Hz.
//
// Scaling: every integer width maps its largest positive code to exactly 1.0, so v / 32767 for
// 16 bits (the engine's own files come back as exactly float(v) / 32767), v / 127 around 128 for
// 8 bits, v / 8388607 for 24 and v / 2147483647 for 32; the most negative code reads slightly
// below -1. Channels are averaged into one. Another rate is resampled to 48 000 Hz by the
// engine's own linear interpolation (both ends kept), to floor(frames * 48000 / rate) frames.
//
// Rejected with WavFormatError: anything else, a chunk that runs past the end of the bytes (a
// truncated file), a block align that does not match channels x sample width, a non-finite
// float sample, or a result longer than kMaxTransformFrames. A trailing partial frame is
// ignored. The work and memory are bounded by the size of the input, never by header fields.
Samples decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace wendrel
