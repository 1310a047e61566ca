#include "engine/slot_actions.h"

#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/audio_format.h"
#include "dsp/loudness.h"
#include "dsp/transforms.h"
#include "output/playback.h"

namespace wendrel {
namespace {

// The play actions' guards: both outputs known and a clip in the slot. Silent otherwise.
std::shared_ptr<const MeasuredClip> playable_slot(EngineState& e, long long s) {
  if (!e.output.vmic_out_idx.load() || !e.output.head_out_idx.load()) return nullptr;
  return e.bank.measured(s);
}

// The gain in dB toward the loudness target that a play of the slot gets with these settings.
double slot_gain_db(const Settings& settings, const MeasuredClip& slot) {
  const double target = settings.loudness_target_lufs.load();
  if (std::isnan(target)) return 0.0;
  return loudness_gain_db(slot.measure().loudness, target, settings.true_peak_ceiling_db.load(),
                          settings.replay_volume.load()->to_double() / 100.0);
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

// Every play of a slot, pitched and reversed too, gets the gain of the slot's own loudness.
void play_to_both(EngineState& e, const MeasuredClip& slot, const Clip& clip) {
  start_dual_play(e.output, clip, e.output.vmic_out_idx.load(), e.output.head_out_idx.load(), 1.0,
                  replay_shape(e.config.settings, slot));
}

}  // namespace

ReplayShape replay_shape(const Settings& settings) {
  return {settings.speed_multiplier.load(), settings.replay_volume.load()->to_double()};
}

ReplayShape replay_shape(const Settings& settings, const MeasuredClip& slot) {
  ReplayShape shape = replay_shape(settings);
  const double gain_db = slot_gain_db(settings, slot);
  if (gain_db != 0.0) shape.loudness_gain = std::pow(10.0, gain_db / 20.0);
  return shape;
}

std::optional<SlotLoudness> slot_loudness(EngineState& e, long long s) {
  const std::shared_ptr<const MeasuredClip> slot = e.bank.measured(s);
  if (!slot) return std::nullopt;
  const Loudness& measured = slot->measure().loudness;
  return SlotLoudness{measured.integrated_lufs, measured.true_peak_dbtp, slot_gain_db(e.config.settings, *slot)};
}

void start_dual_play(EngineState& e, const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx,
                     double gain) {
  start_dual_play(e.output, clip, out_virtual_idx, out_headset_idx, gain, replay_shape(e.config.settings));
}

void capture_and_save(EngineState& e, long long s) {
  if (!SlotBank::is_slot_number(s))
    throw std::out_of_range("slot number must be 0 to 9, not " + std::to_string(s));
  const double seconds = e.config.settings.play_seconds.load();
  // Storing what holds no recording would replace a good slot, and its file, with nothing or with
  // the zeros of a ring no stream ever fed. NaN fails in grab_recorded with a clear error.
  if (const std::optional<std::string> why = length_without_frames(seconds)) return skip_capture(e, s, *why);
  Clip grabbed = e.capture.ring.grab_recorded(seconds);
  if (!grabbed) return skip_capture(e, s, "nothing recorded yet");
  Clip clip = apply_fade(grabbed, FADE_MS, SAMPLE_RATE);
  e.bank.set(s, clip);
  e.bank.save(s);
  e.reporter.line("Captured slot " + std::to_string(s));
}

void play_slot(EngineState& e, long long s) {
  const std::shared_ptr<const MeasuredClip> slot = playable_slot(e, s);
  if (!slot) return;
  play_to_both(e, *slot, slot->clip());
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Game + Headset");
}

void pitch_play(EngineState& e, long long s, const WholeNumber& semitones) {
  const std::shared_ptr<const MeasuredClip> slot = playable_slot(e, s);
  if (!slot) return;
  // A shift too large for a double arrives as an infinite value, which the resampler refuses.
  play_to_both(e, *slot, resample_pitch(slot->clip(), semitones.to_double()));
  const std::string line = semitones.negative() ? " -> Pitch Down (" + semitones.decimal() + " st)"
                                                : " -> Pitch Up (+" + semitones.decimal() + " st)";
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + line);
}

void reverse_play(EngineState& e, long long s) {
  const std::shared_ptr<const MeasuredClip> slot = playable_slot(e, s);
  if (!slot) return;
  play_to_both(e, *slot, reversed_clip(slot->clip()));
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Reversed");
}

void local_play(EngineState& e, long long s) {
  if (!e.output.head_out_idx.load()) return;
  const std::shared_ptr<const MeasuredClip> slot = e.bank.measured(s);
  if (!slot) return;
  local_play(e.output, slot->clip(), replay_shape(e.config.settings, *slot),
             "[PLAY] Slot " + std::to_string(s) + " -> Local (Headset Only)");
}

}  // namespace wendrel
