// Two threads rebinding the hotkeys over and over, as a host calling reload_hotkeys and
// reload_config from two threads does, while a third reads the hotkey state as the host reads
// its attributes. Every round must end with each text bound exactly once and listed once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/hotkey_binding.h"
#include "hotkeys/programmatic_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 20;
constexpr int kRebinders = 2;
constexpr int kRebindsEach = 300;

// The programmatic service, counting the registrations it holds of each text.
class CountingService : public ProgrammaticHotkeyService {
 public:
  void add(const std::string& text, std::function<void()> callback, bool suppress) override {
    ProgrammaticHotkeyService::add(text, std::move(callback), suppress);
    std::lock_guard lock(mutex_);
    ++held_[text];
  }
  void remove(const std::string& text) override {
    ProgrammaticHotkeyService::remove(text);
    std::lock_guard lock(mutex_);
    if (--held_[text] == 0) held_.erase(text);
  }
  std::map<std::string, int> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> held_;
};

void no_pause(double) {}

std::vector<std::string> default_texts() {
  std::vector<std::string> out;
  for (int d = 0; d < SLOT_COUNT; ++d)
    for (const auto& [action, key] : default_hotkey_map()) out.push_back(key + "+num " + std::to_string(d));
  out.push_back("F10");
  return out;
}

TEST(RebindStress, TwoThreadsRebindingLeaveEveryTextBoundOnceAndListed) {
  // Removed with the object, also when an assertion ends the test early.
  const test::TestFolder folder("wendrel_rebind");
  const fs::path& dir = folder.path();
  const std::vector<std::string> expected = default_texts();
  std::map<std::string, int> once;
  for (const std::string& text : expected) once[text] = 1;

  for (int round = 0; round < kRounds; ++round) {
    auto service = std::make_shared<CountingService>();
    EngineState& e = reset_engine_state_for_tests(dir, std::make_shared<AudioDeviceDouble>(), service);
    e.clock.set_sleep(&no_pause);
    set_hotkey_provider([] { return std::optional<HotkeyMap>(default_hotkey_map()); });
    setup_hotkeys(e);

    std::atomic<bool> done{false};
    std::atomic<std::size_t> seen{0};
    std::thread reader([&] {
      while (!done.load()) {
        const auto texts = e.hotkeys.hotkey_handlers.load();
        const auto map = e.hotkeys.current_hotkeys.load();
        std::size_t chars = 0;
        for (const std::string& text : *texts) chars += text.size();
        for (const auto& [action, key] : *map) chars += action.size() + key.size();
        seen += chars;
      }
    });
    std::vector<std::thread> rebinders;
    for (int t = 0; t < kRebinders; ++t)
      rebinders.emplace_back([&e] {
        for (int k = 0; k < kRebindsEach; ++k) EXPECT_TRUE(reload_hotkeys(e));
      });
    for (std::thread& t : rebinders) t.join();
    done = true;
    reader.join();

    ASSERT_EQ(*e.hotkeys.hotkey_handlers.load(), expected) << "round " << round;
    ASSERT_EQ(service->held(), once) << "round " << round;
    EXPECT_GT(seen.load(), 0u);
  }
  set_hotkey_provider(nullptr);
}

}  // namespace
}  // namespace wendrel::testing
