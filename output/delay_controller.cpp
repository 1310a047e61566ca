#include "output/delay_controller.h"

#include <algorithm>
#include <cmath>

namespace wendrel {
namespace {

// A critically damped loop with a natural frequency of 0.3 rad/s: drift of 500 ppm appearing at
// once moves the delay by under a millisecond and is absorbed within half a minute, while the
// scheduling noise of a busy machine (a fraction of a millisecond in a window's mean) moves the
// pitch by a few hundred ppm at most, far below hearing.
constexpr double kOmega = 0.3;
constexpr double kProportional = 2.0 * kOmega;
constexpr double kIntegral = kOmega * kOmega;

}  // namespace

DelayController::DelayController(double sample_rate) noexcept
    : sample_rate_(sample_rate), window_frames_(std::round(kWindowSeconds * sample_rate)) {}

DelayController::Decision DelayController::on_block(double level, double target, std::size_t frames) noexcept
    WENDREL_NONBLOCKING {
  sum_ += level;
  blocks_ += 1.0;
  frames_ += static_cast<double>(frames);
  if (frames_ < window_frames_) return {};

  const double mean = sum_ / blocks_;
  const double window_seconds = frames_ / sample_rate_;
  mean_level_ = mean;
  restart_window();
  const double error = (mean - target) / sample_rate_;
  if (error > kJumpSeconds) return {static_cast<std::size_t>(std::lround(mean - target)), false};
  if (error < -kGapSeconds) return {0, true};
  steer(error, window_seconds);
  return {};
}

void DelayController::steer(double error_seconds, double window_seconds) noexcept WENDREL_NONBLOCKING {
  integral_ = std::clamp(integral_ + kIntegral * error_seconds * window_seconds, -kMaxCorrection, kMaxCorrection);
  const double wanted = std::clamp(kProportional * error_seconds + integral_, -kMaxCorrection, kMaxCorrection);
  const double step = kMaxCorrectionStepPerSecond * window_seconds;
  correction_ = std::clamp(wanted, correction_ - step, correction_ + step);
}

void DelayController::restart_window() noexcept WENDREL_NONBLOCKING {
  sum_ = 0.0;
  frames_ = 0.0;
  blocks_ = 0.0;
}

void DelayController::reset() noexcept WENDREL_NONBLOCKING {
  restart_window();
  integral_ = 0.0;
  correction_ = 0.0;
  mean_level_ = 0.0;
}

}  // namespace wendrel
