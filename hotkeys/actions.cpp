#include "hotkeys/actions.h"

#include <cmath>
#include <optional>
#include <sstream>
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

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Why a capture of this length holds no frame, or none when it holds at least one.
std::optional<std::string> length_without_frames(double seconds) {
  if (std::isnan(seconds) || seconds * SAMPLE_RATE >= 1.0) return std::nullopt;
  if (seconds <= 0) return "the capture length is " + seconds_text(seconds) + " s";
  return "the capture length of " + seconds_text(seconds) + " s is under one frame";
}

void skip_capture(EngineState& e, long long s, const std::string& why) {
  e.reporter.line("Capture skipped slot " + std::to_string(s) + ": " + why);
}

void play_to_both(const Clip& clip) {
  EngineState& e = engine();
  start_dual_play(clip, e.vmic_out_idx.load(), e.head_out_idx.load());
}

}  // namespace

void capture_and_save(long long s) {
  if (!is_slot_number(s)) throw std::out_of_range("slot number must be 0 to 9, not " + std::to_string(s));
  EngineState& e = engine();
  const double seconds = e.settings.play_seconds.load();
  // Storing what holds no recording would replace a good slot, and its file, with nothing or with
  // the zeros of a ring no stream ever fed. NaN fails in grab_recorded with a clear error.
  if (const std::optional<std::string> why = length_without_frames(seconds)) return skip_capture(e, s, *why);
  Clip grabbed = grab_recorded(seconds);
  if (!grabbed) return skip_capture(e, s, "nothing recorded yet");
  Clip clip = apply_fade(grabbed, FADE_MS, SAMPLE_RATE);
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
