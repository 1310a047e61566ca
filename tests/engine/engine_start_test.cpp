#include "engine/engine_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/shutdown.h"
#include "engine/hotkey_binding.h"
#include "tests/support/eventually.h"
#include "tests/support/recording_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

struct StartCase {
  std::string name;
  bool passthrough_wanted;
  AudioDeviceDouble::Faults faults;
  std::string outcome;  // the last line of the start
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

AudioDeviceDouble::Faults capture_refused() {
  AudioDeviceDouble::Faults f;
  f.open_input = "device busy";
  return f;
}

// The double, keeping the listener the engine watches its devices with, so that a test can report
// what the supervision would.
class WatchedDouble : public AudioDeviceDouble {
 public:
  void watch_devices(std::vector<WatchedDevice>, DeviceEventListener listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  void report(DeviceEvent::Kind kind, const std::string& label) {
    DeviceEventListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener({kind, label, ""});
  }

 private:
  std::mutex mutex_;
  DeviceEventListener listener_;
};

// An engine on the device double with a bank directory and an empty hotkey map, as after a reload.
class EngineOnTheDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_engine_start");
    device_ = std::make_shared<WatchedDouble>();
    e_ = &reset_engine_state_for_tests(dir_, device_, std::make_shared<testing::RecordingHotkeyService>());
    std::filesystem::create_directories(dir_ / "bank");
    e_->config.bank_dir.store_value(dir_ / "bank");
    set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  }

  void TearDown() override {
    shutdown_engine((*e_));
    set_hotkey_provider(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  std::shared_ptr<WatchedDouble> device_;
  EngineState* e_ = nullptr;
};

class EngineStart : public EngineOnTheDouble, public ::testing::WithParamInterface<StartCase> {};

TEST_P(EngineStart, EndsWithTheOutcomeLine) {
  e_->config.settings.mic_passthrough.store(GetParam().passthrough_wanted);
  device_->set_faults(GetParam().faults);
  init_engine((*e_), 1, 2, 0, std::nullopt);
  const std::vector<std::string> lines = e_->reporter.take_all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, EngineStart,
    ::testing::Values(StartCase{"DualStream", true, {}, "[OK] Engine ready - dual stream active"},
                      StartCase{"CaptureOnly", false, {}, "[OK] Engine ready - capture only"},
                      StartCase{"NotReadySaysWhy", true, capture_refused(),
                                "[ERROR] Engine initialization failed: the capture stream could not be created: "
                                "device busy"}),
    [](const auto& info) { return info.param.name; });

// A GUI that starts the engine on one thread while another shuts it down. The shutdown can close
// the new streams between their creation and their start (here, while the start asks for the
// hotkeys); the start then says so in its last line and never raises, since the host cannot tell
// its outcomes apart by anything else.
class ShutdownDuringStart : public EngineStart {};

TEST_P(ShutdownDuringStart, SaysTheStreamsWereClosedAndDoesNotRaise) {
  e_->config.settings.mic_passthrough.store(GetParam().passthrough_wanted);
  EngineState& e = *e_;
  set_hotkey_provider([&e] {
    close_engine_streams(e);
    return std::optional<HotkeyMap>(HotkeyMap{});
  });
  EXPECT_NO_THROW(init_engine(e, 1, 2, 0, std::nullopt));
  const std::vector<std::string> lines = e.reporter.take_all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ShutdownDuringStart,
    ::testing::Values(StartCase{"DualStream", true, {}, "[ERROR] Engine initialization failed: the streams were closed before they could start"},
                      StartCase{"CaptureOnly", false, {}, "[ERROR] Engine initialization failed: the streams were closed before they could start"}),
    [](const auto& info) { return info.param.name; });

// A passthrough that could not be made at the start (its devices went with the sound server) is
// made once they are back, whichever way the supervision learns it: the device's return, or a
// stream on it that stopped by itself and runs again (a server that died and came back while
// the supervision waited in a start never reports the loss).
class PassthroughAfterTheStart : public EngineOnTheDouble,
                                 public ::testing::WithParamInterface<DeviceEvent::Kind> {};

TEST_P(PassthroughAfterTheStart, IsMadeWhenItsDevicesAreBack) {
  AudioDeviceDouble::Faults refused;
  refused.open_output = "Connection terminated";
  device_->set_faults(refused);
  init_engine((*e_), 1, 2, 0, std::nullopt);
  ASSERT_EQ(e_->output.passthrough.load(), nullptr);
  device_->set_faults({});
  e_->reporter.take_all();
  device_->report(GetParam(), "Microphone");
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const std::string& line : e_->reporter.take_all())
          if (line == "[OK] Passthrough started - dual stream active") return true;
        return false;
      },
      3.0));
  const StreamHandle passthrough = e_->output.passthrough.load();
  ASSERT_NE(passthrough, nullptr);
  EXPECT_TRUE(passthrough->active());
}

INSTANTIATE_TEST_SUITE_P(Returns, PassthroughAfterTheStart,
                         ::testing::Values(DeviceEvent::Kind::kBack, DeviceEvent::Kind::kRestarted,
                                           DeviceEvent::Kind::kStreamRestarted),
                         [](const auto& info) {
                           switch (info.param) {
                             case DeviceEvent::Kind::kBack: return std::string("Back");
                             case DeviceEvent::Kind::kRestarted: return std::string("BackWithItsStream");
                             default: return std::string("StreamRanAgain");
                           }
                         });

}  // namespace
}  // namespace wendrel
