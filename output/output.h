#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/atomic_shared.h"
#include "base/clip.h"
#include "base/event.h"
#include "base/realtime.h"
#include "base/reporter.h"
#include "device/audio_device.h"
#include "output/mix_queue.h"
#include "output/passthrough_path.h"
#include "output/playback_thread.h"

namespace wendrel {

inline constexpr int FADE_MS = 12;

// How a replay is shaped on its way out, read from the settings at the moment of the play.
struct ReplayShape {
  double speed_multiplier = 1.0;
  double volume_percent = 100.0;  // the replay volume, 100 = unchanged
  double loudness_gain = 1.0;     // the slot's gain toward the loudness target, as a factor; 1 = none
};

// The output subsystem's state: the two output devices, the passthrough stream and the mixing
// queue it plays from, and the device playback. The engine makes it once and never destroys it,
// so the passthrough callback and the detached playback threads may use it until the process ends.
struct Output {
  // mic_volume: the gain the passthrough reads at every block; clock: the passthrough path's.
  Output(std::shared_ptr<AudioDevice> audio, Reporter& reporter, const std::atomic<double>& mic_volume,
         const Clock& clock)
      : audio(std::move(audio)), reporter(reporter), mic_volume(mic_volume), path(clock, reporter) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::shared_ptr<AudioDevice> audio;
  Reporter& reporter;
  const std::atomic<double>& mic_volume;
  std::atomic<DeviceIndex> vmic_out_idx{std::nullopt};
  std::atomic<DeviceIndex> head_out_idx{std::nullopt};
  // The passthrough's streams (a PassthroughStreams), and the path between them.
  AtomicShared<StreamHandle> passthrough;
  PassthroughPath path;
  // The clips waiting for the passthrough; its callback only tries for them.
  RealtimeGuarded<MixQueue> playback_queue;
  Event stop_playback_flag;
  AtomicShared<std::shared_ptr<PlaybackThread>> current_playback_thread;
  // Serialises the interrupt-prepare-start of local previews, so that of two previews requested
  // at once the later one stops the earlier. It is not the queue's guard: nothing there touches
  // the mixing queue, and the real-time passthrough must never wait for this sequence.
  std::mutex local_play_sequence;
};

}  // namespace wendrel
