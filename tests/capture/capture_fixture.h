/*
 * Gives each capture test a new engine state in its own folder, on the audio device double, with a
 * programmatic hotkey service. The engine clock reads a shared atomic that tests move by hand.
 * Tests open capture with created_stream, feed blocks through the double's input callback with
 * drive, and drain the reporter with lines. TearDown deletes the folder.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stream.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "hotkeys/programmatic_hotkey_service.h"
#include "tests/support/eventually.h"
#include "tests/support/test_folder.h"

namespace wendrel::testing {

// A fresh engine state on the device double, with a clock that the test moves by hand.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_capture");
    device_ = std::make_shared<AudioDeviceDouble>();
    e_ = &reset_engine_state_for_tests(dir_, device_, std::make_shared<ProgrammaticHotkeyService>());
    // fake_now is one static for the whole process, so it is reset to 1000 before every test. The
    // engine clock reads it on each call, so a store moves the time the engine sees.
    fake_now().store(1000.0);
    e_->clock.set([] { return fake_now().load(); });
  }
  void TearDown() override {
    std::error_code ignored;
    // Removal errors are swallowed, so a leftover file cannot fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::atomic<double>& fake_now() {
    static std::atomic<double> now{0.0};
    return now;
  }

  EngineState& e() { return *e_; }

  StreamHandle created_stream() {
    EXPECT_TRUE(start_capture((*e_).capture, *(*e_).audio, std::nullopt));
    StreamHandle s = e_->capture.stream.load();
    EXPECT_TRUE(s);
    return s;
  }

  void drive(const StreamHandle& s, const std::vector<float>& block, int channels = 1, unsigned long status = 0) {
    // The frame count is the sample count divided by channels: 1024 samples at 2 channels are 512
    // frames.
    device_->drive_input(s, block.data(), channels, block.size() / static_cast<std::size_t>(channels), status);
  }

  // take_all drains the reporter, so each call returns only the lines made since the last one.
  std::vector<std::string> lines() { return e_->reporter.take_all(); }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  EngineState* e_ = nullptr;
};

}  // namespace wendrel::testing
