#include "engine/stream_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/capture_stream.h"
#include "engine/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/shutdown.h"
#include "output/passthrough.h"

namespace wendrel {
namespace {

// Both streams created and running on the device double, as after a dual-stream start.
class StreamWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wendrel_watch_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    device_ = std::make_shared<AudioDeviceDouble>();
    e_ = &reset_engine_state_for_tests(dir_, device_, nullptr);
    ASSERT_TRUE(start_capture(0));
    ASSERT_TRUE(start_passthrough(0, 1));
    e_->streams.capture.load()->start();
    e_->streams.passthrough.load()->start();
    e_->reporter.take_all();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  EngineState* e_ = nullptr;
};

TEST_F(StreamWatch, HealthyOrStoppedOnPurposeIsLeftAlone) {
  check_streams_once();
  e_->streams.capture.load()->stop();  // as the overflow restart does
  check_streams_once();
  EXPECT_TRUE(e_->reporter.take_all().empty());
  shutdown_engine();
  e_->reporter.take_all();
  check_streams_once();
  EXPECT_TRUE(e_->reporter.take_all().empty());
}

TEST_F(StreamWatch, AStreamThatDiesIsReportedAndStartedAgain) {
  StreamHandle passthrough = e_->streams.passthrough.load();
  device_->fail_stream(passthrough);
  EXPECT_FALSE(passthrough->active());
  check_streams_once();
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[ERROR] Passthrough stream stopped unexpectedly - restarting",
                                                               "[OK] Passthrough stream restarted"}));
  EXPECT_TRUE(passthrough->active());
  EXPECT_EQ(device_->record(passthrough).start_count, 2);
}

TEST_F(StreamWatch, AFailedRestartIsReportedOnce) {
  StreamHandle capture = e_->streams.capture.load();
  device_->fail_stream(capture);
  AudioDeviceDouble::Faults faults;
  faults.start = "device unplugged";
  device_->set_faults(faults);
  check_streams_once();
  check_streams_once();
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[ERROR] Capture stream stopped unexpectedly - restarting",
                                                               "[ERROR] Capture stream restart failed: device unplugged"}));
}

TEST_F(StreamWatch, TheWatchThreadFindsAFailureOnItsOwn) {
  ensure_stream_watch();
  device_->fail_stream(e_->streams.passthrough.load());
  std::vector<std::string> lines;
  for (int i = 0; i < 300 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& l : e_->reporter.take_all()) lines.push_back(l);
  }
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(e_->streams.passthrough.load()->active());
}

}  // namespace
}  // namespace wendrel
