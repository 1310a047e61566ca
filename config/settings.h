#pragma once

#include <atomic>
#include <limits>
#include <memory>

#include "base/shared_value.h"
#include "config/whole_number.h"

namespace wendrel {

inline constexpr double DEFAULT_PLAY_SECONDS = 3.0;
inline constexpr double DEFAULT_TRUE_PEAK_CEILING_DB = -1.0;
// The loudness target while it is off: every clip plays at the level it was recorded.
inline constexpr double kLoudnessTargetOff = std::numeric_limits<double>::quiet_NaN();

// The settings of the GUI's configuration. Each is read at the moment of use, so a reload
// takes effect at the next action; integer settings keep the exact value the GUI wrote.
struct Settings {
  std::atomic<double> play_seconds{DEFAULT_PLAY_SECONDS};
  std::atomic<bool> mic_passthrough{true};
  Shared<WholeNumber> pitch_down{std::make_shared<const WholeNumber>(4)};
  Shared<WholeNumber> pitch_up{std::make_shared<const WholeNumber>(4)};
  std::atomic<double> speed_multiplier{1.0};
  Shared<WholeNumber> replay_volume{std::make_shared<const WholeNumber>(100)};
  std::atomic<double> mic_volume{1.0};
  // The loudness every slot plays at, in LUFS; NaN: off.
  std::atomic<double> loudness_target_lufs{kLoudnessTargetOff};
  // The true peak, in dBTP, that the loudness target's gain never pushes a replay above.
  std::atomic<double> true_peak_ceiling_db{DEFAULT_TRUE_PEAK_CEILING_DB};
};

}  // namespace wendrel
