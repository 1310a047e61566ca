/*
 * Checks start_passthrough and the live passthrough path against the audio device double. A table
 * of start cases covers the enabled setting, the exclusive attempt with its shared fallback, and
 * failures, each with its return value, stored stream and exact report lines. Further tests drive
 * one duplex cycle through the mixer, replace or keep an earlier stream, fade the microphone back
 * in after a gap, and refuse target delays. Each test sets settings and faults on the fixture's
 * engine state before calling start_passthrough.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace wendrel::testing {
namespace {

// One start scenario: whether passthrough is switched on, which device operations the double
// fails, the expected return value and stream kind, and the exact lines the reporter must hold
// afterwards.
struct StartCase {
  std::string name;
  bool enabled;
  AudioDeviceDouble::Faults faults;
  bool result;
  std::optional<bool> exclusive;  // the settings of the stream that was opened; none: no stream
  std::vector<std::string> lines;
};

class StartPassthrough : public OutputTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartPassthrough, OpensExclusiveThenSharedAndReportsOnce) {
  const StartCase& c = GetParam();
  e_->config.settings.mic_passthrough.store(c.enabled);
  // Faults are set before the start, because the double raises them when a stream is opened.
  device_->set_faults(c.faults);

  EXPECT_EQ(start_passthrough((*e_), kMic, kVmic), c.result);
  // take_all drains the reporter, so each case sees only its own lines; the fallback cases expect
  // the plain OK line and no line about the refused exclusive attempt.
  EXPECT_EQ(e_->reporter.take_all(), c.lines);
  StreamHandle stream = e_->output.passthrough.load();
  // A stream is stored exactly when the case names its settings; disabled and failed cases stop
  // here once that holds.
  ASSERT_EQ(stream != nullptr, c.exclusive.has_value());
  if (!stream) return;
  // The driver splits the stored handle into its input and output streams so that each can be
  // inspected.
  PassthroughDriver parts(device_, stream);
  const auto in = device_->record(parts.input());
  const auto out = device_->record(parts.output());
  EXPECT_EQ(in.state, AudioDeviceDouble::StreamState::kStopped) << "created stopped; engine start starts it";
  EXPECT_EQ(out.state, AudioDeviceDouble::StreamState::kStopped) << "created stopped; engine start starts it";
  // On this path the microphone end is an input-only stream, not the single duplex stream of the
  // one-cycle case below.
  EXPECT_FALSE(in.duplex || in.output);
  EXPECT_EQ(in.input_params.device, kMic);
  EXPECT_EQ(in.input_params.sample_rate, SAMPLE_RATE);
  EXPECT_EQ(in.input_params.channels, 1);
  EXPECT_EQ(in.input_params.frames_per_block, kDevicePeriod) << "a fixed block holds back the end of each burst";
  EXPECT_TRUE(in.input_params.low_latency);
  EXPECT_TRUE(out.output);
  EXPECT_EQ(out.output_params.device, kVmic);
  EXPECT_EQ(out.output_params.sample_rate, SAMPLE_RATE);
  EXPECT_EQ(out.output_params.channels, 1);
  EXPECT_EQ(out.output_params.frames_per_block, kBlock);
  // Settings are passed only on the exclusive attempt, so the two fallback cases open an output
  // without any.
  EXPECT_EQ(out.output_params.settings.has_value(), *c.exclusive);
}

// Each helper fails one device operation with a message; the message reappears after "Passthrough
// failed: " when nothing opens.
AudioDeviceDouble::Faults no_exclusive_settings() {
  AudioDeviceDouble::Faults f;
  f.exclusive_settings = "no WASAPI here";
  return f;
}
AudioDeviceDouble::Faults exclusive_open_refused() {
  AudioDeviceDouble::Faults f;
  f.open_output_exclusive = "exclusive mode refused";
  return f;
}
// Failing every output open defeats both the exclusive and the shared attempt.
AudioDeviceDouble::Faults every_open_fails() {
  AudioDeviceDouble::Faults f;
  f.open_output = "device busy";
  return f;
}
AudioDeviceDouble::Faults microphone_fails() {
  AudioDeviceDouble::Faults f;
  f.open_input = "no microphone";
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Output, StartPassthrough,
    ::testing::Values(
        StartCase{"Disabled", false, {}, false, std::nullopt, {"[INFO] Passthrough disabled"}},
        StartCase{"Exclusive", true, {}, true, true, {"[OK] Passthrough enabled (WASAPI)"}},
        StartCase{"NoExclusiveSettingsFallsBackSilently", true, no_exclusive_settings(), true, false,
                  {"[OK] Passthrough enabled"}},
        StartCase{"ExclusiveOpenRefusedFallsBackSilently", true, exclusive_open_refused(), true, false,
                  {"[OK] Passthrough enabled"}},
        StartCase{"BothAttemptsFail", true, every_open_fails(), false, std::nullopt,
                  {"[ERROR] Passthrough failed: device busy"}},
        StartCase{"MicrophoneFails", true, microphone_fails(), false, std::nullopt,
                  {"[ERROR] Passthrough failed: no microphone"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Where the layer runs both ends in one cycle, the passthrough is one duplex stream whose block
// goes out in the cycle it came in: channels averaged, times mic_volume, the clip mixed, nothing
// held back by a ring or resampled.
TEST_F(OutputTest, OneCycleDuplexCarriesEachBlockStraightThrough) {
  // With both ends in one cycle, start_passthrough opens a single duplex stream instead of an
  // input and an output.
  device_->set_duplex_in_one_cycle(true);
  // A microphone volume of 2.0 doubles the averaged channels before the clip is added.
  e_->config.settings.mic_volume.store(2.0);
  ASSERT_TRUE(start_passthrough((*e_), kMic, kVmic));
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[OK] Passthrough enabled"}));
  StreamHandle stream = e_->output.passthrough.load();
  ASSERT_EQ(device_->streams().size(), 1u) << "one stream for both ends";
  StreamHandle duplex = device_->streams()[0];
  const auto rec = device_->record(duplex);
  EXPECT_TRUE(rec.duplex);
  EXPECT_EQ(rec.duplex_params.input_device, kMic);
  EXPECT_EQ(rec.duplex_params.output_device, kVmic);
  EXPECT_EQ(rec.duplex_params.input_channels, 1);
  EXPECT_EQ(rec.duplex_params.output_channels, 1);
  EXPECT_EQ(rec.duplex_params.frames_per_block, kBlock);
  // The duplex output gets no exclusive settings, which matches the plain OK line checked above.
  EXPECT_FALSE(rec.duplex_params.output_settings.has_value());
  stream->start();

  // The clip is queued before the cycle, so it is mixed into this very block.
  e_->output.playback_queue.access()->push(make_clip(Samples(kBlock, 0.25f)));
  // Two interleaved channels: the first repeats 0, 0.1, 0.2, 0.3, 0.4, the second is 0 apart from
  // a NaN at frame 7.
  std::vector<float> in(kBlock * 2);
  for (std::size_t f = 0; f < kBlock; ++f) {
    in[2 * f] = 0.1f * static_cast<float>(f % 5);
    in[2 * f + 1] = f == 7 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  }
  std::vector<float> out(kBlock, -9.0f);
  device_->drive_duplex(duplex, in.data(), 2, out.data(), kBlock);
  for (std::size_t f = 0; f < kBlock; ++f) {
    if (f == 7) {
      EXPECT_EQ(out[f], 0.0f) << "a NaN of the microphone never reaches the game";
      continue;
    }
    // Worked example, frame 3: (0.3 + 0) / 2 = 0.15, times 2.0 gives 0.3, plus the clip's 0.25
    // gives 0.55.
    ASSERT_NEAR(out[f], 2.0f * in[2 * f] / 2.0f + 0.25f, 1e-6f) << "frame " << f;
  }
  // The delay is a single block: kBlock frames at 48 kHz, in milliseconds.
  EXPECT_DOUBLE_EQ(e_->output.path.stats().delay_ms, kBlock * 1000.0 / 48000.0)
      << "one cycle: nothing else waits between the two ends";
  EXPECT_EQ(e_->output.path.stats().output_underflows, 0u);
  // The layer flags the cycles the graph ran without the process: the game heard a dropout.
  device_->drive_duplex(duplex, in.data(), 2, out.data(), kBlock, kOutputUnderflow);
  EXPECT_EQ(e_->output.path.stats().output_underflows, 1u);
  stream->close();
}

// A stream that is already open does not survive a later start in which every attempt fails.
TEST_F(OutputTest, FailedPassthroughClearsAnEarlierStream) {
  open_passthrough();
  e_->reporter.take_all();
  device_->set_faults(every_open_fails());
  EXPECT_FALSE(start_passthrough((*e_), kMic, kVmic));
  EXPECT_EQ(e_->output.passthrough.load(), nullptr);
}

// When passthrough is switched off, start_passthrough returns false and leaves the stored stream
// untouched.
TEST_F(OutputTest, DisabledPassthroughLeavesTheStreamAlone) {
  StreamHandle stream = open_passthrough();
  e_->config.settings.mic_passthrough.store(false);
  EXPECT_FALSE(start_passthrough((*e_), kMic, kVmic));
  EXPECT_EQ(e_->output.passthrough.load(), stream);
}

// After the virtual microphone played silence (the process stood still, the device underran), the
// microphone comes back in over a few milliseconds: at full level at once it is a click in the game.
struct GapCase {
  std::string name;
  unsigned long status;  // what the device flags on the block after the gap
  double gap_seconds;    // how long the callbacks stood still
  // True when the two blocks after the gap must ramp up from near silence; false when they must
  // stay at the steady 0.5.
  bool fades_in;
};

// Prints only the case name, so gtest shows a readable name for a failing case.
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class OutputGap : public OutputTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(OutputGap, TheMicrophoneFadesBackIn) {
  const GapCase& c = GetParam();
  const std::vector<float> mic(kBlock, 0.5f);
  StreamHandle stream = open_passthrough(mic);
  PassthroughDriver d(device_, stream);
  // Four blocks on time set a steady output of 0.5 before the gap.
  for (int b = 0; b < 4; ++b) d.block(mic);
  // Moves the test clock forward by the gap before the next callback runs.
  output_test_now().store(output_test_now().load() + c.gap_seconds);
  d.feed(mic);
  std::vector<float> out(kBlock * 2);
  // Only the first block after the gap carries the case's status; the second is driven with none.
  device_->drive_output(d.output(), out.data(), kBlock, c.status);
  d.feed(mic);
  device_->drive_output(d.output(), out.data() + kBlock, kBlock);
  if (!c.fades_in) {
    for (float v : out) ASSERT_NEAR(v, 0.5f, 1e-3f);
    return;
  }
  EXPECT_LT(out[0], 0.01f);
  // The fade may only rise; the 1e-6 allowance absorbs float rounding.
  for (std::size_t f = 1; f < out.size(); ++f) ASSERT_GE(out[f], out[f - 1] - 1e-6f) << "frame " << f;
  EXPECT_NEAR(out.back(), 0.5f, 1e-3f) << "back to full level within 5 ms";
}

INSTANTIATE_TEST_SUITE_P(Passthrough, OutputGap,
                         ::testing::Values(GapCase{"DeviceUnderran", kOutputUnderflow, 0.0, true},
                                           GapCase{"CallbacksStoodStill", 0, 0.3, true},
                                           GapCase{"NextBlockOnTime", 0, kBlock / 48000.0, false}),
                         [](const ::testing::TestParamInfo<GapCase>& info) { return info.param.name; });

// Targets no device can hold are a mistake of the host's, refused; the upper bound keeps the ring
// from holding more than it can.
class RefusedTarget : public OutputTest, public ::testing::WithParamInterface<double> {};

// A valid 20 ms target is set first, so the test can show that a refused value throws and leaves
// it in place.
TEST_P(RefusedTarget, IsRefusedAndTheTargetStays) {
  e_->output.path.set_target_ms(20.0);
  EXPECT_THROW(e_->output.path.set_target_ms(GetParam()), std::invalid_argument);
  EXPECT_EQ(e_->output.path.requested_target_ms(), 20.0);
}

// Tiny, sub-millisecond, zero, negative and just-over-500 values, plus NaN and infinity.
INSTANTIATE_TEST_SUITE_P(Passthrough, RefusedTarget,
                         ::testing::Values(1e-300, 0.001, 0.999, 0.0, -5.0, 500.5, std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity()));

}  // namespace
}  // namespace wendrel::testing
