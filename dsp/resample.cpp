#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "dsp/transforms.h"

namespace wendrel {
namespace {

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return std::to_string(v);
}

// new_len = trunc(old_len / ratio), at least 1. The ratio is finite and non-zero here.
std::size_t resampled_length(std::size_t old_len, double ratio, const char* who) {
  const double len = std::trunc(static_cast<double>(old_len) / ratio);
  if (len > static_cast<double>(kMaxTransformFrames))
    throw std::length_error(std::string(who) + ": the result would be " + number_text(len) +
                            " frames, more than the limit of " + std::to_string(kMaxTransformFrames));
  return len < 1.0 ? 1 : static_cast<std::size_t>(len);
}

}  // namespace

Samples resample_to_length(std::span<const float> s, std::size_t new_len) {
  Samples out(new_len);
  resample_into(s, out);
  return out;
}

void resample_into(std::span<const float> s, std::span<float> out) {
  const std::size_t new_len = out.size();
  const float* src = s.data();
  float* dst = out.data();
  const std::size_t last = s.size() - 1;
  if (new_len == 1 || last == 0) {
    std::fill(out.begin(), out.end(), src[0]);
    return;
  }
  // Evenly spaced positions j * step, step = (old_len - 1) / (new_len - 1) in double, with the last
  // pinned to old_len - 1: the same positions numpy.linspace gives, so a host that checks a clip
  // against numpy gets the very same samples. Every earlier position lies below old_len - 1 (the
  // gap is a whole step, far above the rounding error), so each reads two neighbours; the clamp
  // only guards memory. The position counter is a double and the index a signed integer because
  // those conversions are single instructions.
  const double step = static_cast<double>(last) / static_cast<double>(new_len - 1);
  const auto max_i = static_cast<std::int64_t>(last) - 1;
  double jd = 0.0;
  for (std::size_t j = 0; j + 1 < new_len; ++j, jd += 1.0) {
    const double x = jd * step;
    const std::int64_t i = std::min(static_cast<std::int64_t>(x), max_i);
    const double a = src[i];
    const double b = src[i + 1];
    dst[j] = static_cast<float>(a + (x - static_cast<double>(i)) * (b - a));
  }
  dst[new_len - 1] = src[last];
}

std::size_t pitch_length(std::size_t n, double semitones) {
  if (semitones == 0.0) return 0;
  const double ratio = std::pow(2.0, semitones / 12.0);
  if (!std::isfinite(ratio) || ratio == 0.0)
    throw std::invalid_argument("resample_pitch: " + number_text(semitones) +
                                " semitones give no finite, non-zero pitch ratio");
  return resampled_length(n, ratio, "resample_pitch");
}

std::size_t speed_length(std::size_t n, double multiplier) {
  if (multiplier == 1.0) return 0;
  if (multiplier == 0.0) throw ZeroSpeedError("apply_speed: a speed multiplier of 0 divides the length by zero");
  if (!std::isfinite(multiplier))
    throw std::invalid_argument("apply_speed: the speed multiplier must be a finite number, not " +
                                number_text(multiplier));
  return resampled_length(n, multiplier, "apply_speed");
}

Clip resample_pitch(const Clip& data, double semitones) {
  if (is_none_or_empty(data)) return data;
  const std::size_t len = pitch_length(data->size(), semitones);
  return len == 0 ? data : make_clip(resample_to_length(*data, len));
}

Clip apply_speed(const Clip& data, double multiplier) {
  if (is_none_or_empty(data)) return data;
  const std::size_t len = speed_length(data->size(), multiplier);
  return len == 0 ? data : make_clip(resample_to_length(*data, len));
}

}  // namespace wendrel
