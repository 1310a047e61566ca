/*
 * Checks how clips are prepared and routed by start_dual_play, local_play and play_audio_safe
 * against the device double. Replay volume and gain scale each sample, the result is clipped to ±1
 * and then faded, and non-finite samples or gains never reach an output. With a passthrough
 * stream, the virtual microphone's copy goes into the playback queue for the mixer; without one,
 * both outputs are played on the device. Each test waits for the playback controller thread to end
 * before it inspects plays_on and the queue.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/transforms.h"
#include "output_fixture.h"

namespace wendrel::testing {
namespace {

// One second of frames at 48 kHz.
constexpr std::size_t kSecond = 48000;

// ---- preparation: speed, volume, clipping, fade --------------------------------------------------

enum class Via { kDualPlay, kLocalPlay };

// Replay volume is a percentage: expected = sample × volume / 100 × gain, clipped to ±1; for
// example 0.8 × 150 / 100 = 1.2 clips to 1.0, while 0.6 × 1.5 = 0.9 stays.
struct ScalingCase {
  std::string name;
  Via via;
  long long replay_volume;
  double gain;
  float sample;
  float expected;  // before the fade
};

class PlaybackScaling : public OutputTest, public ::testing::WithParamInterface<ScalingCase> {};

TEST_P(PlaybackScaling, ScalesClipsThenFades) {
  const ScalingCase& c = GetParam();
  e_->config.settings.replay_volume.store_value(WholeNumber(c.replay_volume));
  const Clip clip = filled_clip(kSecond, c.sample);
  // Dual play takes the gain directly; local play plays bank slot 4, and every local case uses a
  // gain of 1.0.
  if (c.via == Via::kDualPlay) {
    start_dual_play((*e_), clip, kVmic, kHead, c.gain);
  } else {
    e_->bank.set(4, clip);
    local_play((*e_), 4);
  }
  ASSERT_TRUE(controller_ends());
  const auto played = plays_on(kHead);
  ASSERT_EQ(played.size(), 1u);
  // The expected clip is scaled and clipped first, then faded over FADE_MS, so clipping happens
  // before the fade.
  const Clip want = apply_fade(filled_clip(kSecond, c.expected), FADE_MS, SAMPLE_RATE);
  ASSERT_EQ(played[0].clip->size(), want->size());
  for (std::size_t i = 0; i < want->size(); ++i) ASSERT_FLOAT_EQ((*played[0].clip)[i], (*want)[i]) << "row " << i;
  // Preparation works on a copy, so the clip passed in keeps its samples.
  EXPECT_EQ(*clip, Samples(kSecond, c.sample)) << "the caller's clip is never changed";
}

INSTANTIATE_TEST_SUITE_P(
    Output, PlaybackScaling,
    ::testing::Values(ScalingCase{"DualVolume80Gain05", Via::kDualPlay, 80, 0.5, 0.5f, 0.2f},
                      ScalingCase{"DualVolume150ClipsPositive", Via::kDualPlay, 150, 1.0, 0.8f, 1.0f},
                      ScalingCase{"DualVolume150ClipsNegative", Via::kDualPlay, 150, 1.0, -0.8f, -1.0f},
                      ScalingCase{"DualVolume150BelowTheLimit", Via::kDualPlay, 150, 1.0, 0.6f, 0.9f},
                      ScalingCase{"LocalVolume50", Via::kLocalPlay, 50, 1.0, 0.5f, 0.25f},
                      ScalingCase{"LocalVolume200Clips", Via::kLocalPlay, 200, 1.0, -0.6f, -1.0f}),
    [](const ::testing::TestParamInfo<ScalingCase>& info) { return info.param.name; });

// Whatever the clip or the volume, only finite samples within -1 ... 1 reach either output: a NaN
// or an infinity would reach the game as noise or a full-scale click.
struct NonFiniteCase {
  std::string name;
  float odd_sample;  // every fourth sample of the clip; the others are 0, 0.5 and -0.5
  double gain;
  // Given as a decimal string, so that a volume larger than any double can be stored.
  std::string replay_volume;
};

class NonFiniteInput : public OutputTest, public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteInput, NeverReachesAnOutput) {
  const NonFiniteCase& c = GetParam();
  e_->config.settings.replay_volume.store_value(WholeNumber::from_decimal(c.replay_volume));
  // A microphone volume of 0 leaves only queued clips in the mixer's output.
  e_->config.settings.mic_volume.store(0.0);
  Samples samples(4800);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = std::array<float, 4>{0.0f, 0.5f, c.odd_sample, -0.5f}[i % 4];
  const Clip clip = make_clip(samples);
  // With a stream open, the virtual microphone's copies go to the queue instead of the device.
  StreamHandle stream = open_passthrough();

  start_dual_play((*e_), clip, kVmic, kHead, c.gain);
  ASSERT_TRUE(controller_ends());
  e_->bank.set(4, clip);
  local_play((*e_), 4);
  ASSERT_TRUE(controller_ends());
  // These two calls add one more queued clip and one more headset play: two queued clips and three
  // headset plays in all.
  play_audio_safe((*e_).output, clip, kVmic);  // as the host may call it, unprepared
  play_audio_safe((*e_).output, clip, kHead);

  std::vector<float> heard;
  // Blocks are driven until the queue drains, collecting everything the mixer sends out.
  while (!queue_rows().empty()) {
    const auto out = drive(stream, std::vector<float>(kBlock, 0.0f));
    heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_GE(heard.size(), 2 * samples.size()) << "both queued clips were mixed";
  const auto head = plays_on(kHead);
  ASSERT_EQ(head.size(), 3u);
  for (const auto& p : head) heard.insert(heard.end(), p.clip->begin(), p.clip->end());
  // Every sample from both outputs must be finite and within -1 to 1.
  for (std::size_t i = 0; i < heard.size(); ++i)
    ASSERT_TRUE(std::isfinite(heard[i]) && std::abs(heard[i]) <= 1.0f) << "sample " << i << ": " << heard[i];
}

INSTANTIATE_TEST_SUITE_P(
    Output, NonFiniteInput,
    ::testing::Values(NonFiniteCase{"NanSample", std::numeric_limits<float>::quiet_NaN(), 1.0, "100"},
                      NonFiniteCase{"InfiniteSample", std::numeric_limits<float>::infinity(), 1.0, "100"},
                      NonFiniteCase{"NegativeInfiniteSample", -std::numeric_limits<float>::infinity(), 1.0, "100"},
                      NonFiniteCase{"InfiniteGain", 0.25f, std::numeric_limits<double>::infinity(), "100"},
                      NonFiniteCase{"NanGain", 0.25f, std::numeric_limits<double>::quiet_NaN(), "100"},
                      NonFiniteCase{"ReplayVolumeBeyondTheDoubles", 0.25f, 1.0, "1" + std::string(400, '0')}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

class RefusedSpeed : public OutputTest, public ::testing::WithParamInterface<double> {};

TEST_P(RefusedSpeed, FailsToTheCallerWithoutStartingAnything) {
  e_->config.settings.speed_multiplier.store(GetParam());
  open_passthrough();
  e_->reporter.take_all();
  // The refused speed throws after the earlier playback has been stopped, but before a flag,
  // thread, queue entry, play or report line is created.
  EXPECT_THROW(start_dual_play((*e_), filled_clip(kSecond, 0.5f), kVmic, kHead), std::exception);
  EXPECT_EQ(device_->stop_all_count(), 1) << "the earlier playback is interrupted first";
  EXPECT_FALSE(e_->output.stop_playback_flag.is_set());
  EXPECT_EQ(e_->output.current_playback_thread.load(), nullptr);
  EXPECT_TRUE(queue_rows().empty());
  EXPECT_TRUE(device_->plays().empty());
  EXPECT_TRUE(e_->reporter.take_all().empty());
}

INSTANTIATE_TEST_SUITE_P(Output, RefusedSpeed,
                         ::testing::Values(0.0, std::numeric_limits<double>::quiet_NaN(), 1e-12));

// ---- dual play -----------------------------------------------------------------------------------

class NothingToPlay : public OutputTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NothingToPlay, InterruptsNothing) {
  // The true case plays an empty clip, the false case a null Clip; neither interrupts anything.
  const Clip clip = GetParam() ? make_clip({}) : Clip{};
  start_dual_play((*e_), clip, kVmic, kHead);
  play_audio_safe((*e_).output, clip, kHead);
  EXPECT_EQ(device_->stop_all_count(), 0);
  EXPECT_EQ(e_->output.current_playback_thread.load(), nullptr);
  EXPECT_TRUE(device_->plays().empty());
  EXPECT_TRUE(e_->reporter.take_all().empty());
}

INSTANTIATE_TEST_SUITE_P(Output, NothingToPlay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Empty" : "None"; });

using DualPlay = OutputTest;

TEST_F(DualPlay, WithPassthroughQueuesForTheVirtualMicAndPlaysTheHeadset) {
  StreamHandle stream = open_passthrough();
  start_dual_play((*e_), filled_clip(300, 0.5f), kVmic, kHead);
  auto controller = e_->output.current_playback_thread.load();
  ASSERT_NE(controller, nullptr);
  // The controller thread's name marks it as the thread that plays both outputs.
  EXPECT_NE(controller->name().find("(play_both)"), std::string::npos);
  ASSERT_TRUE(controller_ends());

  // With passthrough, the 300 rows reach the virtual microphone only through the queue, never as a
  // device play.
  EXPECT_EQ(queue_rows(), (std::vector<std::size_t>{300}));
  EXPECT_TRUE(plays_on(kVmic).empty());
  const auto head = plays_on(kHead);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(head[0].blocking);
  EXPECT_EQ(head[0].sample_rate, SAMPLE_RATE);
  // The queued clip and the headset clip are separate objects with equal samples.
  EXPECT_NE(queue()[0].clip, head[0].clip) << "the mixer gets a private copy";
  EXPECT_EQ(*queue()[0].clip, *head[0].clip);
}

TEST_F(DualPlay, WithoutPassthroughBothOutputsPlayUntilStopped) {
  // At a time scale of 1.0 the ten-second plays are still running when stop_playback is called.
  device_->set_play_time_scale(1.0);
  start_dual_play((*e_), filled_clip(10 * kSecond, 0.5f), kVmic, kHead);
  // Without a stream, both outputs are device plays and nothing is queued.
  ASSERT_TRUE(eventually([&] { return device_->plays().size() == 2; }));
  EXPECT_TRUE(queue_rows().empty());

  stop_playback((*e_).output);
  ASSERT_TRUE(controller_ends());
  for (const auto& p : device_->plays()) {
    EXPECT_TRUE(p.blocking);
    EXPECT_TRUE(p.stopped);
  }
  EXPECT_TRUE(e_->output.stop_playback_flag.is_set()) << "the flag stays set until the next play";
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[STOP] Playback stopped"}));
}

// A second dual play stops the first headset play, while the first queued clip stays and the
// second is queued behind it.
TEST_F(DualPlay, SecondPlayCutsTheHeadsetAndQueuesBehindTheFirst) {
  device_->set_play_time_scale(1.0);
  StreamHandle stream = open_passthrough();
  start_dual_play((*e_), filled_clip(kSecond, 0.25f), kVmic, kHead);
  ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == 1 && queue_rows().size() == 1; }));
  start_dual_play((*e_), filled_clip(kSecond, 0.5f), kVmic, kHead);
  ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == 2 && queue_rows().size() == 2; }));

  const auto head = plays_on(kHead);
  EXPECT_TRUE(head[0].stopped);
  EXPECT_FALSE(head[1].stopped);
  const auto queued = queue();
  ASSERT_EQ(queued.size(), 2u);
  // The level in the middle of each clip tells the two queued clips apart.
  EXPECT_FLOAT_EQ(queued[0].data()[kSecond / 2], 0.25f);
  EXPECT_FLOAT_EQ(queued[1].data()[kSecond / 2], 0.5f);
  EXPECT_FALSE(e_->output.stop_playback_flag.is_set());
}

TEST_F(DualPlay, StopFadesTheVirtualMicOutWithinFiveMilliseconds) {
  constexpr std::size_t kFade = 240;  // 5 ms
  constexpr float kClipLevel = 0.5f, kMicLevel = 0.25f;
  constexpr float kThroughFilter = 1e-5f;  // the microphone passes the rate corrector's filter
  device_->set_play_time_scale(1.0);
  const std::vector<float> mic(kBlock, kMicLevel);
  StreamHandle stream = open_passthrough(mic);
  start_dual_play((*e_), filled_clip(10 * kSecond, kClipLevel), kVmic, kHead);
  ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == 1 && queue_rows().size() == 1; }));
  // Ten blocks take the output past the clip's own fade-in, so it sits at the full 0.75.
  for (int b = 0; b < 10; ++b) drive(stream, mic);  // past the clip's own fade-in
  ASSERT_NEAR(drive(stream, mic)[kBlock - 1], kMicLevel + kClipLevel, kThroughFilter);

  stop_playback((*e_).output);
  ASSERT_TRUE(controller_ends());
  EXPECT_TRUE(plays_on(kHead)[0].stopped);
  std::vector<float> heard;
  for (int b = 0; b < 4; ++b) {
    const auto out = drive(stream, mic);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  // The steepest allowed drop per frame is 0.5 / 240 ≈ 0.00208, with a tiny margin for rounding.
  const float slope = kClipLevel / kFade * 1.0001f;
  float before = kMicLevel + kClipLevel;
  for (std::size_t f = 0; f < kFade; ++f) {
    ASSERT_LE(heard[f], before + kThroughFilter) << "frame " << f << ": the fade only falls";
    ASSERT_LE(before - heard[f], slope + kThroughFilter) << "frame " << f << ": a step steeper than the fade";
    before = heard[f];
  }
  // After the 240-frame fade only the microphone remains, and the stopped clip has left the queue.
  for (std::size_t f = kFade; f < heard.size(); ++f) ASSERT_NEAR(heard[f], kMicLevel, kThroughFilter) << "frame " << f;
  EXPECT_TRUE(queue_rows().empty());
}

// The headset play fails while the virtual microphone play runs to the end; the report holds one
// error line and then a traceback line.
TEST_F(DualPlay, FailingDeviceReportsAndTheOtherOutputPlays) {
  AudioDeviceDouble::Faults f;
  f.play_failing_device = kHead;
  device_->set_faults(f);
  start_dual_play((*e_), filled_clip(300, 0.5f), kVmic, kHead);
  ASSERT_TRUE(controller_ends());

  const auto vmic = plays_on(kVmic);
  ASSERT_EQ(vmic.size(), 1u);
  EXPECT_FALSE(vmic[0].stopped);
  const auto lines = e_->reporter.take_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ERROR] Playback failed on device 2: device 2 unavailable");
  // rfind at position 0 tests that the line begins with the traceback prefix.
  EXPECT_EQ(lines[1].rfind("[DEBUG] Traceback: ", 0), 0u) << lines[1];
  for (const char* part : {"DeviceError", "device 2 unavailable", "play_audio_safe", "AudioDevice::play", "\n"})
    EXPECT_NE(lines[1].find(part), std::string::npos) << "missing " << part << " in " << lines[1];
}

TEST_F(DualPlay, DefaultDeviceIsNamedNoneInTheFailureLine) {
  AudioDeviceDouble::Faults f;
  f.play = "no default output";
  device_->set_faults(f);
  // Without a device index the failure line names the device as None.
  play_audio_safe((*e_).output, filled_clip(300, 0.5f), std::nullopt);
  const auto lines = e_->reporter.take_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ERROR] Playback failed on device None: no default output");
}

// Passthrough switched off leaves no stream, so a clip for the virtual microphone is played on the
// device directly.
TEST_F(DualPlay, VirtualMicDeviceIsPlayedDirectlyWhenNoStreamExists) {
  e_->config.settings.mic_passthrough.store(false);
  EXPECT_FALSE(start_passthrough((*e_), kMic, kVmic));
  play_audio_safe((*e_).output, filled_clip(300, 0.5f), kVmic);
  EXPECT_TRUE(queue_rows().empty());
  EXPECT_EQ(plays_on(kVmic).size(), 1u);
}

}  // namespace
}  // namespace wendrel::testing
