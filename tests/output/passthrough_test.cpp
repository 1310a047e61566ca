#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace wendrel::testing {
namespace {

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
  device_->set_faults(c.faults);

  EXPECT_EQ(start_passthrough((*e_), kMic, kVmic), c.result);
  EXPECT_EQ(e_->reporter.take_all(), c.lines);
  StreamHandle stream = e_->output.passthrough.load();
  ASSERT_EQ(stream != nullptr, c.exclusive.has_value());
  if (!stream) return;
  PassthroughDriver parts(device_, stream);
  const auto in = device_->record(parts.input());
  const auto out = device_->record(parts.output());
  EXPECT_EQ(in.state, AudioDeviceDouble::StreamState::kStopped) << "created stopped; engine start starts it";
  EXPECT_EQ(out.state, AudioDeviceDouble::StreamState::kStopped) << "created stopped; engine start starts it";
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
  EXPECT_EQ(out.output_params.settings.has_value(), *c.exclusive);
}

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

TEST_F(OutputTest, FailedPassthroughClearsAnEarlierStream) {
  open_passthrough();
  e_->reporter.take_all();
  device_->set_faults(every_open_fails());
  EXPECT_FALSE(start_passthrough((*e_), kMic, kVmic));
  EXPECT_EQ(e_->output.passthrough.load(), nullptr);
}

TEST_F(OutputTest, DisabledPassthroughLeavesTheStreamAlone) {
  StreamHandle stream = open_passthrough();
  e_->config.settings.mic_passthrough.store(false);
  EXPECT_FALSE(start_passthrough((*e_), kMic, kVmic));
  EXPECT_EQ(e_->output.passthrough.load(), stream);
}

}  // namespace
}  // namespace wendrel::testing
