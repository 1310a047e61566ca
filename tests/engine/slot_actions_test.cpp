/*
 * Exercises the slot actions (play, pitch, reverse, local play, capture and slot loudness) against
 * an engine on the audio device double. The Actions fixture resets the engine with outputs at
 * fixed indices, a bank directory, a zero play time scale and an empty hotkey map. Its feed helper
 * starts capture and drives blocks of known values through the double's input into the capture
 * ring. Actions write their report lines before they return, but plays start on playback threads,
 * so tests read lines at once and wait for plays. Parameterized suites cover each play action's
 * line and guards, capture outcomes by what was recorded and by the length setting, and the
 * loudness gain applied to every play.
 */
#include "engine/slot_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <limits>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/capture_ring.h"
#include "dsp/transforms.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/hotkey_binding.h"
#include "output/playback_internal.h"
#include "output/playback_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/recording_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

// Device indices on the double: microphone input, virtual microphone output and headset output.
constexpr int kMic = 0, kVmic = 1, kHead = 2;

// A fresh engine on the device double: outputs set, a bank directory, plays that end at once.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_actions");
    device_ = std::make_shared<AudioDeviceDouble>();
    device_->set_play_time_scale(0.0);
    service_ = std::make_shared<testing::RecordingHotkeyService>();
    e_ = &reset_engine_state_for_tests(dir_, device_, service_);
    e_->output.vmic_out_idx.store(kVmic);
    e_->output.head_out_idx.store(kHead);
    std::filesystem::create_directories(dir_ / "bank");
    e_->config.bank_dir.store_value(dir_ / "bank");
    set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  }

  void TearDown() override {
    set_hotkey_provider(nullptr);
    device_->stop_all();
    // Joins a running playback thread, for up to 5 s, before the folder is removed.
    if (auto t = e_->output.current_playback_thread.load()) t->join(5.0);
    std::filesystem::remove_all(dir_);
  }

  // Fills the ring through the capture callback: frame i of the feed holds value(i).
  void feed(std::size_t frames, float (*value)(std::size_t)) {
    // Capture is started again on every call, so a test can feed twice.
    ASSERT_TRUE(start_capture((*e_).capture, *(*e_).audio, kMic));
    std::vector<float> block(BLOCKSIZE_CAPTURE);
    // The last block is always fed in full, so a frame count that is not a multiple of
    // BLOCKSIZE_CAPTURE is rounded up to whole blocks.
    for (std::size_t done = 0; done < frames; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = value(done + i);
      device_->drive_input(e_->capture.stream.load(), block.data(), 1, block.size());
    }
    // Drops the lines that starting capture reported, so tests see only what the action said.
    e_->reporter.take_all();
  }

  std::vector<std::string> lines() { return e_->reporter.take_all(); }
  // Plays start on the playback threads, after the action has returned.
  void wait_plays(std::size_t count) {
    // Waits until at least count plays have been seen, then requires exactly count, so an extra
    // play fails the test. Counts are cumulative, because plays() keeps every play made since
    // SetUp.
    testing::eventually([&] { return device_->plays().size() >= count; });
    ASSERT_EQ(device_->plays().size(), count);
    ASSERT_TRUE(device_->wait_plays_finished(5.0));
  }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  std::shared_ptr<testing::RecordingHotkeyService> service_;
  EngineState* e_ = nullptr;
};

struct PlayCase {
  const char* name;
  // A plain function pointer cannot capture, so each action lambda reaches the engine through
  // engine().
  void (*action)(long long);
  std::string line;
};

class PlayActions : public Actions, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayActions, PlayTheSlotOnBothOutputsAndSaySo) {
  e_->bank.set(2, make_clip(Samples(4000, 0.25f)));
  GetParam().action(2);
  EXPECT_EQ(lines(), std::vector<std::string>{GetParam().line});
  wait_plays(2);
  auto plays = device_->plays();
  ASSERT_EQ(plays.size(), 2u);  // no passthrough: both outputs are device plays
  // The two plays start on separate threads in no fixed order, so the devices are sorted before
  // they are compared.
  std::vector<DeviceIndex> devices = {plays[0].device, plays[1].device};
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<DeviceIndex>{kVmic, kHead}));
}

TEST_P(PlayActions, GuardsEndTheActionSilently) {
  e_->bank.set(2, make_clip(Samples(4000, 0.25f)));
  // With the headset output unset the action has no outputs, which is the first guard.
  e_->output.head_out_idx.store(std::nullopt);
  GetParam().action(2);  // outputs not set yet
  e_->output.head_out_idx.store(kHead);
  GetParam().action(4);   // empty slot
  GetParam().action(12);  // no such slot
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(device_->plays().empty());
  EXPECT_EQ(device_->stop_all_count(), 0);  // a playback in progress goes on
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PlayActions,
    ::testing::Values(PlayCase{"play", [](long long s) { play_slot(engine(), s); }, "[PLAY] Slot 2 -> Game + Headset"},
                      PlayCase{"pitch_down", [](long long s) { pitch_play(engine(), s, WholeNumber(-4)); },
                               "[PLAY] Slot 2 -> Pitch Down (-4 st)"},
                      PlayCase{"pitch_up", [](long long s) { pitch_play(engine(), s, WholeNumber(4)); },
                               "[PLAY] Slot 2 -> Pitch Up (+4 st)"},
                      PlayCase{"pitch_zero", [](long long s) { pitch_play(engine(), s, WholeNumber(0)); },
                               "[PLAY] Slot 2 -> Pitch Up (+0 st)"},
                      PlayCase{"reverse", [](long long s) { reverse_play(engine(), s); }, "[PLAY] Slot 2 -> Reversed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Actions, PitchAndReverseHandTheTransformedClipOnAndKeepTheStoredOne) {
  Samples ramp(144000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 144000.0f;
  Clip stored = make_clip(ramp);
  e_->bank.set(1, stored);

  // A -4 semitone pitch lengthens the clip: 144000 * 2^(4/12) is about 181428.6, and the test
  // expects 181428 frames.
  pitch_play((*e_), 1, WholeNumber(-4));
  wait_plays(2);
  EXPECT_EQ(device_->plays().back().clip->size(), 181428u);
  reverse_play((*e_), 1);
  wait_plays(4);
  const Clip reversed = device_->plays().back().clip;
  ASSERT_EQ(reversed->size(), 144000u);
  EXPECT_GT((*reversed)[1000], (*reversed)[143000]);  // played backwards (fades touch only the ends)
  // The bank still holds the clip that was stored, and the samples read back from it are
  // unchanged.
  EXPECT_EQ(e_->bank.get(1), stored);
  EXPECT_EQ((*stored)[1000], ramp[1000]);
}

TEST_F(Actions, CaptureSavesThenSaysSoAndASecondCaptureReplacesTheFirst) {
  // 4 s of a constant 0.5 at 48000 Hz. The saved clip has 144000 frames, which is 3 s, the capture
  // length in use.
  feed(48000 * 4, [](std::size_t) { return 0.5f; });
  capture_and_save((*e_), 5);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Saved slot 5", "Captured slot 5"}));
  const Clip first = e_->bank.get(5);
  ASSERT_EQ(first->size(), 144000u);
  EXPECT_EQ((*first)[0], 0.0f);  // faded in
  EXPECT_EQ((*first)[72000], 0.5f);

  feed(48000 * 4, [](std::size_t) { return -0.25f; });
  capture_and_save((*e_), 5);
  const Clip second = e_->bank.get(5);
  EXPECT_EQ((*second)[72000], -0.25f);
  // The file holds the second capture: 44-byte header, then trunc(-0.25 * 32767) at frame 72 000.
  std::ifstream f(dir_ / "bank" / "slot5.wav", std::ios::binary);
  // Each frame is a 16-bit mono sample, so frame 72000 starts 2 * 72000 bytes after the 44-byte
  // header.
  f.seekg(44 + 2 * 72000);
  std::int16_t v = 0;
  f.read(reinterpret_cast<char*>(&v), 2);
  EXPECT_EQ(v, -8191);
}

// What the capture stream has delivered before the capture key is pressed.
enum class Recorded {
  kNoRing,          // before any capture stream was set up
  kStreamNotOpened,  // a fresh zeroed ring, but the stream could not be opened (engine not ready)
  kSilence,         // real silence from the microphone
  // A constant 0.5 signal.
  kTone,
};

struct CaptureCase {
  const char* name;
  Recorded recorded;
  double play_seconds;
  std::vector<std::string> lines;  // a skipped capture keeps the slot and its file
};

class CaptureAction : public Actions, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureAction, StoresOnlyWhatWasRecorded) {
  const CaptureCase& c = GetParam();
  switch (c.recorded) {
    case Recorded::kNoRing: break;
    case Recorded::kStreamNotOpened: {
      AudioDeviceDouble::Faults f;
      f.open_input = "device busy";
      device_->set_faults(f);
      ASSERT_FALSE(start_capture((*e_).capture, *(*e_).audio, kMic));
      break;
    }
    case Recorded::kSilence: feed(48000 * 4, [](std::size_t) { return 0.0f; }); break;
    case Recorded::kTone: feed(48000 * 4, [](std::size_t) { return 0.5f; }); break;
  }
  // Discards the lines from feeding, or from the failed open, so only the capture's lines are
  // compared.
  lines();
  const Clip old = make_clip(Samples(10, 0.1f));
  e_->bank.set(3, old);
  // A 3-byte file makes it visible whether a skipped capture left the old file in place.
  std::ofstream(dir_ / "bank" / "slot3.wav") << "old";
  e_->config.settings.play_seconds.store(c.play_seconds);

  capture_and_save((*e_), 3);
  EXPECT_EQ(lines(), c.lines);
  // A successful capture always reports two lines ("Saved" and "Captured") and a skip reports one,
  // so the line count tells the outcomes apart.
  const bool skipped = c.lines.size() == 1;
  if (skipped) {
    EXPECT_EQ(e_->bank.get(3), old);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "bank" / "slot3.wav"), 3u);
  } else {
    const Clip captured = e_->bank.get(3);
    ASSERT_NE(captured, nullptr);
    // The stored length is play_seconds times 48000; for example 1/48000 s gives 1 frame and 3.0 s
    // gives 144000.
    EXPECT_EQ(captured->size(), static_cast<std::size_t>(c.play_seconds * 48000));
    // The WAV file is a 44-byte header plus 2 bytes per 16-bit sample.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "bank" / "slot3.wav"), 44u + 2 * captured->size());
  }
}

// The length cases turn on frames = seconds * 48000: 1e-5 s gives 0.48 frames and is skipped as
// under one frame, while 1/48000 s gives exactly one frame and is captured.
INSTANTIATE_TEST_SUITE_P(
    Slots, CaptureAction,
    ::testing::Values(
        CaptureCase{"NoRingYet", Recorded::kNoRing, 3.0, {"Capture skipped slot 3: nothing recorded yet"}},
        CaptureCase{"ZeroedRingOfAStreamThatNeverOpened", Recorded::kStreamNotOpened, 3.0,
                    {"Capture skipped slot 3: nothing recorded yet"}},
        CaptureCase{"LengthZero", Recorded::kTone, 0.0, {"Capture skipped slot 3: the capture length is 0 s"}},
        CaptureCase{"LengthNegative", Recorded::kTone, -2.0, {"Capture skipped slot 3: the capture length is -2 s"}},
        CaptureCase{"LengthUnderOneFrame", Recorded::kTone, 1e-5,
                    {"Capture skipped slot 3: the capture length of 1e-05 s is under one frame"}},
        CaptureCase{"RecordedSilenceIsACapture", Recorded::kSilence, 3.0, {"Saved slot 3", "Captured slot 3"}},
        CaptureCase{"OneFrame", Recorded::kTone, 1.0 / 48000, {"Saved slot 3", "Captured slot 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Actions, SkippedCaptureLeavesAnEmptySlotWithNothingToPlay) {
  // Nothing has been fed, so there is no ring to capture from.
  capture_and_save((*e_), 6);
  play_slot((*e_), 6);
  EXPECT_EQ(lines(), std::vector<std::string>{"Capture skipped slot 6: nothing recorded yet"});
  EXPECT_EQ(e_->bank.get(6), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bank" / "slot6.wav"));
  // Playing an empty slot does not stop a playback in progress.
  EXPECT_EQ(device_->stop_all_count(), 0);
}

TEST_F(Actions, RecordLengthBeyondTheRingTakesTheWholeRing) {
  // Only four blocks are fed, yet 25 s is longer than the ring, so the clip is the ring's full
  // 480000 frames.
  feed(BLOCKSIZE_CAPTURE * 4, [](std::size_t i) { return static_cast<float>(i % 7) / 10.0f; });
  e_->config.settings.play_seconds.store(25.0);
  capture_and_save((*e_), 0);
  EXPECT_EQ(e_->bank.get(0)->size(), 480000u);
}

TEST_F(Actions, SettingsThatCannotWorkFailWithAClearError) {
  feed(BLOCKSIZE_CAPTURE, [](std::size_t) { return 0.1f; });
  e_->bank.set(1, make_clip(Samples(4000, 0.25f)));

  e_->config.settings.speed_multiplier.store(0.0);
  // A zero speed is refused with its own error type.
  EXPECT_THROW(play_slot((*e_), 1), ZeroSpeedError);
  // A speed of 1e-12 would need a clip far too long to allocate, which surfaces as
  // std::length_error.
  e_->config.settings.speed_multiplier.store(1e-12);
  EXPECT_THROW(play_slot((*e_), 1), std::length_error);
  e_->config.settings.speed_multiplier.store(1.0);

  // A NaN capture length throws before anything is stored or reported.
  e_->config.settings.play_seconds.store(std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(capture_and_save((*e_), 1), std::invalid_argument);
  EXPECT_EQ(e_->bank.get(1)->size(), 4000u);  // nothing stored
  EXPECT_TRUE(lines().empty());
}

TEST_F(Actions, HotkeysReadThePitchSettingsWhenPressed) {
  e_->bank.set(3, make_clip(Samples(4000, 0.25f)));
  setup_hotkeys((*e_));
  // The hotkey reads pitch_down when it is pressed and plays at its negation: 6 plays at -6 st,
  // and -3 plays at +3 st, reported as Pitch Up.
  e_->config.settings.pitch_down.store_value(WholeNumber(6));
  service_->press("num divide+num 3");
  e_->config.settings.pitch_down.store_value(WholeNumber(-3));
  e_->clock.set_steady([] { return Clock::steady_clock_now() + 1.0; });  // past the limiter's window
  service_->press("num divide+num 3");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[PLAY] Slot 3 -> Pitch Down (-6 st)", "[PLAY] Slot 3 -> Pitch Up (+3 st)"}));
  // Restores the real steady clock for later tests.
  e_->clock.set_steady(nullptr);
}

// With a loudness target every play of a slot, whatever its transform, gets the slot's gain toward
// it, capped by the true-peak ceiling; without one each plays exactly as before.
struct LoudnessPlayCase {
  const char* name;
  void (*action)(long long);
  Clip (*transform)(const Clip&);
  std::size_t plays;  // device plays per action: both outputs, or the headset alone
};

class LoudnessOfPlays : public Actions, public ::testing::WithParamInterface<LoudnessPlayCase> {
 protected:
  // What the headset got from one more action on slot 2.
  Clip play_once() {
    // played_ counts every device play so far, so wait_plays waits for the new total; local play
    // adds one play, the others add two.
    played_ += GetParam().plays;
    GetParam().action(2);
    wait_plays(played_);
    lines();
    const auto plays = device_->plays();
    // Searches from the newest play, so the result is this action's headset clip.
    for (auto it = plays.rbegin(); it != plays.rend(); ++it)
      if (it->device == kHead) return it->clip;
    return nullptr;
  }

  static float peak(const Clip& c) {
    float p = 0;
    for (float v : *c) p = std::max(p, std::fabs(v));
    return p;
  }

  std::size_t played_ = 0;
};

TEST_P(LoudnessOfPlays, GetTheSlotsGainOrExactlyTheOldPlayWhenOff) {
  // A 2 s, 200 Hz sine at amplitude 0.2, which measures about -17.7 LUFS.
  Samples tone(96000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 48000.0));
  const Clip clip = make_clip(std::move(tone));
  e_->bank.set(2, clip);
  Settings& settings = e_->config.settings;
  const Loudness measured = e_->bank.measured(2)->measure().loudness;
  ASSERT_NEAR(measured.integrated_lufs, -17.7, 1.0);

  const Clip off = play_once();
  // With the loudness target off, the headset clip must match, sample for sample, the transformed
  // clip prepared with a gain of 1.0.
  const Clip expected_off = prepare_for_playback(GetParam().transform(clip), replay_shape(settings), 1.0);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, *expected_off);

  settings.loudness_target_lufs.store(-26.0);
  // The gain toward -26 LUFS scales the peak; with a measurement of -17.7 the expected ratio is
  // 10^(-8.3/20), about 0.385.
  EXPECT_NEAR(peak(play_once()) / peak(off), std::pow(10.0, (-26.0 - measured.integrated_lufs) / 20.0), 1e-3);

  settings.replay_volume.store_value(WholeNumber(50));
  // A replay volume of 50 halves the ratio on top of the loudness gain.
  EXPECT_NEAR(peak(play_once()) / peak(off), 0.5 * std::pow(10.0, (-26.0 - measured.integrated_lufs) / 20.0), 1e-3);
  settings.replay_volume.store_value(WholeNumber(100));

  // -3 LUFS would lift the peak to about +0.7 dBTP: the ceiling holds it at -1.
  settings.loudness_target_lufs.store(-3.0);
  // At the default ceiling of -1 dBTP the gain is set by the measured true peak, not by the
  // target.
  EXPECT_NEAR(peak(play_once()) / peak(off), std::pow(10.0, (-1.0 - measured.true_peak_dbtp) / 20.0), 1e-3);
  settings.true_peak_ceiling_db.store(-6.0);
  EXPECT_NEAR(peak(play_once()) / peak(off), std::pow(10.0, (-6.0 - measured.true_peak_dbtp) / 20.0), 1e-3);
}

// Expected transforms that mirror each action, used to build the exact output when loudness is
// off.
Clip unchanged(const Clip& c) { return c; }
Clip pitched_down(const Clip& c) { return resample_pitch(c, -4); }
Clip reversed(const Clip& c) { return reversed_clip(c); }

INSTANTIATE_TEST_SUITE_P(
    Actions, LoudnessOfPlays,
    ::testing::Values(LoudnessPlayCase{"play", [](long long s) { play_slot(engine(), s); }, unchanged, 2},
                      LoudnessPlayCase{"pitch", [](long long s) { pitch_play(engine(), s, WholeNumber(-4)); },
                                       pitched_down, 2},
                      LoudnessPlayCase{"reverse", [](long long s) { reverse_play(engine(), s); }, reversed, 2},
                      LoudnessPlayCase{"local", [](long long s) { local_play(engine(), s); }, unchanged, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Actions, SlotLoudnessIsTheMeasureWithTheGainOfANextPlay) {
  // An empty slot (4) and a slot that does not exist (12) both give no loudness.
  EXPECT_FALSE(slot_loudness(*e_, 4));
  EXPECT_FALSE(slot_loudness(*e_, 12));
  e_->bank.set(4, make_clip(Samples(48000, 0.0f)));
  const std::optional<SlotLoudness> silent = slot_loudness(*e_, 4);
  ASSERT_TRUE(silent);
  // An all-zero clip measures -infinity LUFS.
  EXPECT_EQ(silent->integrated_lufs, -std::numeric_limits<double>::infinity());
  e_->config.settings.loudness_target_lufs.store(-18.0);
  EXPECT_EQ(slot_loudness(*e_, 4)->gain_db, 0.0);  // silence gets no gain

  Samples tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(i) / 48000.0));
  e_->bank.set(4, make_clip(std::move(tone)));
  const std::optional<SlotLoudness> l = slot_loudness(*e_, 4);
  ASSERT_TRUE(l);
  EXPECT_NEAR(l->integrated_lufs, -23.01, 0.05);
  EXPECT_NEAR(l->true_peak_dbtp, -20.0, 0.1);
  // The gain is target minus measured, about +5 dB here; the peak only rises to about -15 dBTP, so
  // the ceiling does not cap it.
  EXPECT_NEAR(l->gain_db, -18.0 - l->integrated_lufs, 1e-9);
  e_->config.settings.loudness_target_lufs.store(kLoudnessTargetOff);
  EXPECT_EQ(slot_loudness(*e_, 4)->gain_db, 0.0);
}

}  // namespace
}  // namespace wendrel
