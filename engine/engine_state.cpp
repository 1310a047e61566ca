#include "engine/engine_state.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "device/driver_messages.h"

namespace wendrel {
namespace {

std::atomic<EngineState*> g_engine{nullptr};

}  // namespace

EngineState::EngineState(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                         std::shared_ptr<HotkeyService> hotkey_service)
    : audio(std::move(audio)), hotkey_service(std::move(hotkey_service)), config(appdata) {
  if (this->hotkey_service) this->hotkey_service->report_to(reporter);
  set_driver_log(config.log_dir / kDriverLogName);
}

EngineState& engine() noexcept { return *g_engine.load(std::memory_order_acquire); }

EngineState& create_engine_state(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                 std::shared_ptr<HotkeyService> hotkeys) {
  if (g_engine.load(std::memory_order_acquire))
    throw std::logic_error("the engine state exists already; there is one engine per process");
  // Never deleted: abandoned daemon-like threads may still read it while the process exits.
  auto* s = new EngineState(appdata, std::move(audio), std::move(hotkeys));
  g_engine.store(s, std::memory_order_release);
  return *s;
}

EngineState& reset_engine_state_for_tests(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                          std::shared_ptr<HotkeyService> hotkeys) {
  auto* s = new EngineState(appdata, std::move(audio), std::move(hotkeys));
  // Replaced states stay reachable, so that a leak checker tells them from real leaks. The list
  // is never destroyed: the checker looks at what is reachable after the exit handlers ran.
  static std::mutex retired_mutex;
  static auto* const retired = new std::vector<EngineState*>();
  {
    std::lock_guard lock(retired_mutex);
    if (EngineState* old = g_engine.load(std::memory_order_acquire)) {
      old->capture.recovery.retire();
      retired->push_back(old);
    }
  }
  g_engine.store(s, std::memory_order_release);
  return *s;
}

}  // namespace wendrel
