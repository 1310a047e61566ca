#pragma once

#include <cmath>
#include <limits>

#include "base/realtime.h"

namespace wendrel {

// A gain as 32-bit float. A gain beyond the float range becomes an infinity, as float32 arithmetic
// would make it, instead of the undefined out-of-range conversion.
inline float gain_as_float(double gain) noexcept WENDREL_NONBLOCKING {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (gain > kMax) return std::numeric_limits<float>::infinity();
  if (gain < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(gain);
}

// A sample that is NaN or infinite becomes silence: a device passes it on as noise or a full-scale
// click, and arithmetic would spread it further.
inline float finite_or_silence(float v) noexcept WENDREL_NONBLOCKING { return std::isfinite(v) ? v : 0.0f; }

// A scaled sample limited to -1 ... 1. Unlike std::clamp, which passes NaN through (0 x inf
// makes one), NaN becomes silence.
inline float clamp_unit(float v) noexcept WENDREL_NONBLOCKING {
  if (v >= 1.0f) return 1.0f;
  if (v <= -1.0f) return -1.0f;
  return v == v ? v : 0.0f;
}

}  // namespace wendrel
