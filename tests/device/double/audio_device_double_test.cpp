/*
 * Exercises AudioDeviceDouble, whose streams are opened on callbacks and are either driven by hand
 * through drive_input and drive_duplex or, after set_auto_drive, called at the block rate from a
 * thread of the double. The double records each stream's state and its start and stop counts, and
 * each play with its device and flags; the tests read these back through record, streams, plays
 * and stop_all_count. Faults given to set_faults make a chosen operation throw DeviceError with a
 * given text, and set_play_time_scale stretches or removes the time a blocking play takes. The
 * closing static_asserts require the callback types to be noexcept.
 */
#include "device/double/audio_device_double.h"
#include "tests/support/block_callbacks.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed seconds as a double, for comparing with fractional bounds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A clip of constant 0.1 samples, 48000 for each second asked for: 0.4 s gives 19200 samples, and
// the cast drops any fraction.
Clip seconds_of_clip(double seconds) { return make_clip(Samples(static_cast<std::size_t>(seconds * 48000), 0.1f)); }

TEST(AudioDeviceDouble, DrivenInputReachesTheCallbackAsGiven) {
  AudioDeviceDouble device;
  std::vector<float> seen;
  unsigned long seen_status = 0;
  int seen_channels = 0;
  // Copies frames times channels samples out of the block, here 2 × 2 = 4, along with the status
  // and channel count it came with.
  auto stream = device.open_input({}, input_callback([&](const InputBlock& b) {
    seen.assign(b.samples, b.samples + b.frames * static_cast<unsigned long>(b.channels));
    seen_status = b.status;
    seen_channels = b.channels;
  }));
  const std::vector<float> block = {0.5f, -0.5f, 0.25f, -0.25f};
  // Four floats given as two frames of two channels with the input-overflow flag, all of which
  // must reach the callback unchanged.
  device.drive_input(stream, block.data(), 2, 2, kInputOverflow);
  EXPECT_EQ(seen, block);
  EXPECT_EQ(seen_channels, 2);
  EXPECT_EQ(seen_status, kInputOverflow);
}

TEST(AudioDeviceDouble, DrivenDuplexOutputIsWhatTheCallbackWrote) {
  AudioDeviceDouble device;
  auto stream = device.open_duplex({}, duplex_callback([](const DuplexBlock& b) {
    // Mono in and out, so frame f indexes both buffers directly.
    for (unsigned long f = 0; f < b.frames; ++f) b.output[f] = 2 * b.input[f];
  }));
  const std::vector<float> in = {0.1f, 0.2f, 0.3f};
  std::vector<float> out(3, -1.0f);
  // Three mono frames pass through the callback: 0.1 becomes 0.2 and 0.3 becomes 0.6, and out
  // starts at -1 so that an unwritten frame would show.
  device.drive_duplex(stream, in.data(), 1, out.data(), 3);
  EXPECT_FLOAT_EQ(out[0], 0.2f);
  EXPECT_FLOAT_EQ(out[2], 0.6f);
}

TEST(AudioDeviceDouble, DrivingAStreamOfAnotherLayerIsRefused) {
  AudioDeviceDouble device;
  // A minimal AudioStream of the test's own, so the double gets a handle it did not open and must
  // reject it with invalid_argument.
  struct Foreign : AudioStream {
    void start() override {}
    void stop() override {}
    void close() override {}
    bool active() const override { return false; }
  };
  StreamHandle foreign = std::make_shared<Foreign>();
  float x = 0;
  EXPECT_THROW(device.drive_input(foreign, &x, 1, 1), std::invalid_argument);
}

TEST(AudioDeviceDouble, StreamLifecycleIsRecorded) {
  AudioDeviceDouble device;
  auto stream = device.open_input({}, input_callback([](const InputBlock&) {}));
  // A newly opened stream starts out stopped; the start and stop counts add up across a stop and a
  // restart.
  EXPECT_EQ(device.record(stream).state, AudioDeviceDouble::StreamState::kStopped);
  stream->start();
  EXPECT_TRUE(stream->active());
  stream->stop();
  stream->start();  // a stopped stream can be started again
  EXPECT_EQ(device.record(stream).start_count, 2);
  EXPECT_EQ(device.record(stream).stop_count, 1);
  stream->close();
  // Close may repeat, but after it start and stop throw DeviceError and active reports false.
  stream->close();  // closing twice is harmless
  EXPECT_EQ(device.record(stream).state, AudioDeviceDouble::StreamState::kClosed);
  EXPECT_FALSE(stream->active());
  EXPECT_THROW(stream->start(), DeviceError);
  EXPECT_THROW(stream->stop(), DeviceError);
}

// One injected fault: inject sets a field of Faults, operation makes the call it should break, and
// text is the what() that call must throw.
struct FaultCase {
  std::string name;
  std::function<void(AudioDeviceDouble::Faults&)> inject;
  std::function<void(AudioDeviceDouble&)> operation;
  std::string text;
};

class AudioDeviceDoubleFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AudioDeviceDoubleFault, OperationThrowsTheInjectedText) {
  AudioDeviceDouble device;
  // A scale of 0 makes the play cases return without waiting for the clip.
  device.set_play_time_scale(0);
  // Both streams are opened before the faults are set, so the open faults do not hit them; the
  // first is started so the stop case has a running stream, and the second stays stopped for the
  // start case.
  auto started = device.open_input({}, input_callback([](const InputBlock&) {}));
  started->start();
  auto stopped = device.open_input({}, input_callback([](const InputBlock&) {}));
  AudioDeviceDouble::Faults faults;
  GetParam().inject(faults);
  device.set_faults(faults);
  try {
    GetParam().operation(device);
    FAIL() << "no error";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().text);
  }
}

// Streams in the order they were opened; at throws out_of_range past the end.
StreamHandle nth_stream(AudioDeviceDouble& d, std::size_t i) { return d.streams().at(i); }

INSTANTIATE_TEST_SUITE_P(
    Faults, AudioDeviceDoubleFault,
    ::testing::Values(
        FaultCase{"open_input", [](auto& f) { f.open_input = "no mic"; },
                  [](auto& d) { d.open_input({}, input_callback([](const InputBlock&) {})); }, "no mic"},
        FaultCase{"open_duplex", [](auto& f) { f.open_duplex = "busy"; },
                  [](auto& d) { d.open_duplex({}, duplex_callback([](const DuplexBlock&) {})); }, "busy"},
        FaultCase{"open_duplex_exclusive", [](auto& f) { f.open_duplex_exclusive = "exclusive refused"; },
                  [](auto& d) {
                    DuplexStreamParams p;
                    // Exclusive settings on the output route this open to the exclusive-mode fault
                    // rather than the shared one.
                    p.output_settings = ExclusiveModeSettings{};
                    d.open_duplex(p, duplex_callback([](const DuplexBlock&) {}));
                  },
                  "exclusive refused"},
        FaultCase{"exclusive_settings", [](auto& f) { f.exclusive_settings = "no WASAPI"; },
                  [](auto& d) { d.make_exclusive_settings(); }, "no WASAPI"},
        FaultCase{"start", [](auto& f) { f.start = "cannot start"; }, [](auto& d) { nth_stream(d, 1)->start(); },
                  "cannot start"},
        FaultCase{"stop", [](auto& f) { f.stop = "cannot stop"; }, [](auto& d) { nth_stream(d, 0)->stop(); },
                  "cannot stop"},
        FaultCase{"play", [](auto& f) { f.play = "no output"; },
                  [](auto& d) { d.play(seconds_of_clip(0.01), 48000, 1, true); }, "no output"},
        FaultCase{"play_failing_device", [](auto& f) { f.play_failing_device = 2; },
                  [](auto& d) { d.play(seconds_of_clip(0.01), 48000, 2, false); }, "device 2 unavailable"}),
    [](const auto& info) { return info.param.name; });

// The exclusive fault touches only exclusive opens: default parameters open in shared mode without
// error.
TEST(AudioDeviceDouble, ExclusiveFaultLeavesSharedModeOpensAlone) {
  AudioDeviceDouble device;
  AudioDeviceDouble::Faults faults;
  faults.open_duplex_exclusive = "exclusive refused";
  device.set_faults(faults);
  EXPECT_NO_THROW(device.open_duplex({}, duplex_callback([](const DuplexBlock&) {})));
}

// A failing device number affects only plays on that device: device 1 and a play with no device
// given both succeed.
TEST(AudioDeviceDouble, PlayFailingDeviceLeavesOtherDevicesPlaying) {
  AudioDeviceDouble device;
  device.set_play_time_scale(0);
  AudioDeviceDouble::Faults faults;
  faults.play_failing_device = 2;
  device.set_faults(faults);
  EXPECT_NO_THROW(device.play(seconds_of_clip(0.01), 48000, 1, true));
  EXPECT_NO_THROW(device.play(seconds_of_clip(0.01), 48000, std::nullopt, true));
}

// At a scale of 0.5, a 0.4 s clip blocks for about 0.2 s; the bound of 0.19 leaves room for timer
// rounding, and the bound of 2.0 leaves room for a loaded machine.
TEST(AudioDeviceDouble, BlockingPlayLastsTheClipTimesTheScale) {
  AudioDeviceDouble device;
  device.set_play_time_scale(0.5);
  const auto start = Clock::now();
  device.play(seconds_of_clip(0.4), 48000, 1, true);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 2.0);
  auto plays = device.plays();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_TRUE(plays[0].finished);
  EXPECT_FALSE(plays[0].stopped);
  EXPECT_TRUE(plays[0].blocking);
  // The record keeps the device asked for, and marks a play that ran out as finished but not
  // stopped.
  EXPECT_EQ(plays[0].device, DeviceIndex(1));
}

TEST(AudioDeviceDouble, StopAllEndsEveryBlockingPlayEarly) {
  AudioDeviceDouble device;
  // Two 30 s blocking plays on their own threads, which only stop_all can end within the test.
  auto headset = std::async(std::launch::async, [&] { device.play(seconds_of_clip(30), 48000, 1, true); });
  auto vmic = std::async(std::launch::async, [&] { device.play(seconds_of_clip(30), 48000, 2, true); });
  while (device.plays().size() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(device.play_active());
  // Both recorded plays must end as stopped and finished, and stop_all must be counted once.
  device.stop_all();
  EXPECT_EQ(headset.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(vmic.wait_for(5s), std::future_status::ready);
  for (const auto& p : device.plays()) {
    EXPECT_TRUE(p.stopped);
    EXPECT_TRUE(p.finished);
  }
  EXPECT_FALSE(device.play_active());
  EXPECT_EQ(device.stop_all_count(), 1);
}

TEST(AudioDeviceDouble, PlayActiveFollowsTheLatestPlay) {
  AudioDeviceDouble device;
  EXPECT_FALSE(device.play_active());
  // Non-blocking: returns at once while the 30 s play goes on, so play_active is true.
  device.play(seconds_of_clip(30), 48000, 1, false);
  EXPECT_TRUE(device.play_active());
  device.set_play_time_scale(0);
  // With a scale of 0 this blocking play finishes at once; play_active follows it and is false
  // while the earlier play still runs.
  device.play(seconds_of_clip(1), 48000, 1, true);
  EXPECT_FALSE(device.play_active());  // the earlier, longer play still runs, but is not the latest
  device.stop_all();
  // stop_all ends the remaining play, after which wait_plays_finished must report true.
  EXPECT_TRUE(device.wait_plays_finished(5));
}

TEST(AudioDeviceDouble, StopAllWithoutPlaysIsCountedAndHarmless) {
  AudioDeviceDouble device;
  // Counted even when there is nothing to stop, and no play is recorded.
  device.stop_all();
  device.stop_all();
  EXPECT_EQ(device.stop_all_count(), 2);
  EXPECT_TRUE(device.plays().empty());
}

// Auto-driven streams: callbacks at the block rate from a thread of the double.
class AutoDriven : public ::testing::Test {
 protected:
  // From here on, every started stream is fed by the double's own thread; the tests expect a peak
  // near the third argument, 0.5.
  void SetUp() override { device.set_auto_drive(true, 440.0, 0.5f); }

  // An input stream of 64-frame blocks that counts blocks and keeps the largest sample seen.
  StreamHandle counting_input() {
    InputStreamParams p;
    p.frames_per_block = 64;
    return device.open_input(p, input_callback([this](const InputBlock& b) {
      for (unsigned long i = 0; i < b.frames; ++i) peak = std::max(peak.load(), b.samples[i]);
      ++blocks;
    }));
  }

  // Polls for up to 5 s; callers check the count themselves, so a timeout shows as a failed
  // expectation rather than a hang.
  void wait_for_blocks(int n) {
    const auto deadline = Clock::now() + 5s;
    while (blocks < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

  AudioDeviceDouble device;
  std::atomic<int> blocks{0};
  std::atomic<float> peak{0};
};

TEST_F(AutoDriven, StartedStreamGetsTheToneAndStopEndsTheCallbacks) {
  auto stream = counting_input();
  stream->start();
  wait_for_blocks(5);
  EXPECT_GE(blocks, 5);
  // The peak must be within 0.01 of 0.5, the amplitude passed in SetUp.
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  stream->stop();
  const int after_stop = blocks;
  std::this_thread::sleep_for(20ms);
  // No block may arrive in the 20 ms after stop returns.
  EXPECT_EQ(blocks, after_stop);
  stream->start();
  wait_for_blocks(after_stop + 3);
  EXPECT_GE(blocks, after_stop + 3);
  stream->close();
}

TEST_F(AutoDriven, StartAndStopFromTwoThreadsLeaveOneDriver) {
  auto stream = counting_input();
  // Each thread's last call is stop, so once both threads are joined the stream must be stopped,
  // whatever the interleaving.
  auto flip = [&] {
    for (int i = 0; i < 200; ++i) {
      stream->start();
      stream->stop();
    }
  };
  std::thread a(flip);
  std::thread b(flip);
  a.join();
  b.join();
  const int settled = blocks;
  std::this_thread::sleep_for(20ms);
  // A second driving thread left over by a race would keep adding blocks after the joins.
  EXPECT_EQ(blocks, settled);
  stream->close();
}

TEST_F(AutoDriven, CallbackMayStopItsOwnStreamAndTheStreamStartsAgain) {
  StreamHandle stream;
  std::atomic<bool> stop_once{true};
  InputStreamParams p;
  p.frames_per_block = 64;
  stream = device.open_input(p, input_callback([&](const InputBlock&) {
    ++blocks;
    // exchange lets only the first block stop the stream, from inside its own callback on the
    // double's thread.
    if (stop_once.exchange(false)) stream->stop();
  }));
  stream->start();
  wait_for_blocks(1);
  while (stream->active()) std::this_thread::sleep_for(1ms);
  // Start must work again after a stop made by the callback; waiting for four blocks shows that
  // the callbacks resumed.
  stream->start();
  wait_for_blocks(4);
  EXPECT_GE(blocks, 4);
  stream->close();
}

// A callback cannot end the process by throwing from the driver's thread: the callback types are
// noexcept function pointers, so a throwing callback does not compile into a stream.
static_assert(std::is_nothrow_invocable_v<InputCallback::Function, void*, const InputBlock&>);
// The duplex callback type is held to the same rule as the input type above.
static_assert(std::is_nothrow_invocable_v<DuplexCallback::Function, void*, const DuplexBlock&>);
// Calling an InputCallback object is itself noexcept, not only the function it wraps.
static_assert(noexcept(std::declval<const InputCallback&>()(std::declval<const InputBlock&>())));

}  // namespace
}  // namespace wendrel
