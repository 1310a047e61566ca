#pragma once

#include <cstddef>

#include "base/realtime.h"

namespace wendrel {

// Holds the passthrough's delay at its target. It looks at the path's level (the frames between
// the newest captured frame and the one being played) at every output block, and decides once per
// window of about 0.1 s:
//
// - A jump (the process was stalled, a callback came late, a device lost time) leaves the mean
//   level well above the target: the excess is dropped at once, in one cut.
// - A level well below the target (the target was raised) is refilled with silence.
// - Everything smaller is clock drift between the two devices, absorbed by a rate correction: a
//   proportional-integral loop on the window's mean error, whose integral settles on the drift,
//   so that the mean error goes to zero and stays there.
//
// Dropping at once and resampling only for drift is the lesson of the reference systems: a loop
// that must also work off a jump through the rate takes minutes for it, or must bend the pitch
// audibly.
//
// Unless a target is given, the target is the lowest that runs without dropouts: devices hand over
// audio in bursts (a sound server moves 8 to 10 ms at a time), so the level swings around its
// mean; the automatic target is that swing plus a margin the ring keeps at its emptiest, plus a
// reserve that grows each time the ring still runs dry (a burst that came late) and shrinks slowly
// while it does not. Only a late burst of a running device adds to it: a dry ring under the host's
// target, one that stays dry while a device is away, and one just after the path itself stood still
// (the process was stopped, a device came back, the target changed) say nothing about lateness, and
// each of them once raised the reserve for hours.
//
// A jump is dropped only when the level stays up for the whole window, its lowest point included:
// a late output callback lifts the level for a moment and is then made up by the callbacks that
// follow it, and dropping there would only run the ring dry.
//
// Time is counted in output frames, so the decisions are exact and a simulated hour runs as fast
// as the blocks can be fed. Real-time thread only (one caller).
class DelayController {
 public:
  static constexpr double kWindowSeconds = 0.1;
  // A window whose mean is this far above the target is a jump, and this far below a gap.
  static constexpr double kJumpSeconds = 0.004;
  // A ring this far above the target at any block is a stall that just ended: it is dropped at
  // once, not at the end of the window, so that the audio after the stall is not dropped with it.
  static constexpr double kStallSeconds = 0.05;
  static constexpr double kGapSeconds = 0.005;
  // The correction's range and how fast it may move: inaudible as a change of pitch.
  static constexpr double kMaxCorrection = 0.005;
  static constexpr double kMaxCorrectionStepPerSecond = 0.002;
  // What the ring keeps at its emptiest under the automatic target: a burst this late is no dropout.
  static constexpr double kMarginSeconds = 0.004;
  // A ring that refills within this of running dry had a burst come late; one that takes longer
  // had a microphone that stopped delivering (a device away, a sound server restarting).
  static constexpr double kLateBurstSeconds = 0.1;
  // How long after a disturbance of the path a dry ring is put down to it.
  static constexpr double kSettleSeconds = 2.0;

  struct Decision {
    std::size_t drop = 0;  // frames to drop before this block
    bool refill = false;   // fade out and refill to the target with silence
  };

  explicit DelayController(double sample_rate) noexcept;

  // Once per output block, before it is taken: the level, the frames in the ring, and the target
  // asked for in frames (0: automatic).
  Decision on_block(double level, double in_ring, double requested_target, std::size_t frames) noexcept
      WENDREL_NONBLOCKING;
  // Once per output block, after it is taken: what is left in the ring.
  void note_left(double frames) noexcept WENDREL_NONBLOCKING;
  // The ring ran dry under the target asked for (0: automatic). Whether it was a late burst is
  // known once the ring is full again.
  void note_dry(double requested_target) noexcept WENDREL_NONBLOCKING;
  // Once per output block while the ring refills.
  void note_refilling(std::size_t frames) noexcept WENDREL_NONBLOCKING;
  // The ring is full again: a dry that ended soon was a late burst, and the swing was larger than
  // measured.
  void note_refilled() noexcept WENDREL_NONBLOCKING;
  // The path stood still or changed its target: dries for a while after are its doing.
  void note_disturbance() noexcept WENDREL_NONBLOCKING;
  // Starts a fresh window (after a refill the level starts over).
  void restart_window() noexcept WENDREL_NONBLOCKING;
  // Forgets everything, the drift estimate too (a new pair of streams).
  void reset() noexcept WENDREL_NONBLOCKING;

  // The target in force, in frames.
  double target(double requested_target) const noexcept WENDREL_NONBLOCKING;
  // Positive: play faster.
  double correction() const noexcept WENDREL_NONBLOCKING { return correction_; }
  // The lowest target these devices allow, in frames: the level's swing as measured so far (0
  // before the first window).
  double floor() const noexcept WENDREL_NONBLOCKING { return measured_swing_; }
  // Mean level of the last complete window, in frames; 0 before the first.
  double mean_level() const noexcept WENDREL_NONBLOCKING { return mean_level_; }

 private:
  void steer(double error_seconds, double window_seconds) noexcept WENDREL_NONBLOCKING;
  // The first second of output after a reset, when the swing is still being learnt.
  bool learning() const noexcept WENDREL_NONBLOCKING;
  void follow_swing(double mean, double window_seconds) noexcept WENDREL_NONBLOCKING;

  double sample_rate_;
  double window_frames_;
  double sum_ = 0.0;
  double frames_ = 0.0;
  double blocks_ = 0.0;
  double lowest_left_ = 0.0;
  bool any_left_ = false;
  double swing_ = 0.0;    // frames
  double learnt_frames_ = 0.0;  // output frames steered since the reset
  double reserve_ = 0.0;  // frames
  double measured_swing_ = 0.0;  // frames; like swing_, without its guess before the first window
  bool dry_pending_ = false;     // a dry whose refill has not ended yet
  double dry_frames_ = 0.0;      // output frames since it
  double quiet_frames_ = 0.0;    // output frames left in which a dry is put down to a disturbance
  double integral_ = 0.0;
  double correction_ = 0.0;
  double mean_level_ = 0.0;
};

}  // namespace wendrel
