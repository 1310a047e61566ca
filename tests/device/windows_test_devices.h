#pragma once

// The devices of the private test sound server (scripts/sound_server.sh) as a Windows program sees
// them under Wine, whose audio driver talks to that server: its sinks are output devices and their
// monitors input devices, listed once under WASAPI and once under MME. On a Windows machine without
// that server the tests that need them skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/portaudio/audio_device_portaudio.h"
#include "tests/support/block_callbacks.h"

namespace wendrel::windows_test {

inline constexpr const char* kWasapi = "Windows WASAPI";
inline constexpr const char* kMme = "MME";

// Sinks of the test server; a sink's monitor is the input device "Monitor of " + sink.
inline constexpr const char* kVmic = "wendrel_vmic";
inline constexpr const char* kHeadset = "wendrel_headset";
inline constexpr const char* kMicSource = "wendrel_mic_src";  // its monitor is the test microphone

inline std::string monitor_of(const std::string& sink) { return "Monitor of " + sink; }

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline Clip tone(double seconds, float amplitude = 0.5f, double hz = 440.0) {
  Samples s(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  return make_clip(std::move(s));
}

// Peak level heard on an input device, measured by an input stream of the layer.
class LevelMeter {
 public:
  LevelMeter(AudioDevice& device, int input_index) {
    InputStreamParams p;
    p.device = input_index;
    stream_ = device.open_input(p, input_callback([peak = peak_](const InputBlock& b) {
      for (unsigned long i = 0; i < b.frames * static_cast<unsigned long>(b.channels); ++i)
        if (std::abs(b.samples[i]) > peak->load()) peak->store(std::abs(b.samples[i]));
    }));
    stream_->start();
  }
  ~LevelMeter() {
    try {
      stream_->close();
    } catch (...) {
    }
  }
  float peak() const { return peak_->load(); }
  void reset() { peak_->store(0); }

 private:
  std::shared_ptr<std::atomic<float>> peak_ = std::make_shared<std::atomic<float>>(0.0f);
  StreamHandle stream_;
};

class WindowsSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") || !std::getenv("WENDREL_SOUND_DIR"))
      GTEST_SKIP() << "no test sound server; scripts/windows_test.sh runs these under Wine with one";
    device = make_portaudio_device();
    devices = device->list_devices();
    for (const char* api : {kWasapi, kMme})
      for (const char* sink : {kVmic, kHeadset, kMicSource})
        if (!find(api, sink, true) || !find(api, monitor_of(sink), false))
          GTEST_SKIP() << api << " does not list the test device " << sink << " and its monitor";
  }

  std::optional<DeviceInfo> find(const std::string& host_api, const std::string& name, bool output) const {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
      return d.host_api == host_api && d.name == name && (output ? d.max_output_channels : d.max_input_channels) > 0;
    });
    if (it == devices.end()) return std::nullopt;
    return *it;
  }
  int output_index(const std::string& host_api, const std::string& sink) const {
    return find(host_api, sink, true)->index;
  }
  int input_index(const std::string& host_api, const std::string& name) const {
    return find(host_api, name, false)->index;
  }

  std::shared_ptr<AudioDevice> device;
  std::vector<DeviceInfo> devices;
};

}  // namespace wendrel::windows_test
