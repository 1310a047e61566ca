#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>

#include "base/clip.h"

namespace wendrel {

// Pure functions of their arguments, usable from any thread. Each returns its input itself where
// it does nothing (none, empty, no-op factor) and otherwise a new clip sharing nothing with it.
//
// Failures, thrown before anything is allocated:
// - apply_speed with a multiplier of 0 (or -0): ZeroSpeedError, the division by zero that the
//   length computation would make.
// - a NaN or infinite factor (apply_fade's sr x ms, apply_speed's multiplier, a semitone count
//   whose 2^(s/12) is NaN, infinite or 0): std::invalid_argument.
// - a result longer than kMaxTransformFrames: std::length_error.
// A negative multiplier is not an error: the length rounds below 1 and the result is one frame,
// the input's first.
Clip apply_fade(const Clip& data, double ms, double sr);
Clip resample_pitch(const Clip& data, double semitones);
Clip apply_speed(const Clip& data, double multiplier);
Clip reversed_clip(const Clip& data);

// 100 times the ten-second capture: far beyond any clip the engine makes, small enough to allocate.
inline constexpr std::size_t kMaxTransformFrames = std::size_t{100} * 480000;

struct ZeroSpeedError : std::domain_error {
  using std::domain_error::domain_error;
};

// The interpolation behind pitch and speed: new_len values read at evenly spaced positions from
// the first to the last sample, both included. Precondition: source not empty, new_len >= 1.
Samples resample_to_length(std::span<const float> source, std::size_t new_len);

}  // namespace wendrel
