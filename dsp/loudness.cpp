#include "dsp/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace wendrel {
namespace {

constexpr double kGatingBlockSeconds = 0.4;
constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();

struct MeterDeleter {
  void operator()(ebur128_state* st) const noexcept { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

Meter make_meter(double sample_rate) {
  Meter meter(ebur128_init(1, static_cast<unsigned long>(sample_rate),
                           EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  if (!meter) throw std::bad_alloc();
  return meter;
}

// Fed in pieces through a small buffer, so that a NaN or an infinity (which the meter would
// carry into every later block) is silenced without copying the whole clip.
void feed(ebur128_state* st, std::span<const float> clip) {
  std::array<float, 4096> piece;
  for (std::size_t at = 0; at < clip.size(); at += piece.size()) {
    const std::size_t n = std::min(piece.size(), clip.size() - at);
    for (std::size_t i = 0; i < n; ++i) piece[i] = std::isfinite(clip[at + i]) ? clip[at + i] : 0.0f;
    ebur128_add_frames_float(st, piece.data(), n);
  }
}

double decibels(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : kNegativeInfinity; }

}  // namespace

Loudness measure_loudness(std::span<const float> clip, double sample_rate) {
  Meter meter = make_meter(sample_rate);
  feed(meter.get(), clip);
  double lufs = std::numeric_limits<double>::quiet_NaN();
  const double seconds = static_cast<double>(clip.size()) / sample_rate;
  if (seconds >= kGatingBlockSeconds) {
    if (ebur128_loudness_global(meter.get(), &lufs) != EBUR128_SUCCESS) lufs = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The meter's window over the whole clip (its last whole milliseconds): the ungated mean square.
    const auto window_ms = static_cast<unsigned long>(std::floor(seconds * 1000.0));
    if (window_ms == 0 || ebur128_loudness_window(meter.get(), window_ms, &lufs) != EBUR128_SUCCESS)
      lufs = kNegativeInfinity;
  }
  // The meter gives -inf for silence, and a finite number far below the gate for the nearly silent
  // window of a short clip: both are silence here.
  if (lufs < -70.0) lufs = kNegativeInfinity;
  double peak = 0.0;
  if (ebur128_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS) peak = std::numeric_limits<double>::quiet_NaN();
  return {lufs, std::isnan(peak) ? peak : decibels(peak)};
}

double loudness_gain_db(const Loudness& measured, double target_lufs, double ceiling_dbtp, double volume) {
  if (!std::isfinite(measured.integrated_lufs) || !std::isfinite(target_lufs)) return 0.0;
  double gain = target_lufs - measured.integrated_lufs;
  const double volume_db = decibels(std::fabs(volume));
  if (std::isfinite(measured.true_peak_dbtp) && std::isfinite(volume_db) && std::isfinite(ceiling_dbtp))
    gain = std::min(gain, ceiling_dbtp - measured.true_peak_dbtp - volume_db);
  return gain;
}

}  // namespace wendrel
