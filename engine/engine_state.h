#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bank/slot_bank.h"
#include "base/clock.h"
#include "base/reporter.h"
#include "base/shared_value.h"
#include "capture/capture.h"
#include "config/config.h"
#include "device/audio_device.h"
#include "device/virtual_microphone.h"
#include "hotkeys/hotkey_service.h"
#include "output/output.h"

namespace wendrel {

// The sound libraries' own messages, in LOG_DIR (device/driver_messages.h).
inline constexpr const char* kDriverLogName = "audio_drivers.log";

// What the binding pass bound and what the limiter remembers.
struct HotkeyRecords {
  SharedValue<std::vector<std::pair<std::string, std::string>>> current_hotkeys;  // action -> key text, in map order
  SharedValue<std::vector<std::string>> hotkey_handlers;                          // bound texts, in binding order
  std::mutex last_action_lock;  // makes the limiter's read-compare-write atomic
  SharedValue<std::map<std::string, double>> last_action;  // wall-clock times, for the host
  std::map<std::string, double> last_accepted;             // steady times, the limiter's own; under last_action_lock
};

// The virtual microphones ensure_virtual_microphone made on the sound server, for shutdown to
// remove.
struct VirtualMicrophones {
  // Held by each ensure_virtual_microphone throughout: two that look for the microphone at once
  // would both find none and both make one.
  std::mutex making;
  std::mutex mutex;
  std::vector<VirtualMicrophone> made;  // removed at shutdown
  std::vector<std::uint32_t> kept;      // modules the host asked to keep: never removed by this process
};

// The engine: the subsystems' own states, composed, and the outside components they share. Made
// once by the load sequence and never destroyed, so that threads abandoned at process exit never
// touch freed memory.
struct EngineState {
  // The folders under `appdata` are created on disk (see Configuration). The hotkey service, when
  // given, reports its own lines to this state's reporter from now on.
  EngineState(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
              std::shared_ptr<HotkeyService> hotkey_service);
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  Reporter reporter;
  Clock clock;
  std::shared_ptr<AudioDevice> audio;
  std::shared_ptr<HotkeyService> hotkey_service;
  // Orders the overflow restart of the capture stream against shutdown's stop and close of both
  // streams, and the stream watch's look at them.
  std::mutex streams_lock;
  // Counts the closes of the engine's streams by shutdown or a later start, so that a start on
  // another thread knows its own streams were closed under it.
  std::atomic<std::uint64_t> streams_closed{0};
  // A passthrough the start could not make (its devices went away during the start, say), made
  // by the stream watch once a device the engine watches is back.
  struct PendingPassthrough {
    DeviceIndex mic_idx;
    DeviceIndex vmic_idx;
    std::uint64_t streams_closed;  // the start's count: a shutdown or a new start since ends the wait
    std::uint64_t devices_back;    // the returns seen when it was last tried
  };
  std::mutex pending_passthrough_lock;
  std::optional<PendingPassthrough> pending_passthrough;  // under pending_passthrough_lock
  // Counts the returns of the devices the engine watches.
  std::atomic<std::uint64_t> devices_back{0};

  Configuration config;
  Capture capture{streams_lock, clock, reporter};
  SlotBank bank{config.bank_dir, reporter};
  Output output{audio, reporter, config.settings.mic_volume, clock};
  HotkeyRecords hotkeys;
  VirtualMicrophones virtual_microphones;
};

// The state made by the load sequence. Precondition: create_engine_state has run.
EngineState& engine() noexcept;

// Makes the process's one engine state. Throws std::runtime_error (no APPDATA) or
// std::filesystem::filesystem_error before anything is created or registered.
EngineState& create_engine_state(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                 std::shared_ptr<HotkeyService> hotkeys);

// For C++ tests: a fresh state on the given folder, replacing the process-wide one (the old one
// is leaked on purpose: a thread of an earlier test may still hold it).
EngineState& reset_engine_state_for_tests(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                          std::shared_ptr<HotkeyService> hotkeys);

}  // namespace wendrel
