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

// The same transforms in two steps, for a caller that owns the memory (the Python binding reads
// the host's array in place and writes into the array it returns). The first step checks the
// factors (throwing as above) and gives the result's size, or 0 where the transform does nothing;
// the second writes the result. Precondition for the sizes: n >= 1.
std::size_t fade_length(std::size_t n, double ms, double sr);
// out.size() == in.size(); `ramp` from fade_length. `in` and `out` may be the same memory.
void fade_into(std::span<const float> in, std::size_t ramp, std::span<float> out);
std::size_t pitch_length(std::size_t n, double semitones);
std::size_t speed_length(std::size_t n, double multiplier);
// new_len = out.size() values of resample_to_length; in and out must not overlap.
void resample_into(std::span<const float> source, std::span<float> out);

// The interpolation behind pitch and speed: new_len values read at evenly spaced positions from
// the first to the last sample, both included. Precondition: source not empty, new_len >= 1.
Samples resample_to_length(std::span<const float> source, std::size_t new_len);

}  // namespace wendrel
