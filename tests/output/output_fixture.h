#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "output/mix_queue.h"
#include "engine/engine_start.h"
#include "engine/slot_actions.h"
#include "output/passthrough.h"
#include "output/playback.h"
#include "output/playback_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/passthrough_driver.h"
#include "tests/support/test_folder.h"

namespace wendrel::testing {

inline constexpr int kMic = 0;
inline constexpr int kVmic = 1;
inline constexpr int kHead = 2;
inline constexpr unsigned long kBlock = 128;

inline Clip filled_clip(std::size_t rows, float value) { return make_clip(Samples(rows, value)); }

// The passthrough's steady clock in these tests: it moves only when a test moves it, so that a
// test thread the machine kept waiting is never taken for a gap in the virtual microphone's output.
inline std::atomic<double>& output_test_now() {
  static std::atomic<double> now{0.0};
  return now;
}

// A fresh engine on the device double, with the virtual microphone and headset indices set.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_output");
    device_ = std::make_shared<AudioDeviceDouble>();
    device_->set_play_time_scale(0.0);
    e_ = &reset_engine_state_for_tests(dir_, device_, nullptr);
    output_test_now().store(0.0);
    e_->clock.set_steady([] { return output_test_now().load(); });
    e_->output.vmic_out_idx.store(kVmic);
    e_->output.head_out_idx.store(kHead);
  }

  void TearDown() override {
    device_->stop_all();
    if (auto t = e_->output.current_playback_thread.load()) t->join(5.0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens the passthrough and runs it with `settle_mic` until its output is steady, so that the
  // cases see the microphone as it passes once the path has filled.
  StreamHandle open_passthrough(const std::vector<float>& settle_mic = std::vector<float>(kBlock, 0.0f),
                                int channels = 1) {
    EXPECT_TRUE(start_passthrough((*e_), kMic, kVmic));
    StreamHandle stream = e_->output.passthrough.load();
    if (stream) PassthroughDriver(device_, stream).settle(settle_mic, channels);
    return stream;
  }

  // One block through the device double: the microphone in, the virtual microphone out.
  std::vector<float> drive(const StreamHandle& stream, const std::vector<float>& mic, int channels = 1) {
    return PassthroughDriver(device_, stream).block(mic, channels);
  }

  std::vector<MixQueue::Pending> queue() {
    return e_->output.playback_queue.access()->snapshot();
  }

  std::vector<std::size_t> queue_rows() {
    std::vector<std::size_t> rows;
    for (const auto& p : queue()) rows.push_back(p.rows());
    return rows;
  }

  bool controller_ends() {
    auto t = e_->output.current_playback_thread.load();
    return t && t->join(5.0);
  }

  std::vector<AudioDeviceDouble::PlayRecord> plays_on(int device) {
    std::vector<AudioDeviceDouble::PlayRecord> out;
    for (auto& p : device_->plays())
      if (p.device == device) out.push_back(p);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  EngineState* e_ = nullptr;
};

}  // namespace wendrel::testing
