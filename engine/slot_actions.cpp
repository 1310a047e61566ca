#include "engine/slot_actions.h"

#include <stdexcept>
#include <string>

#include "bank/slot_bank.h"
#include "capture/ring_buffer.h"
#include "dsp/transforms.h"
#include "engine/engine_state.h"
#include "output/playback.h"

namespace wendrel {
namespace {

bool is_slot_number(long long s) { return s >= 0 && s < SLOT_COUNT; }

Clip slot_clip(long long s) { return is_slot_number(s) ? engine().bank.slots[s].load() : nullptr; }

// The play actions' guards: both outputs known and a clip in the slot. Silent otherwise.
Clip playable_clip(long long s) {
  EngineState& e = engine();
  if (!e.vmic_out_idx.load() || !e.head_out_idx.load()) return nullptr;
  return slot_clip(s);
}

void play_to_both(const Clip& clip) {
  EngineState& e = engine();
  start_dual_play(clip, e.vmic_out_idx.load(), e.head_out_idx.load());
}

}  // namespace

void capture_and_save(long long s) {
  if (!is_slot_number(s)) throw std::out_of_range("slot number must be 0 to 9, not " + std::to_string(s));
  EngineState& e = engine();
  // A non-finite or negative record length fails in grab_last with a clear error.
  Clip clip = apply_fade(grab_last(e.settings.play_seconds.load()), FADE_MS, SAMPLE_RATE);
  e.bank.slots[s].store(clip);
  save_slot_to_disk(s);
  e.reporter.line("Captured slot " + std::to_string(s));
}

void play_slot(long long s) {
  Clip c = playable_clip(s);
  if (!c) return;
  play_to_both(c);
  engine().reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Game + Headset");
}

void pitch_play(long long s, const WholeNumber& semitones) {
  Clip c = playable_clip(s);
  if (!c) return;
  // A shift too large for a double arrives as an infinite value, which the resampler refuses.
  play_to_both(resample_pitch(c, semitones.to_double()));
  const std::string line = semitones.negative() ? " -> Pitch Down (" + semitones.decimal() + " st)"
                                                : " -> Pitch Up (+" + semitones.decimal() + " st)";
  engine().reporter.line("[PLAY] Slot " + std::to_string(s) + line);
}

void reverse_play(long long s) {
  Clip c = playable_clip(s);
  if (!c) return;
  play_to_both(reversed_clip(c));
  engine().reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Reversed");
}

}  // namespace wendrel
