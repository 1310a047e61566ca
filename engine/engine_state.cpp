#include "engine/engine_state.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "capture/capture_backlog.h"
#include "output/mix_queue.h"
#include "output/playback_thread.h"

namespace wendrel {
namespace {

std::atomic<EngineState*> g_engine{nullptr};

EngineState* make_state(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                        std::shared_ptr<HotkeyService> hotkeys) {
  if (appdata.empty()) throw std::runtime_error("APPDATA is not set: the application data folder cannot be formed");
  std::filesystem::path appdir = appdata / "Wendrel";
  std::filesystem::path log_dir = appdir / "logs";
  std::filesystem::create_directories(appdir);
  std::filesystem::create_directories(log_dir);
  // Never deleted: abandoned daemon-like threads may still read it while the process exits.
  auto* s = new EngineState();
  s->appdir = appdir;
  s->log_dir = log_dir;
  s->cfg_path = appdir / "config.json";
  s->capture.backlog = std::make_shared<CaptureBacklog>();
  s->playback.playback_queue = std::make_shared<MixQueue>();
  s->audio = std::move(audio);
  s->hotkey_service = std::move(hotkeys);
  return s;
}

}  // namespace

EngineState& engine() noexcept WENDREL_NONBLOCKING { return *g_engine.load(std::memory_order_acquire); }
bool engine_exists() { return g_engine.load(std::memory_order_acquire) != nullptr; }

EngineState& create_engine_state(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                 std::shared_ptr<HotkeyService> hotkeys) {
  if (engine_exists()) throw std::logic_error("the engine state exists already; there is one engine per process");
  EngineState* s = make_state(appdata, std::move(audio), std::move(hotkeys));
  g_engine.store(s, std::memory_order_release);
  return *s;
}

EngineState& reset_engine_state_for_tests(const std::filesystem::path& appdata, std::shared_ptr<AudioDevice> audio,
                                          std::shared_ptr<HotkeyService> hotkeys) {
  EngineState* s = make_state(appdata, std::move(audio), std::move(hotkeys));
  // Replaced states stay reachable, so that a leak checker tells them from real leaks. The list
  // is never destroyed: the checker looks at what is reachable after the exit handlers ran.
  static std::mutex retired_mutex;
  static auto* const retired = new std::vector<EngineState*>();
  {
    std::lock_guard lock(retired_mutex);
    if (EngineState* old = g_engine.load(std::memory_order_acquire)) retired->push_back(old);
  }
  g_engine.store(s, std::memory_order_release);
  return *s;
}

}  // namespace wendrel
