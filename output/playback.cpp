#include "output/playback.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "base/audio_format.h"
#include "dsp/transforms.h"
#include "output/failure_trace.h"
#include "output/mix_queue.h"
#include "output/playback_internal.h"
#include "output/playback_thread.h"
#include "output/sample_math.h"

namespace wendrel {
namespace {

std::string device_text(DeviceIndex idx) { return idx ? std::to_string(*idx) : "None"; }

void queue_for_mixing(Output& out, Clip copy) {
  // Declared before the access: the finished clips are freed after it ends, on this thread, never
  // by the real-time callback.
  std::vector<Clip> finished;
  auto queue = out.playback_queue.access();
  queue->take_finished(finished);
  queue->push(std::move(copy));
}

// What the game hears stops too: the passthrough fades the queued clips out and drops them.
void fade_out_mixing(Output& out) {
  std::vector<Clip> finished;  // freed after the access ends
  auto queue = out.playback_queue.access();
  queue->take_finished(finished);
  queue->fade_out_queued();
}

void play_both(Output& out, const Clip& data, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx) {
  CallFrame frame("play_both");
  auto virtual_worker = std::make_shared<PlaybackThread>("play_audio_safe");
  auto headset_worker = std::make_shared<PlaybackThread>("play_audio_safe");
  virtual_worker->start([&out, data, out_virtual_idx] { play_audio_safe(out, data, out_virtual_idx); });
  headset_worker->start([&out, data, out_headset_idx] { play_audio_safe(out, data, out_headset_idx); });
  virtual_worker->join();
  headset_worker->join();
}

}  // namespace

void interrupt_device_playback(Output& out) {
  out.stop_playback_flag.set();
  out.audio->stop_all();
  out.stop_playback_flag.clear();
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

Clip prepare_for_playback(const Clip& clip, const ReplayShape& shape, double gain) {
  // Cleaned before the speed change, whose interpolation would spread a NaN to its neighbours.
  Clip data = apply_speed(finite_clip(clip), shape.speed_multiplier);
  if (is_none_or_empty(data)) return data;
  // Without a loudness target the factor is exactly 1, and the product is the replay volume's alone.
  const double volume_multiplier = shape.volume_percent / 100.0 * gain * shape.loudness_gain;
  const float volume = gain_as_float(volume_multiplier);
  Samples scaled(data->size());
  std::transform(data->begin(), data->end(), scaled.begin(), [volume](float s) { return clamp_unit(s * volume); });
  return apply_fade(make_clip(std::move(scaled)), FADE_MS, SAMPLE_RATE);
}

void play_audio_safe(Output& out, const Clip& data, DeviceIndex device_idx) {
  if (is_none_or_empty(data)) return;
  CallFrame frame("play_audio_safe");
  // The host may hand over a clip that no preparation has cleaned.
  if (device_idx == out.vmic_out_idx.load() && out.passthrough.load()) {
    queue_for_mixing(out, finite_copy(data));
    return;
  }
  try {
    CallFrame device_frame("AudioDevice::play");
    out.audio->play(finite_clip(data), SAMPLE_RATE, device_idx, true);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    out.reporter.line("[ERROR] Playback failed on device " + device_text(device_idx) + ": " + failure_text(failure));
    out.reporter.line("[DEBUG] Traceback: " + failure_trace(failure));
  }
}

void start_dual_play(Output& out, const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx,
                     double gain, const ReplayShape& shape) {
  if (is_none_or_empty(clip)) return;
  interrupt_device_playback(out);
  Clip data = prepare_for_playback(clip, shape, gain);
  auto controller = std::make_shared<PlaybackThread>("play_both");
  out.current_playback_thread.store(controller);
  controller->start([&out, data, out_virtual_idx, out_headset_idx] {
    play_both(out, data, out_virtual_idx, out_headset_idx);
  });
}

void stop_playback(Output& out) {
  out.stop_playback_flag.set();
  out.audio->stop_all();
  fade_out_mixing(out);
  out.reporter.line("[STOP] Playback stopped");
}

}  // namespace wendrel
