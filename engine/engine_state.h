#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/atomic_shared.h"
#include "engine/audio_device.h"
#include "engine/clip.h"
#include "engine/clock.h"
#include "engine/event.h"
#include "engine/realtime.h"
#include "engine/reporter.h"
#include "engine/whole_number.h"
#include "hotkeys/hotkey_service.h"

namespace wendrel {

inline constexpr int SAMPLE_RATE = 48000;
inline constexpr int CHANNELS = 1;
inline constexpr double BUFFER_SECONDS = 10.0;
inline constexpr double DEFAULT_PLAY_SECONDS = 3.0;
inline constexpr int BLOCKSIZE_CAPTURE = 512;
inline constexpr int FADE_MS = 12;
inline constexpr double RATE_LIMIT_SECONDS = 0.3;
inline constexpr int OVERFLOW_THRESHOLD = 10;
inline constexpr int OVERFLOW_WINDOW = 5;
inline constexpr double RECOVERY_DELAY = 0.5;
inline constexpr int SLOT_COUNT = 10;

// A whole value that other threads read while it is replaced: one atomic store of an
// immutable value, never edited in place.
template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(std::shared_ptr<const T> v) : value_(std::move(v)) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> v) { value_.store(std::move(v), std::memory_order_release); }
  void store_value(T v) { store(std::make_shared<const T>(std::move(v))); }

 private:
  AtomicShared<std::shared_ptr<const T>> value_;
};

// A list or map that threads read as snapshots and change by replacing the snapshot.
template <class T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<const T>()) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(T v) { value_.store(std::make_shared<const T>(std::move(v)), std::memory_order_release); }
  // Read-copy-update under the writers' mutex; readers never wait.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(writers_);
    T copy = *load();
    change(copy);
    store(std::move(copy));
  }

 private:
  std::mutex writers_;
  AtomicShared<std::shared_ptr<const T>> value_;
};

struct Settings {
  std::atomic<double> play_seconds{DEFAULT_PLAY_SECONDS};
  std::atomic<bool> mic_passthrough{true};
  Shared<WholeNumber> pitch_down{std::make_shared<const WholeNumber>(4)};
  Shared<WholeNumber> pitch_up{std::make_shared<const WholeNumber>(4)};
  std::atomic<double> speed_multiplier{1.0};
  Shared<WholeNumber> replay_volume{std::make_shared<const WholeNumber>(100)};
  std::atomic<double> mic_volume{1.0};
};

class CaptureBacklog;  // capture/: blocks the capture callback could not store yet

struct CaptureState {
  // Guards ring_buffer (which buffer it is and its contents) and write_pos. The capture callback
  // only tries it: when it is busy, the block waits in the backlog for the next holder.
  RealtimeMutex rb_lock;
  std::shared_ptr<std::vector<float>> ring_buffer;  // null: no buffer yet
  std::int64_t write_pos = 0;
  // Whether any frame has been stored into this ring since it was made; a ring nothing was ever
  // stored into holds no recording, only its initial zeros.
  bool recorded = false;
  std::shared_ptr<CaptureBacklog> backlog;  // made with the state, never replaced
  // Owned by the capture callback; atomics so that other threads may read them.
  std::atomic<std::int64_t> overflow_count{0};
  std::atomic<double> overflow_timestamp{0.0};
};

struct Streams {
  std::mutex streams_lock;  // serialises the overflow restart with shutdown's stop and close
  AtomicShared<StreamHandle> capture;
  AtomicShared<StreamHandle> passthrough;
};

struct SlotBank {
  std::array<AtomicShared<Clip>, SLOT_COUNT> slots;
  std::array<std::atomic<double>, SLOT_COUNT> slot_mtimes{};  // 0 for an empty slot
};

class PlaybackThread;  // output/: the most recent playback controller, observable by the host
class MixQueue;        // output/: the clips waiting to be mixed into the passthrough output

struct Playback {
  RealtimeMutex playback_lock;  // guards playback_queue; the passthrough callback only tries it
  std::shared_ptr<MixQueue> playback_queue;
  Event stop_playback_flag;
  AtomicShared<std::shared_ptr<PlaybackThread>> current_playback_thread;
};

struct Hotkeys {
  SharedValue<std::vector<std::pair<std::string, std::string>>> current_hotkeys;  // action -> key text, in map order
  SharedValue<std::vector<std::string>> hotkey_handlers;                          // bound texts, in binding order
  std::mutex last_action_lock;  // makes the limiter's read-compare-write atomic
  SharedValue<std::map<std::string, double>> last_action;  // wall-clock times, for the host
  std::map<std::string, double> last_accepted;             // steady times, the limiter's own; under last_action_lock
};

// The engine's process-wide state. Created once by the load sequence and never destroyed, so
// that threads abandoned at process exit never touch freed memory.
struct EngineState {
  std::filesystem::path appdir;
  std::filesystem::path log_dir;
  std::filesystem::path cfg_path;
  Shared<std::filesystem::path> bank_dir;  // null: none

  Settings settings;
  std::atomic<DeviceIndex> vmic_out_idx{std::nullopt};
  std::atomic<DeviceIndex> head_out_idx{std::nullopt};
  CaptureState capture;
  Streams streams;
  SlotBank bank;
  Playback playback;
  Hotkeys hotkeys;

  Reporter reporter;
  Clock clock;
  std::shared_ptr<AudioDevice> audio;
  std::shared_ptr<HotkeyService> hotkey_service;
};

// The state made by the load sequence. Precondition: create_engine_state has run.
EngineState& engine() noexcept WENDREL_NONBLOCKING;
bool engine_exists();

// Step 2 and 3 of the load sequence's value steps: folders from APPDATA, created on disk.
// Throws std::runtime_error (no APPDATA) or std::filesystem::filesystem_error before anything
// is created or registered. The device layer and hotkey service are bound by the caller.
EngineState& create_engine_state(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                 std::shared_ptr<HotkeyService> hotkeys);

// For C++ tests: a fresh state on the given folder, replacing the process-wide one (the old one
// is leaked on purpose: a thread of an earlier test may still hold it).
EngineState& reset_engine_state_for_tests(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                          std::shared_ptr<HotkeyService> hotkeys);

}  // namespace wendrel
