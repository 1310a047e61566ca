// The PortAudio backend on Windows, through Wine's WASAPI and MME drivers to the private test sound
// server. The exclusive-mode duplex stream is whatever the system grants: where it is refused,
// the refusal must be a DeviceError, since that is what sends the passthrough to shared mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "device/portaudio/audio_device_portaudio.h"
#include "tests/device/windows_test_devices.h"
#include "tests/support/block_callbacks.h"

namespace wendrel::windows_test {
namespace {

using namespace std::chrono_literals;

TEST_F(WindowsSoundServer, ListsTheTestDevicesUnderWasapiAndMme) {
  for (const char* sink : {kVmic, kHeadset, kMicSource}) {
    const DeviceInfo out = *find(kWasapi, sink, true);
    EXPECT_EQ(out.max_input_channels, 0) << sink;
    EXPECT_EQ(out.default_sample_rate, 48000) << sink << ": the server's rate is the shared-mode rate";
    const DeviceInfo in = *find(kWasapi, monitor_of(sink), false);
    EXPECT_EQ(in.max_output_channels, 0) << sink;
    EXPECT_NE(in.index, out.index);
    EXPECT_NE(find(kMme, sink, true)->index, out.index) << "each host API numbers its own devices";
  }
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](auto& d) { return d.default_input; }), 1);
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](auto& d) { return d.default_output; }), 1);
  for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i].index, static_cast<int>(i));
}

struct DuplexCase {
  std::string name;
  const char* host_api;
  bool exclusive;
};

class DuplexOnWindows : public WindowsSoundServer, public ::testing::WithParamInterface<DuplexCase> {};

// The test microphone's audio goes through the duplex stream to the virtual microphone, where
// its monitor hears it, in blocks of exactly 128 frames.
TEST_P(DuplexOnWindows, CarriesTheMicrophoneToTheVirtualMicrophone) {
  const DuplexCase& c = GetParam();
  std::atomic<int> blocks{0};
  std::atomic<bool> all_blocks_128{true};
  DuplexStreamParams dp;
  dp.input_device = input_index(c.host_api, monitor_of(kMicSource));
  dp.output_device = output_index(c.host_api, kVmic);
  if (c.exclusive) dp.output_settings = device->make_exclusive_settings();
  StreamHandle duplex;
  try {
    duplex = device->open_duplex(dp, duplex_callback([&](const DuplexBlock& b) {
      for (unsigned long f = 0; f < b.frames; ++f) b.output[f] = b.input[f];
      if (b.frames != 128) all_blocks_128 = false;
      ++blocks;
    }));
  } catch (const DeviceError& e) {
    if (c.exclusive) GTEST_SKIP() << "exclusive mode refused here: " << e.what();
    throw;
  }
  if (c.exclusive) RecordProperty("exclusive_mode", "granted");

  LevelMeter vmic(*device, input_index(c.host_api, monitor_of(kVmic)));
  duplex->start();
  ASSERT_TRUE(wait_until([&] { return blocks > 10; }, 5000ms)) << "no duplex callbacks";
  EXPECT_TRUE(duplex->active());
  // WASAPI's thread joins MMCSS's "Pro Audio" on its own when asked; MME's raises itself to
  // time-critical, or the engine does.
  ASSERT_TRUE(wait_until([&] { return duplex->priority().priority.kind != ThreadPriority::Kind::kUnknown; }, 5000ms));
  const ThreadPriority got = duplex->priority().priority;
  EXPECT_EQ(got.kind, ThreadPriority::Kind::kRealtime) << got.detail;
  EXPECT_THAT(got.detail, ::testing::HasSubstr(c.host_api == std::string(kWasapi) ? "Pro Audio" : "time-critical"));
  device->play(tone(3.0), 48000, output_index(c.host_api, kMicSource), false);
  EXPECT_TRUE(wait_until([&] { return vmic.peak() > 0.2f; }, 5000ms)) << "virtual microphone peak " << vmic.peak();
  EXPECT_TRUE(all_blocks_128);
  device->stop_all();

  duplex->stop();
  EXPECT_FALSE(duplex->active());
  const int after_stop = blocks;
  duplex->start();
  EXPECT_TRUE(wait_until([&] { return blocks > after_stop + 5; }, 5000ms)) << "a stopped stream starts again";
  duplex->close();
  EXPECT_FALSE(duplex->active());
}

INSTANTIATE_TEST_SUITE_P(Modes, DuplexOnWindows,
                         ::testing::Values(DuplexCase{"WasapiExclusive", kWasapi, true},
                                           DuplexCase{"WasapiShared", kWasapi, false},
                                           DuplexCase{"MmeShared", kMme, false}),
                         [](const auto& info) { return info.param.name; });

// WASAPI settings on devices of another host API are refused with an error, not ignored, so the
// passthrough's exclusive attempt fails and its shared attempt follows.
TEST_F(WindowsSoundServer, ExclusiveSettingsOnMmeDevicesAreAnError) {
  DuplexStreamParams dp;
  dp.input_device = input_index(kMme, monitor_of(kMicSource));
  dp.output_device = output_index(kMme, kVmic);
  dp.output_settings = device->make_exclusive_settings();
  try {
    device->open_duplex(dp, duplex_callback([](const DuplexBlock&) {}));
    FAIL() << "no error";
  } catch (const DeviceError& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("cannot open duplex stream from device "));
  }
}

TEST_F(WindowsSoundServer, BlockingPlayOnWasapiReturnsAfterAboutTheClipLength) {
  const auto start = std::chrono::steady_clock::now();
  device->play(tone(0.5), 48000, output_index(kWasapi, kHeadset), true);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 3.0);
  EXPECT_FALSE(device->play_active());
}

TEST(PortAudioDeviceWindows, ExclusiveSettingsAreAvailable) {
  EXPECT_TRUE(make_portaudio_device()->make_exclusive_settings().exclusive);
}

}  // namespace
}  // namespace wendrel::windows_test
