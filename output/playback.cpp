#include "output/playback.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/transforms.h"
#include "output/failure_trace.h"
#include "output/mix_queue.h"
#include "output/playback_internal.h"
#include "output/playback_thread.h"
#include "output/sample_math.h"

namespace wendrel {
namespace {

std::string device_text(DeviceIndex idx) { return idx ? std::to_string(*idx) : "None"; }

void queue_for_mixing(EngineState& e, Clip copy) {
  // Declared before the lock: the finished clips are freed after it is released, on this thread,
  // never by the real-time callback.
  std::vector<Clip> finished;
  auto lock = take_playback_lock(e.playback.playback_lock);
  e.playback.playback_queue->take_finished(finished);
  e.playback.playback_queue->push(std::move(copy));
}

// What the game hears stops too: the passthrough fades the queued clips out and drops them.
void fade_out_mixing(EngineState& e) {
  std::vector<Clip> finished;  // freed after the lock is released
  auto lock = take_playback_lock(e.playback.playback_lock);
  e.playback.playback_queue->take_finished(finished);
  e.playback.playback_queue->fade_out_queued();
}

void play_both(EngineState& e, const Clip& data, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx) {
  CallFrame frame("play_both");
  auto virtual_worker = std::make_shared<PlaybackThread>("play_audio_safe");
  auto headset_worker = std::make_shared<PlaybackThread>("play_audio_safe");
  virtual_worker->start([&e, data, out_virtual_idx] { play_audio_safe(e, data, out_virtual_idx); });
  headset_worker->start([&e, data, out_headset_idx] { play_audio_safe(e, data, out_headset_idx); });
  virtual_worker->join();
  headset_worker->join();
}

}  // namespace

void interrupt_device_playback(EngineState& e) {
  e.playback.stop_playback_flag.set();
  e.audio->stop_all();
  e.playback.stop_playback_flag.clear();
}

Clip finite_clip(const Clip& clip) {
  if (is_none_or_empty(clip) || std::all_of(clip->begin(), clip->end(), [](float s) { return std::isfinite(s); }))
    return clip;
  return finite_copy(clip);
}

Clip finite_copy(const Clip& clip) {
  Samples copy(clip->size());
  std::transform(clip->begin(), clip->end(), copy.begin(), finite_or_silence);
  return make_clip(std::move(copy));
}

Clip prepare_for_playback(EngineState& e, const Clip& clip, double gain) {
  // Cleaned before the speed change, whose interpolation would spread a NaN to its neighbours.
  Clip data = apply_speed(finite_clip(clip), e.settings.speed_multiplier.load());
  if (is_none_or_empty(data)) return data;
  const double volume_multiplier = e.settings.replay_volume.load()->to_double() / 100.0 * gain;
  const float volume = gain_as_float(volume_multiplier);
  Samples scaled(data->size());
  std::transform(data->begin(), data->end(), scaled.begin(), [volume](float s) { return clamp_unit(s * volume); });
  return apply_fade(make_clip(std::move(scaled)), FADE_MS, SAMPLE_RATE);
}

void play_audio_safe(EngineState& e, const Clip& data, DeviceIndex device_idx) {
  if (is_none_or_empty(data)) return;
  CallFrame frame("play_audio_safe");
  // The host may hand over a clip that no preparation has cleaned.
  if (device_idx == e.vmic_out_idx.load() && e.streams.passthrough.load()) {
    queue_for_mixing(e, finite_copy(data));
    return;
  }
  try {
    CallFrame device_frame("AudioDevice::play");
    e.audio->play(finite_clip(data), SAMPLE_RATE, device_idx, true);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    e.reporter.line("[ERROR] Playback failed on device " + device_text(device_idx) + ": " + failure_text(failure));
    e.reporter.line("[DEBUG] Traceback: " + failure_trace(failure));
  }
}

void play_audio_safe(const Clip& data, DeviceIndex device_idx) { play_audio_safe(engine(), data, device_idx); }

void start_dual_play(const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx, double gain) {
  if (is_none_or_empty(clip)) return;
  EngineState& e = engine();
  interrupt_device_playback(e);
  Clip data = prepare_for_playback(e, clip, gain);
  auto controller = std::make_shared<PlaybackThread>("play_both");
  e.playback.current_playback_thread.store(controller);
  controller->start([&e, data, out_virtual_idx, out_headset_idx] {
    play_both(e, data, out_virtual_idx, out_headset_idx);
  });
}

void stop_playback() {
  EngineState& e = engine();
  e.playback.stop_playback_flag.set();
  e.audio->stop_all();
  fade_out_mixing(e);
  e.reporter.line("[STOP] Playback stopped");
}

}  // namespace wendrel
