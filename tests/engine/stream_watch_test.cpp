/*
 * Tests the stream watch, which reports a capture or passthrough stream that stopped without being
 * asked to. The fixture starts both streams on the device double and clears the lines from setup.
 * fail_passthrough makes the double fail the passthrough's output stream. Tests either call
 * check_streams_once for a single pass, or start the watch thread with ensure_stream_watch and
 * poll the reporter.
 */
#include "engine/stream_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/capture_stream.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/shutdown.h"
#include "output/passthrough.h"
#include "engine/engine_start.h"
#include "engine/slot_actions.h"
#include "tests/support/test_folder.h"

#include "tests/support/passthrough_driver.h"

namespace wendrel {
namespace {

// Both streams created and running on the device double, as after a dual-stream start.
class StreamWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_watch");
    device_ = std::make_shared<AudioDeviceDouble>();
    // No hotkey service is needed to watch streams.
    e_ = &reset_engine_state_for_tests(dir_, device_, nullptr);
    ASSERT_TRUE(start_capture((*e_).capture, *(*e_).audio, 0));
    ASSERT_TRUE(start_passthrough((*e_), 0, 1));
    e_->capture.stream.load()->start();
    e_->output.passthrough.load()->start();
    e_->reporter.take_all();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  EngineState* e_ = nullptr;

  // A device error on the virtual microphone's side of the passthrough.
  void fail_passthrough() { device_->fail_stream(testing::PassthroughDriver(device_, e_->output.passthrough.load()).output()); }
};

TEST_F(StreamWatch, HealthyOrStoppedOnPurposeIsLeftAlone) {
  check_streams_once((*e_));
  e_->capture.stream.load()->stop();  // as the overflow restart does
  check_streams_once((*e_));
  EXPECT_TRUE(e_->reporter.take_all().empty());
  // After the engine is shut down, its stopped streams are not reported either.
  shutdown_engine((*e_));
  e_->reporter.take_all();
  check_streams_once((*e_));
  EXPECT_TRUE(e_->reporter.take_all().empty());
}

TEST_F(StreamWatch, AStreamThatDiesIsReportedOnceUntilItRunsAgain) {
  StreamHandle passthrough = e_->output.passthrough.load();
  fail_passthrough();
  EXPECT_FALSE(passthrough->active());
  check_streams_once((*e_));
  // A second pass over the same dead stream adds no line.
  check_streams_once((*e_));
  const std::vector<std::string> once = {
      "[ERROR] Passthrough stream stopped unexpectedly: the virtual microphone gets neither the microphone nor "
      "replays until the engine starts again"};
  EXPECT_EQ(e_->reporter.take_all(), once);
  EXPECT_FALSE(passthrough->active());  // no restart: it could hang on a device that is gone

  // Restarting the stream lets the next pass see it running, which arms the report again, so a
  // second failure is reported once more.
  passthrough->stop();
  passthrough->start();
  check_streams_once((*e_));
  fail_passthrough();
  check_streams_once((*e_));
  EXPECT_EQ(e_->reporter.take_all(), once);
}

TEST_F(StreamWatch, TheWatchThreadFindsAFailureOnItsOwn) {
  ensure_stream_watch((*e_));
  fail_passthrough();
  std::vector<std::string> lines;
  // Polls every 10 ms for up to 300 rounds, about 3 s, and stops at the first line.
  for (int i = 0; i < 300 && lines.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& l : e_->reporter.take_all()) lines.push_back(l);
  }
  // Exactly one line: the thread reports the failure once, not on every pass.
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace wendrel
