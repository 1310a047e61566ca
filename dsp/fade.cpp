#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/transforms.h"

namespace wendrel {

std::size_t fade_length(std::size_t n, double ms, double sr) {
  const double length = std::trunc(sr * ms / 1000.0);
  if (!std::isfinite(length))
    throw std::invalid_argument("apply_fade: the fade length sr * ms / 1000 must be finite, not " +
                                std::to_string(sr * ms / 1000.0));
  // Compared as doubles so that a huge ms never reaches an integer conversion.
  if (length <= 1.0 || 2.0 * length >= static_cast<double>(n)) return 0;
  return static_cast<std::size_t>(length);
}

void fade_into(std::span<const float> in, std::size_t k, std::span<float> out) {
  const std::size_t n = in.size();
  // The ramp i * step in double, step = 1 / (k - 1), rounded to float: numpy.linspace's values, so
  // that a faded clip matches one faded with numpy. Its ends are exactly 0 and 1.
  const double step = 1.0 / static_cast<double>(k - 1);
  const float* src = in.data();
  float* dst = out.data();
  for (std::size_t i = 0; i + 1 < k; ++i) dst[i] = src[i] * static_cast<float>(static_cast<double>(i) * step);
  if (dst != src) std::copy(src + (k - 1), src + (n - k + 1), dst + (k - 1));
  for (std::size_t i = 1; i < k; ++i)
    dst[n - k + i] = src[n - k + i] * static_cast<float>(static_cast<double>(k - 1 - i) * step);
}

Clip apply_fade(const Clip& data, double ms, double sr) {
  if (is_none_or_empty(data)) return data;
  const std::size_t k = fade_length(data->size(), ms, sr);
  if (k == 0) return data;
  Samples out(data->size());
  fade_into(*data, k, out);
  return make_clip(std::move(out));
}

}  // namespace wendrel
