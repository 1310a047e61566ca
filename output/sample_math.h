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

}  // namespace wendrel
