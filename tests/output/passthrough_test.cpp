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
  const auto rec = device_->record(stream);
  EXPECT_TRUE(rec.duplex);
  EXPECT_EQ(rec.state, AudioDeviceDouble::StreamState::kStopped) << "created stopped; engine start starts it";
  EXPECT_EQ(rec.duplex_params.input_device, kMic);
  EXPECT_EQ(rec.duplex_params.output_device, kVmic);
  EXPECT_EQ(rec.duplex_params.sample_rate, SAMPLE_RATE);
  EXPECT_EQ(rec.duplex_params.input_channels, 1);
  EXPECT_EQ(rec.duplex_params.output_channels, 1);
  EXPECT_EQ(rec.duplex_params.frames_per_block, kBlock);
  EXPECT_EQ(rec.duplex_params.output_settings.has_value(), *c.exclusive);
}

AudioDeviceDouble::Faults no_exclusive_settings() {
  AudioDeviceDouble::Faults f;
  f.exclusive_settings = "no WASAPI here";
  return f;
}
AudioDeviceDouble::Faults exclusive_open_refused() {
  AudioDeviceDouble::Faults f;
  f.open_duplex_exclusive = "exclusive mode refused";
  return f;
}
AudioDeviceDouble::Faults every_open_fails() {
  AudioDeviceDouble::Faults f;
  f.open_duplex = "device busy";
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
                  {"[ERROR] Passthrough failed: device busy"}}),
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
