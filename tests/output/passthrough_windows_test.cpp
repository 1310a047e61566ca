// start_passthrough with the real PortAudio backend on Windows (under Wine in CI): the exclusive
// WASAPI attempt comes first, and whatever refuses it, the shared attempt follows and the
// microphone reaches the virtual microphone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_state.h"
#include "output/passthrough.h"
#include "engine/engine_start.h"
#include "engine/slot_actions.h"
#include "tests/device/windows_test_devices.h"

namespace wendrel::windows_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The real backend, with a record of every output stream asked for and how it went.
class RecordingDevice : public AudioDevice {
 public:
  struct Attempt {
    bool exclusive;
    std::optional<std::string> error;
  };

  explicit RecordingDevice(std::shared_ptr<AudioDevice> real) : real_(std::move(real)) {}

  StreamHandle open_input(const InputStreamParams& p, InputCallback cb) override { return real_->open_input(p, cb); }
  ExclusiveModeSettings make_exclusive_settings() override { return real_->make_exclusive_settings(); }
  StreamHandle open_duplex(const DuplexStreamParams& p, DuplexCallback cb) override {
    return real_->open_duplex(p, std::move(cb));
  }
  StreamHandle open_output(const OutputStreamParams& p, OutputCallback cb) override {
    Attempt attempt{p.settings && p.settings->exclusive, std::nullopt};
    try {
      StreamHandle s = real_->open_output(p, std::move(cb));
      record(attempt);
      return s;
    } catch (const std::exception& e) {
      attempt.error = e.what();
      record(attempt);
      throw;
    }
  }
  void play(const Clip& c, int rate, DeviceIndex d, bool blocking) override { real_->play(c, rate, d, blocking); }
  bool play_active() override { return real_->play_active(); }
  void stop_all() override { real_->stop_all(); }
  std::vector<DeviceInfo> list_devices() override { return real_->list_devices(); }

  std::vector<Attempt> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  void record(const Attempt& a) {
    std::lock_guard lock(mutex_);
    attempts_.push_back(a);
  }
  std::shared_ptr<AudioDevice> real_;
  std::mutex mutex_;
  std::vector<Attempt> attempts_;
};

class PassthroughOnWindows : public WindowsSoundServer, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    WindowsSoundServer::SetUp();
    if (IsSkipped()) return;
    dir_ = std::filesystem::temp_directory_path() / ("wendrel_passthrough_windows_" + std::string(GetParam()));
    std::filesystem::remove_all(dir_);
    recording_ = std::make_shared<RecordingDevice>(device);
    e_ = &reset_engine_state_for_tests(dir_, recording_, nullptr);
  }
  void TearDown() override {
    if (e_) {
      if (auto s = e_->output.passthrough.load()) s->close();
      e_->output.passthrough.store(nullptr);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The test microphone's tone, halved by the microphone volume, on the virtual microphone.
  void expect_microphone_on_the_virtual_microphone(const char* host_api) {
    e_->config.settings.mic_volume.store(0.5);
    LevelMeter vmic(*device, input_index(host_api, monitor_of(kVmic)));
    e_->output.passthrough.load()->start();
    device->play(tone(3.0, 0.8f), 48000, output_index(host_api, kMicSource), false);
    EXPECT_TRUE(wait_until([&] { return vmic.peak() > 0.3f; }, 5000ms)) << "virtual microphone peak " << vmic.peak();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(vmic.peak(), 0.5f) << "the microphone volume applies";
    device->stop_all();
  }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingDevice> recording_;
  EngineState* e_ = nullptr;
};

// Exclusive mode granted: one attempt and the WASAPI line. Refused: the refusal is silent, the
// shared attempt follows on the same devices, and the plain line is printed.
TEST_P(PassthroughOnWindows, ExclusiveFirstThenSharedAndTheMicrophoneFlows) {
  const char* host_api = GetParam();
  ASSERT_TRUE(start_passthrough((*e_), input_index(host_api, monitor_of(kMicSource)), output_index(host_api, kVmic)));
  ASSERT_NE(e_->output.passthrough.load(), nullptr);
  const auto attempts = recording_->attempts();
  ASSERT_GE(attempts.size(), 1u);
  EXPECT_TRUE(attempts[0].exclusive);
  if (!attempts[0].error) {
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_THAT(e_->reporter.take_all(), ElementsAre("[OK] Passthrough enabled (WASAPI)"));
    RecordProperty("exclusive_mode", "granted");
  } else {
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_FALSE(attempts[1].exclusive);
    EXPECT_EQ(attempts[1].error, std::nullopt);
    EXPECT_THAT(e_->reporter.take_all(), ElementsAre("[OK] Passthrough enabled"));
    RecordProperty("exclusive_mode", "refused: " + *attempts[0].error);
    std::cout << "[ INFO     ] " << host_api << ": exclusive mode refused (" << *attempts[0].error
              << "), shared mode opened\n";
  }
  expect_microphone_on_the_virtual_microphone(host_api);
}

// WASAPI settings on MME devices are always refused, so this runs the fallback even on a system
// that grants exclusive mode.
INSTANTIATE_TEST_SUITE_P(HostApis, PassthroughOnWindows, ::testing::Values(kWasapi, kMme),
                         [](const auto& info) { return std::string(info.param == kWasapi ? "Wasapi" : "Mme"); });

TEST_F(WindowsSoundServer, PassthroughFailsWhenBothAttemptsFail) {
  const auto dir = std::filesystem::temp_directory_path() / "wendrel_passthrough_windows_fails";
  EngineState& e = reset_engine_state_for_tests(dir, device, nullptr);
  EXPECT_FALSE(start_passthrough(e, 9999, output_index(kWasapi, kVmic)));
  EXPECT_THAT(e.reporter.take_all(),
              ElementsAre("[ERROR] Passthrough failed: cannot open input stream on device 9999: Invalid device"));
  EXPECT_EQ(e.output.passthrough.load(), nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace wendrel::windows_test
