#pragma once

#include <optional>

#include "bank/measured_clip.h"
#include "config/whole_number.h"
#include "engine/engine_state.h"

namespace wendrel {

// The actions the hotkeys run on one slot, and the host calls by name. A number outside the slots
// is an empty slot for the play actions; capture refuses it with std::out_of_range.
void capture_and_save(EngineState& e, long long s);
void play_slot(EngineState& e, long long s);
void pitch_play(EngineState& e, long long s, const WholeNumber& semitones);
void reverse_play(EngineState& e, long long s);
void local_play(EngineState& e, long long s);

// A dual play of `clip` shaped by the replay settings as they stand now.
void start_dual_play(EngineState& e, const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx,
                     double gain = 1.0);

// The replay settings as they stand now.
ReplayShape replay_shape(const Settings& settings);
// The same for a play of a slot's clip: with the loudness target on, its gain toward the target,
// which waits for the clip's measure when that is still being taken.
ReplayShape replay_shape(const Settings& settings, const MeasuredClip& slot);

// A slot's loudness for the GUI, with the gain in dB that a play of it applies now (0 while the
// loudness target is off). None for an empty slot.
struct SlotLoudness {
  double integrated_lufs;
  double true_peak_dbtp;
  double gain_db;
};
std::optional<SlotLoudness> slot_loudness(EngineState& e, long long s);

}  // namespace wendrel
