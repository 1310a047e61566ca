// The PortAudio backend against the private sound server of scripts/sound_server.sh. Cases that
// need its devices skip when the server's environment is absent.

#include "device/portaudio/audio_device_portaudio.h"
#include "tests/support/block_callbacks.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <numbers>
#include <string>
#include <thread>

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds as a double, on the steady clock, so clock changes cannot skew it.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A mono sine clip at 48 kHz. The sample count truncates `seconds * 48000`, so 0.5 s gives 24000
// samples and 0 s an empty clip. The default peak of 0.5 clears the 0.2 thresholds the cases wait
// for.
Clip tone(double seconds, float amplitude = 0.5f, double hz = 440.0) {
  Samples s(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  return make_clip(std::move(s));
}

// Polls `done` every 2 ms. It returns true as soon as `done` holds and false once the deadline
// passes. `done` is always checked at least once, even with a zero timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The devices of the test sound server, by the names its ALSA configuration gives them.
class TestSoundServer : public ::testing::Test {
 protected:
  // Skips unless the server's environment is exported, then indexes the listed devices by name; a
  // later duplicate name overwrites an earlier one. Any of the five devices missing also skips the
  // case, so the lookups below never meet an absent name.
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") || !std::getenv("WENDREL_SOUND_DIR"))
      GTEST_SKIP() << "no test sound server; run scripts/sound_server.sh start and export its env";
    device = make_portaudio_device();
    for (const DeviceInfo& d : device->list_devices()) by_name[d.name] = d;
    for (const char* name :
         {"wendrel_vmic", "wendrel_headset", "wendrel_mic", "wendrel_mic_feed", "wendrel_vmic_monitor"})
      if (!by_name.contains(name)) GTEST_SKIP() << "the test sound server does not list " << name;
  }

  // Throws `std::out_of_range` for a name that was not listed.
  int index(const std::string& name) { return by_name.at(name).index; }

  std::shared_ptr<AudioDevice> device;
  std::map<std::string, DeviceInfo> by_name;
};

TEST_F(TestSoundServer, ListsTheTestDevicesWithTheirDirections) {
  EXPECT_GE(by_name["wendrel_vmic"].max_output_channels, 1);
  EXPECT_GE(by_name["wendrel_headset"].max_output_channels, 1);
  EXPECT_GE(by_name["wendrel_mic"].max_input_channels, 1);
  EXPECT_EQ(by_name["wendrel_mic"].host_api, "ALSA");
  EXPECT_GT(by_name["wendrel_mic"].default_sample_rate, 0);
  const auto devices = device->list_devices();
  // Exactly one device is the default input, and exactly one is the default output.
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](auto& d) { return d.default_input; }), 1);
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](auto& d) { return d.default_output; }), 1);
  // Indices are dense and follow list order: entry i has index i.
  for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i].index, static_cast<int>(i));
}

// Audio spoken into the test microphone comes out of the duplex stream on the virtual
// microphone, where a capture of the virtual microphone's monitor hears it.
TEST_F(TestSoundServer, DuplexStreamCarriesTheMicrophoneToTheVirtualMicrophone) {
  std::atomic<int> blocks{0};
  std::atomic<bool> all_blocks_128{true};
  std::atomic<float> duplex_peak{0};
  DuplexStreamParams dp;
  dp.input_device = index("wendrel_mic");
  dp.output_device = index("wendrel_vmic");
  // The callback copies input to output frame by frame. It raises `duplex_peak` only upward and
  // clears `all_blocks_128` on the first block that is not 128 frames.
  auto duplex = device->open_duplex(dp, duplex_callback([&](const DuplexBlock& b) {
    float peak = 0;
    for (unsigned long f = 0; f < b.frames; ++f) {
      b.output[f] = b.input[f];
      peak = std::max(peak, std::abs(b.input[f]));
    }
    if (peak > duplex_peak) duplex_peak = peak;
    if (b.frames != 128) all_blocks_128 = false;
    ++blocks;
  }));

  std::atomic<float> vmic_peak{0};
  InputStreamParams ip;
  ip.device = index("wendrel_vmic_monitor");
  // Records the virtual microphone's monitor, so whatever the duplex stream writes shows up in
  // `vmic_peak`.
  auto vmic_monitor = device->open_input(ip, input_callback([&](const InputBlock& b) {
    for (unsigned long f = 0; f < b.frames; ++f)
      if (std::abs(b.samples[f]) > vmic_peak) vmic_peak = std::abs(b.samples[f]);
  }));

  duplex->start();
  vmic_monitor->start();
  ASSERT_TRUE(wait_until([&] { return blocks > 10; }, 5000ms)) << "no duplex callbacks";
  EXPECT_TRUE(duplex->active());

  // The feed PCM plays into `wendrel_mic_src`, and the `wendrel_mic` PCM records
  // `wendrel_mic_src.monitor`. So the 0.5-peak tone reaches the duplex input and then the virtual
  // microphone; 0.2 leaves room for level loss.
  device->play(tone(3.0), 48000, index("wendrel_mic_feed"), false);
  EXPECT_TRUE(wait_until([&] { return duplex_peak > 0.2f; }, 5000ms)) << "duplex input peak " << duplex_peak;
  EXPECT_TRUE(wait_until([&] { return vmic_peak > 0.2f; }, 5000ms)) << "virtual microphone peak " << vmic_peak;
  EXPECT_TRUE(all_blocks_128);
  device->stop_all();

  duplex->stop();
  EXPECT_FALSE(duplex->active());
  // After `stop`, the block count must stay frozen for 50 ms.
  const int after_stop = blocks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(blocks, after_stop);

  duplex->start();  // a stopped stream can be started again
  EXPECT_TRUE(wait_until([&] { return blocks > after_stop + 5; }, 5000ms));
  // A second `close` must be harmless. After `close`, the stream is inactive and `start` throws
  // `DeviceError`.
  duplex->close();
  duplex->close();
  EXPECT_FALSE(duplex->active());
  EXPECT_THROW(duplex->start(), DeviceError);
  vmic_monitor->close();
}

TEST_F(TestSoundServer, StreamDroppedWhileRunningIsClosedAndTheDeviceReusable) {
  std::atomic<int> blocks{0};
  InputStreamParams ip;
  ip.device = index("wendrel_mic");
  // Each round's stream handle goes out of scope while it is still running. The second round
  // reopens the same device, which works only if dropping the handle closed the first stream. Only
  // mono blocks of 512 frames are counted.
  for (int round = 0; round < 2; ++round) {
    blocks = 0;
    auto input = device->open_input(ip, input_callback([&](const InputBlock& b) {
      if (b.frames == 512 && b.channels == 1) ++blocks;
    }));
    input->start();
    EXPECT_TRUE(wait_until([&] { return blocks > 3; }, 5000ms));
  }
}

TEST_F(TestSoundServer, BlockingPlayReturnsAfterAboutTheClipLength) {
  const auto start = Clock::now();
  device->play(tone(0.5), 48000, index("wendrel_headset"), true);
  const double took = seconds_since(start);
  // 0.45 s allows 50 ms of slack below the 0.5 s clip.
  EXPECT_GE(took, 0.45);
  // Generous: other tests share the sound server and the machine; this catches a play that
  // returns at once or waits on something other than the clip.
  EXPECT_LT(took, 3.0);
  EXPECT_FALSE(device->play_active());
}

TEST_F(TestSoundServer, StopAllEndsBothBlockingPlaysEarly) {
  // Two 20 s blocking plays on separate threads. A future from `std::async` waits in its
  // destructor, so if `stop_all` failed to end them, the case would hang for the clips' length.
  auto headset =
      std::async(std::launch::async, [&] { device->play(tone(20, 0.05f), 48000, index("wendrel_headset"), true); });
  // Quiet, so that the duplex case, which listens on the virtual microphone, cannot mistake it.
  auto vmic =
      std::async(std::launch::async, [&] { device->play(tone(20, 0.05f), 48000, index("wendrel_vmic"), true); });
  ASSERT_TRUE(wait_until([&] { return device->play_active(); }, 5000ms));
  // `play_active` turns true once either play is under way; the sleep gives the other time to open
  // too.
  std::this_thread::sleep_for(200ms);  // both plays under way
  const auto stop = Clock::now();
  device->stop_all();
  EXPECT_EQ(headset.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(vmic.wait_for(3s), std::future_status::ready);
  EXPECT_LT(seconds_since(stop), 3.0);
  // `get` rethrows anything the play threw, so a play ended by `stop_all` must return normally.
  EXPECT_NO_THROW(headset.get());
  EXPECT_NO_THROW(vmic.get());
  EXPECT_FALSE(device->play_active());
}

TEST_F(TestSoundServer, NonBlockingPlayIsActiveUntilPlayedOut) {
  // A non-blocking play returns at once, with the play still active until its 0.3 s clip is played
  // out.
  device->play(tone(0.3), 48000, index("wendrel_headset"), false);
  EXPECT_TRUE(device->play_active());
  EXPECT_TRUE(wait_until([&] { return !device->play_active(); }, 5000ms));
}

// A play is heard to its last frame: the stream's end once lost what it still held (the clip's last
// 30-40 ms through ALSA's PulseAudio plugin), and with it the fade out, a click on every play.
TEST_F(TestSoundServer, APlayIsHeardToItsLastFrame) {
  if (!by_name.contains("wendrel_headset_monitor")) GTEST_SKIP() << "no monitor of the headset";
  // A chirp, so that each stretch of it is found in one place only.
  Samples chirp(static_cast<std::size_t>(0.3 * 48000));
  for (std::size_t i = 0; i < chirp.size(); ++i) {
    // Phase 300t + 3000t² gives a frequency of 300 + 6000t Hz, rising from 300 Hz to 2100 Hz over
    // the 14400 samples (0.3 s).
    const double t = static_cast<double>(i) / 48000;
    chirp[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * (300 * t + 3000 * t * t)));
  }
  // 480 samples at 48 kHz is 10 ms.
  const std::vector<float> last(chirp.end() - 480, chirp.end());  // its last 10 ms

  // Room for 2 s (96000 samples). Once `heard` is full, `n` clamps to zero and later blocks are
  // dropped.
  std::vector<float> heard(2 * 48000);
  std::atomic<std::size_t> got{0};
  InputStreamParams ip;
  ip.device = index("wendrel_headset_monitor");
  auto monitor = device->open_input(ip, input_callback([&](const InputBlock& b) {
    const std::size_t at = got.load();
    const std::size_t n = std::min<std::size_t>(b.frames, heard.size() - at);
    std::copy_n(b.samples, n, heard.begin() + static_cast<std::ptrdiff_t>(at));
    // `got` is stored only after the copy, so the reader sees a count that covers samples already
    // written.
    got.store(at + n);
  }));
  monitor->start();
  // 4800 samples is 100 ms of recording, so the monitor is running before the clip starts.
  ASSERT_TRUE(wait_until([&] { return got.load() > 4800; }, 5000ms)) << "the monitor records nothing";
  device->play(make_clip(std::move(chirp)), 48000, index("wendrel_headset"), true);
  // Keeps recording 300 ms past the play's return, so a tail still in the server's buffers is
  // captured before `close`.
  std::this_thread::sleep_for(300ms);
  monitor->close();

  double best = 0;
  const std::size_t n = got.load();
  // Normalised cross-correlation of each 480-sample window of `heard` against `last`. A value of 1
  // is an exact match up to gain. Silent windows (`energy` 0) are skipped rather than divided by
  // zero.
  for (std::size_t at = 0; at + last.size() <= n; ++at) {
    double dot = 0, energy = 0, own = 0;
    for (std::size_t k = 0; k < last.size(); ++k) {
      dot += heard[at + k] * last[k];
      energy += heard[at + k] * heard[at + k];
      own += last[k] * last[k];
    }
    if (energy > 0) best = std::max(best, dot / std::sqrt(energy * own));
  }
  // The chirp's frequency at its end occurs nowhere else, so a best above 0.9 means the final 10
  // ms were heard.
  EXPECT_GT(best, 0.9) << "the clip's last 10 ms are not heard";
}

// A stop that races the natural end of short plays must find each play either still open or
// already released, never half-closed.
TEST_F(TestSoundServer, StopAllRacingNaturalEndsIsSafe) {
  for (int i = 0; i < 20; ++i) {
    // Clip lengths cycle through 0, 10, 20 and 30 ms, the first being empty, and sleeps through 0,
    // 3, 6, 9 and 12 ms. This puts `stop_all` before, during and after a play's natural end.
    device->play(tone(0.01 * (i % 4)), 48000, index("wendrel_headset"), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 3));
    device->stop_all();
  }
  EXPECT_TRUE(wait_until([&] { return !device->play_active(); }, 5000ms));
}

// The host may take the device indices from another process and never list devices itself, so
// every entry of a fresh layer must work as the process's first call to PortAudio.
struct FirstCallCase {
  std::string name;
  // Runs against a device made fresh from an uninitialised PortAudio, using indices from the
  // fixture's earlier listing.
  std::function<void(AudioDevice&, const std::map<std::string, DeviceInfo>&)> call;
};

class FirstDeviceCall : public TestSoundServer, public ::testing::WithParamInterface<FirstCallCase> {};

TEST_P(FirstDeviceCall, FindsValidDevicesWithoutAnEarlierListing) {
  // Dropping the fixture's device should release PortAudio. `Pa_GetDeviceCount` returns
  // `paNotInitialized` only while PortAudio is uninitialised, so another holder skips the case.
  device.reset();
  if (Pa_GetDeviceCount() != paNotInitialized) GTEST_SKIP() << "PortAudio is still initialised in this process";
  auto fresh = make_portaudio_device();
  EXPECT_NO_THROW(GetParam().call(*fresh, by_name));
}

INSTANTIATE_TEST_SUITE_P(
    SoundServer, FirstDeviceCall,
    ::testing::Values(
        FirstCallCase{"OpenInput",
                      [](AudioDevice& d, const auto& devices) {
                        InputStreamParams p;
                        p.device = devices.at("wendrel_mic").index;
                        // Opening and closing at once is enough: the opening call must initialise
                        // PortAudio by itself.
                        d.open_input(p, input_callback([](const InputBlock&) {}))->close();
                      }},
        FirstCallCase{"OpenDuplex",
                      [](AudioDevice& d, const auto& devices) {
                        DuplexStreamParams p;
                        p.input_device = devices.at("wendrel_mic").index;
                        p.output_device = devices.at("wendrel_vmic").index;
                        d.open_duplex(p, duplex_callback([](const DuplexBlock&) {}))->close();
                      }},
        FirstCallCase{"Play",
                      [](AudioDevice& d, const auto& devices) {
                        d.play(tone(0.05, 0.05f), 48000, devices.at("wendrel_headset").index, true);
                      }}),
    [](const auto& info) { return info.param.name; });

// --- cases that need no sound server --------------------------------------------------------

struct BadDeviceCase {
  std::string name;
  std::function<void(AudioDevice&)> operation;
  // The exact `what()` text expected, naming the device and PortAudio's cause.
  std::string expected;
};

class PortAudioBadDevice : public ::testing::TestWithParam<BadDeviceCase> {};

TEST_P(PortAudioBadDevice, ErrorNamesTheDeviceAndTheCause) {
  auto device = make_portaudio_device();
  try {
    GetParam().operation(*device);
    FAIL() << "no error";
  } catch (const DeviceError& e) {
    // The message must match in full, not only begin alike.
    EXPECT_EQ(std::string(e.what()), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PortAudioBadDevice,
    ::testing::Values(
        BadDeviceCase{"input",
                      [](AudioDevice& d) {
                        InputStreamParams p;
                        // 9999 lies past any device the host lists, so PortAudio reports it as
                        // invalid.
                        p.device = 9999;
                        d.open_input(p, input_callback([](const InputBlock&) {}));
                      },
                      "cannot open input stream on device 9999: Invalid device"},
        BadDeviceCase{"duplex_output",
                      [](AudioDevice& d) {
                        DuplexStreamParams p;
                        // The message names -1, the device that was set.
                        p.input_device = -1;
                        d.open_duplex(p, duplex_callback([](const DuplexBlock&) {}));
                      },
                      "cannot open duplex stream on device -1: Invalid device"},
        BadDeviceCase{"play", [](AudioDevice& d) { d.play(tone(0.1), 48000, 9999, true); },
                      "cannot play on device 9999: Invalid device"},
        BadDeviceCase{"exclusive_settings", [](AudioDevice& d) { d.make_exclusive_settings(); },
                      "WASAPI exclusive mode is not available on this platform"},
        BadDeviceCase{"exclusive_duplex",
                      [](AudioDevice& d) {
                        DuplexStreamParams p;
                        p.output_settings = ExclusiveModeSettings{};
                        d.open_duplex(p, duplex_callback([](const DuplexBlock&) {}));
                      },
                      "WASAPI exclusive mode is not available on this platform"}),
    [](const auto& info) { return info.param.name; });

TEST(PortAudioDevice, StopAndQueriesWithoutPlaysLeavePortAudioUninitialised) {
  // A count of zero or more means PortAudio is initialised already, so the check below could not
  // be told apart.
  if (Pa_GetDeviceCount() >= 0) GTEST_SKIP() << "PortAudio is already initialised in this process";
  auto device = make_portaudio_device();
  device->stop_all();
  EXPECT_FALSE(device->play_active());
  // A null clip and an empty clip, with no device given, must return without initialising
  // PortAudio.
  device->play(nullptr, 48000, std::nullopt, true);
  device->play(make_clip({}), 48000, std::nullopt, false);
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
}

TEST(PortAudioDevice, ReleasesPortAudioWhenTheLastUserGoes) {
  if (Pa_GetDeviceCount() >= 0) GTEST_SKIP() << "PortAudio is already initialised in this process";
  auto device = make_portaudio_device();
  // Listing initialises PortAudio. Releasing the only device must terminate it again, leaving
  // `Pa_GetDeviceCount` at `paNotInitialized`.
  device->list_devices();
  EXPECT_GE(Pa_GetDeviceCount(), 0);
  device.reset();
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
}

}  // namespace
}  // namespace wendrel
