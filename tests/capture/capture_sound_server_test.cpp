// Capture on the private sound server of scripts/sound_server.sh: what is played into the test
// microphone comes back from grab_last. Skips when the server's environment is absent.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <thread>

#include "capture/capture_stream.h"
#include "capture/capture_ring.h"
#include "device/portaudio/audio_device_portaudio.h"
#include "engine/engine_state.h"
#include "hotkeys/programmatic_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 997.0;
constexpr float kToneAmplitude = 0.4f;

// The clip holds seconds times SAMPLE_RATE frames, truncated toward zero.
Clip tone(double seconds) {
  Samples s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = kToneAmplitude *
           static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(i) / SAMPLE_RATE));
  return make_clip(std::move(s));
}

// Mean power in decibels relative to a full-scale square: a sine of amplitude 0.4 reads 20 *
// log10(0.4 / sqrt 2), about -11 dB. An all-zero clip gives minus infinity.
double rms_db(const Samples& s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return 10 * std::log10(sum / static_cast<double>(s.size()));
}

// The tone as a Hann-windowed FFT over the first 2^15 frames sees it. Other tests may speak into
// the same microphone at the same time, so only the band around the tone counts.
struct ToneReading {
  double frequency;  // of the strongest bin within an octave of the tone, parabolically refined
  double rms_db;     // of the bins within 30 Hz of it
};

// s must hold at least 2^15 = 32768 frames; expect_the_tone asserts this before calling.
ToneReading read_tone(const Samples& s) {
  constexpr std::size_t n = 1 << 15;
  std::vector<std::complex<double>> x(n);
  double window_energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Hann window over n - 1 intervals. window_energy sums its squares so that the band power can
    // be scaled back later.
    const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1)));
    x[i] = s[i] * w;
    window_energy += w * w;
  }
  // Bit-reversal permutation: j steps through the 15-bit reversals of i by carrying the increment
  // from the top bit downward. Swapping only when i < j exchanges each pair once.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // In-place radix-2 butterflies with the span doubling each pass. w is the len-th root of unity
  // and wk is its k-th power for the butterfly at offset k.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const auto w = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
        const auto a = x[i + k], b = x[i + k + len / 2] * wk;
        x[i + k] = a + b;
        x[i + k + len / 2] = a - b;
      }
    }
  }
  // At a 48000 Hz rate this is 48000 / 32768, about 1.46 Hz per bin.
  const double hz_per_bin = static_cast<double>(SAMPLE_RATE) / n;
  const auto bin = [&](double hz) { return static_cast<std::size_t>(hz / hz_per_bin); };
  // The peak is searched from half to twice the tone frequency. At 48000 Hz that is bins 340 to
  // 1361, with the tone near bin 680.6.
  std::size_t best = bin(kToneHz / 2);
  for (std::size_t k = best; k < bin(kToneHz * 2); ++k)
    if (std::abs(x[k]) > std::abs(x[best])) best = k;
  // A parabola is fitted through the log magnitudes of the peak and its two neighbours. The vertex
  // offset 0.5 (l - r) / (l - 2c + r) stays within half a bin when c is the largest of the three.
  const double l = std::log(std::abs(x[best - 1])), c = std::log(std::abs(x[best])), r = std::log(std::abs(x[best + 1]));
  const double frequency = (static_cast<double>(best) + 0.5 * (l - r) / (l - 2 * c + r)) * hz_per_bin;
  double band = 0;
  // Plus or minus 30 Hz is about 20 bins each side at 1.46 Hz per bin, enough to hold the windowed
  // peak's spread.
  for (std::size_t k = bin(frequency - 30); k <= bin(frequency + 30); ++k) band += std::norm(x[k]);
  // Parseval over both halves of the spectrum, undoing the window's energy.
  const double power = 2 * band / (static_cast<double>(n) * window_energy);
  return {frequency, 10 * std::log10(power)};
}

std::int64_t write_pos(EngineState& e) {
  return e.capture.ring.write_pos();
}

class CaptureOnSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") || !std::getenv("WENDREL_SOUND_DIR"))
      GTEST_SKIP() << "no test sound server; run scripts/sound_server.sh start and export its env";
    dir_ = test::make_test_folder("wendrel_capture_server");
    device_ = make_portaudio_device();
    // Indexes the devices by name; a later device with the same name replaces an earlier one.
    for (const DeviceInfo& d : device_->list_devices()) by_name_[d.name] = d;
    for (const char* name : {"wendrel_mic", "wendrel_mic_feed"})
      if (!by_name_.contains(name)) GTEST_SKIP() << "the test sound server does not list " << name;
    e_ = &reset_engine_state_for_tests(dir_, device_, std::make_shared<ProgrammaticHotkeyService>());
    // start_capture leaves the stream stopped, so it is started explicitly on the next lines.
    ASSERT_TRUE(start_capture((*e_).capture, *(*e_).audio, by_name_["wendrel_mic"].index));
    stream_ = e_->capture.stream.load();
    stream_->start();
  }
  void TearDown() override {
    // SetUp may skip before any stream exists, so the close is guarded.
    if (stream_) stream_->close();
    device_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Plays the tone into the test microphone and waits until the ring has held it for `seconds`.
  void speak_and_record(double seconds) {
    // The tone plays three seconds longer than the recording, so it is still sounding through the
    // wait below and through any recovery that follows.
    device_->play(tone(seconds + 3.0), SAMPLE_RATE, by_name_["wendrel_mic_feed"].index, false);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls the newest 50 ms until its power rises above -30 dB, meaning the tone has arrived. It
    // then sleeps the requested time plus 0.1 s, so the ring holds that much of the tone.
    while (rms_db(*(*e_).capture.ring.grab_last(0.05)) < -30) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tone never reached the ring";
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.1));
  }

  void expect_the_tone(const Clip& clip) {
    ASSERT_TRUE(clip);
    // read_tone reads exactly 32768 frames, so a shorter clip would index past its end.
    ASSERT_GE(clip->size(), 1u << 15);
    const ToneReading reading = read_tone(*clip);
    EXPECT_NEAR(reading.frequency, kToneHz, 3.0);
    // The ±30 Hz band of a sine of amplitude 0.4 should read about -11 dB, within 1 dB.
    EXPECT_NEAR(reading.rms_db, 20 * std::log10(kToneAmplitude / std::sqrt(2.0)), 1.0);
  }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDevice> device_;
  std::map<std::string, DeviceInfo> by_name_;
  EngineState* e_ = nullptr;
  StreamHandle stream_;
};

TEST_F(CaptureOnSoundServer, ATonePlayedIntoTheMicrophoneComesBackFromGrabLast) {
  speak_and_record(1.0);
  expect_the_tone((*e_).capture.ring.grab_last(1.0));
  device_->stop_all();
}

TEST_F(CaptureOnSoundServer, RecoveryRestartsTheSameStreamAndRecordingContinues) {
  speak_and_record(0.2);
  const std::int64_t before = write_pos(*e_);
  // Called directly on the test thread, so it returns only after its restart has finished.
  recover_capture_stream((*e_).capture);
  EXPECT_EQ(e_->capture.stream.load(), stream_);
  EXPECT_TRUE(stream_->active());
  const std::int64_t restarted = write_pos(*e_);
  EXPECT_GT(restarted, before) << "blocks of the recovery's first wait are stored, and the ring was not reset";
  // Sleeps longer than the one second grabbed below, so the grabbed clip can come from after the
  // restart while the 3.2 s tone is still playing.
  std::this_thread::sleep_for(1200ms);
  EXPECT_GT(write_pos(*e_), restarted) << "recording goes on after the restart";
  expect_the_tone((*e_).capture.ring.grab_last(1.0));
  device_->stop_all();
}

}  // namespace
}  // namespace wendrel
