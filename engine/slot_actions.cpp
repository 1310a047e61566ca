#include "engine/slot_actions.h"

#include <stdexcept>
#include <string>

#include "base/audio_format.h"
#include "dsp/transforms.h"
#include "output/playback.h"

namespace wendrel {
namespace {

// The play actions' guards: both outputs known and a clip in the slot. Silent otherwise.
Clip playable_clip(EngineState& e, long long s) {
  if (!e.output.vmic_out_idx.load() || !e.output.head_out_idx.load()) return nullptr;
  return e.bank.get(s);
}

void play_to_both(EngineState& e, const Clip& clip) {
  start_dual_play(e, clip, e.output.vmic_out_idx.load(), e.output.head_out_idx.load());
}

}  // namespace

ReplayShape replay_shape(const Settings& settings) {
  return {settings.speed_multiplier.load(), settings.replay_volume.load()->to_double()};
}

void start_dual_play(EngineState& e, const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx,
                     double gain) {
  start_dual_play(e.output, clip, out_virtual_idx, out_headset_idx, gain, replay_shape(e.config.settings));
}

void capture_and_save(EngineState& e, long long s) {
  if (!SlotBank::is_slot_number(s))
    throw std::out_of_range("slot number must be 0 to 9, not " + std::to_string(s));
  // A non-finite or negative record length fails in grab_last with a clear error.
  Clip clip = apply_fade(e.capture.ring.grab_last(e.config.settings.play_seconds.load()), FADE_MS, SAMPLE_RATE);
  e.bank.set(s, clip);
  e.bank.save(s);
  e.reporter.line("Captured slot " + std::to_string(s));
}

void play_slot(EngineState& e, long long s) {
  Clip c = playable_clip(e, s);
  if (!c) return;
  play_to_both(e, c);
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Game + Headset");
}

void pitch_play(EngineState& e, long long s, const WholeNumber& semitones) {
  Clip c = playable_clip(e, s);
  if (!c) return;
  // A shift too large for a double arrives as an infinite value, which the resampler refuses.
  play_to_both(e, resample_pitch(c, semitones.to_double()));
  const std::string line = semitones.negative() ? " -> Pitch Down (" + semitones.decimal() + " st)"
                                                : " -> Pitch Up (+" + semitones.decimal() + " st)";
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + line);
}

void reverse_play(EngineState& e, long long s) {
  Clip c = playable_clip(e, s);
  if (!c) return;
  play_to_both(e, reversed_clip(c));
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Reversed");
}

void local_play(EngineState& e, long long s) {
  if (!e.output.head_out_idx.load()) return;
  Clip c = e.bank.get(s);
  if (!c) return;
  local_play(e.output, c, replay_shape(e.config.settings), "[PLAY] Slot " + std::to_string(s) + " -> Local (Headset Only)");
}

}  // namespace wendrel
