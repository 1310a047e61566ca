#include <cmath>
#include <string>

#include "dsp/transforms.h"

namespace wendrel {

Clip apply_fade(const Clip& data, double ms, double sr) {
  if (is_none_or_empty(data)) return data;
  const std::size_t n = data->size();
  const double length = std::trunc(sr * ms / 1000.0);
  if (!std::isfinite(length))
    throw std::invalid_argument("apply_fade: the fade length sr * ms / 1000 must be finite, not " +
                                std::to_string(sr * ms / 1000.0));
  // Compared as doubles so that a huge ms never reaches an integer conversion.
  if (length <= 1.0 || 2.0 * length >= static_cast<double>(n)) return data;
  const auto k = static_cast<std::size_t>(length);

  Samples out(data->begin(), data->end());
  // The ramp i * step in double, step = 1 / (k - 1), rounded to float: numpy.linspace's values, so
  // that a faded clip matches one faded with numpy. Its ends are exactly 0 and 1.
  const double step = 1.0 / static_cast<double>(k - 1);
  float* head = out.data();
  float* tail = out.data() + (n - k);
  for (std::size_t i = 0; i + 1 < k; ++i) head[i] *= static_cast<float>(static_cast<double>(i) * step);
  for (std::size_t i = 1; i < k; ++i) tail[i] *= static_cast<float>(static_cast<double>(k - 1 - i) * step);
  return make_clip(std::move(out));
}

}  // namespace wendrel
