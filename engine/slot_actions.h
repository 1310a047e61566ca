#pragma once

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

}  // namespace wendrel
