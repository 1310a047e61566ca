#include "output/delay_controller.h"

#include <algorithm>
#include <cmath>

namespace wendrel {
namespace {

// A critically damped loop with a natural frequency of 0.1 rad/s: drift of 500 ppm appearing at
// once moves the delay by under 2 ms and is absorbed within a minute, while the scheduling noise
// of a busy machine (a window's mean wanders by a millisecond or two when a sound server moves
// audio in bursts) moves the pitch by a few hundred ppm at most, far below hearing.
constexpr double kOmega = 0.1;
constexpr double kProportional = 2.0 * kOmega;
constexpr double kIntegral = kOmega * kOmega;

// The swing follows what the windows show, slowly, so that one odd window barely moves it.
constexpr double kSwingStepSeconds = 0.0002;
constexpr double kSwingAtStartSeconds = 0.01;
// Except while the streams have just started: devices whose periods are long (a PipeWire quantum
// of 1024 frames moves 21 ms at once, each way) would otherwise run the ring dry again and again
// for the ten seconds or more the slow climb takes, each dry a dropout the game hears. Until then
// the swing rises at once to any window's, and a dry is that learning, not a reason for reserve.
constexpr double kLearningSeconds = 1.0;
// A dry ring adds to the reserve; five minutes without one take a millisecond off again: a
// lateness that ran the ring dry once is likely to come again within the evening.
constexpr double kReserveStepSeconds = 0.002;
constexpr double kMaxReserveSeconds = 0.05;
constexpr double kReserveFallPerSecond = 0.001 / 300.0;

}  // namespace

DelayController::DelayController(double sample_rate) noexcept
    : sample_rate_(sample_rate),
      window_frames_(std::round(kWindowSeconds * sample_rate)),
      swing_(kSwingAtStartSeconds * sample_rate) {}

double DelayController::target(double requested_target) const noexcept WENDREL_NONBLOCKING {
  return requested_target > 0.0 ? requested_target : swing_ + kMarginSeconds * sample_rate_ + reserve_;
}

DelayController::Decision DelayController::on_block(double level, double in_ring, double requested_target,
                                                    std::size_t frames) noexcept WENDREL_NONBLOCKING {
  const double stall_excess = in_ring - target(requested_target);
  if (stall_excess > kStallSeconds * sample_rate_) {
    restart_window();
    return {static_cast<std::size_t>(std::lround(stall_excess)), false};
  }
  learnt_frames_ += static_cast<double>(frames);
  quiet_frames_ = std::max(quiet_frames_ - static_cast<double>(frames), 0.0);
  sum_ += level;
  blocks_ += 1.0;
  frames_ += static_cast<double>(frames);
  if (frames_ < window_frames_) return {};

  const double mean = sum_ / blocks_;
  const double window_seconds = frames_ / sample_rate_;
  const double target_frames = target(requested_target);
  mean_level_ = mean;
  const double error = (mean - target_frames) / sample_rate_;
  // How far the window's lowest point lies above where it lies when the mean is on target.
  const double low_excess = any_left_ ? lowest_left_ - (target_frames - swing_) : mean - target_frames;
  const double excess = std::min(mean - target_frames, low_excess);
  if (excess > kJumpSeconds * sample_rate_) {
    restart_window();
    return {static_cast<std::size_t>(std::lround(excess)), false};
  }
  if (error < -kGapSeconds) {
    restart_window();
    return {0, true};
  }
  follow_swing(mean, window_seconds);
  restart_window();
  steer(error, window_seconds);
  return {};
}

void DelayController::note_left(double frames) noexcept WENDREL_NONBLOCKING {
  lowest_left_ = any_left_ ? std::min(lowest_left_, frames) : frames;
  any_left_ = true;
}

bool DelayController::learning() const noexcept WENDREL_NONBLOCKING {
  return learnt_frames_ < kLearningSeconds * sample_rate_;
}

void DelayController::note_dry(double requested_target) noexcept WENDREL_NONBLOCKING {
  dry_pending_ = requested_target <= 0.0 && !learning() && quiet_frames_ <= 0.0;
  dry_frames_ = 0.0;
}

void DelayController::note_refilling(std::size_t frames) noexcept WENDREL_NONBLOCKING {
  dry_frames_ += static_cast<double>(frames);
  quiet_frames_ = std::max(quiet_frames_ - static_cast<double>(frames), 0.0);
  if (dry_frames_ > kLateBurstSeconds * sample_rate_) dry_pending_ = false;
}

void DelayController::note_refilled() noexcept WENDREL_NONBLOCKING {
  if (dry_pending_ && quiet_frames_ <= 0.0)
    reserve_ = std::min(reserve_ + kReserveStepSeconds * sample_rate_, kMaxReserveSeconds * sample_rate_);
  dry_pending_ = false;
}

void DelayController::note_disturbance() noexcept WENDREL_NONBLOCKING {
  quiet_frames_ = kSettleSeconds * sample_rate_;
  dry_pending_ = false;
}

void DelayController::follow_swing(double mean, double window_seconds) noexcept WENDREL_NONBLOCKING {
  reserve_ = std::max(reserve_ - kReserveFallPerSecond * window_seconds * sample_rate_, 0.0);
  if (!any_left_) return;
  const double seen = mean - lowest_left_;
  const double step = kSwingStepSeconds * sample_rate_;
  measured_swing_ = learning() ? std::max(measured_swing_, seen)
                                : std::max(measured_swing_ + std::clamp(seen - measured_swing_, -step, step), 0.0);
  if (learning() && seen > swing_) {
    swing_ = seen;
    return;
  }
  swing_ = std::max(swing_ + std::clamp(seen - swing_, -step, step), 0.0);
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
  any_left_ = false;
}

void DelayController::reset() noexcept WENDREL_NONBLOCKING {
  restart_window();
  swing_ = kSwingAtStartSeconds * sample_rate_;
  learnt_frames_ = 0.0;
  reserve_ = 0.0;
  measured_swing_ = 0.0;
  dry_pending_ = false;
  dry_frames_ = 0.0;
  quiet_frames_ = 0.0;
  integral_ = 0.0;
  correction_ = 0.0;
  mean_level_ = 0.0;
}

}  // namespace wendrel
