// Dual play on the private sound server of scripts/sound_server.sh, checked on recordings of the
// sinks' monitors: the virtual microphone carries the test microphone's tone with the clip mixed
// over it, the headset the clip alone. Skips without the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "device/portaudio/audio_device_portaudio.h"
#include "output_fixture.h"
#include "tests/support/block_callbacks.h"

namespace wendrel::testing {
namespace {

constexpr double kMicHz = 440.0;
constexpr double kClipHz = 1000.0;
constexpr std::size_t kWindow = 4800;  // 0.1 s

Clip tone(double seconds, double hz, float amplitude) {
  Samples s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / SAMPLE_RATE));
  return make_clip(std::move(s));
}

// The amplitude of one frequency in a window of a recording (Goertzel).
double amplitude_at(const std::vector<float>& rec, std::size_t from, double hz) {
  const double w = 2 * std::numbers::pi * hz / SAMPLE_RATE;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + kWindow; ++i) {
    const double s0 = rec[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / kWindow;
}

// A sink's monitor, recorded into a buffer made before the stream starts.
class Recording {
 public:
  Recording(AudioDevice& device, int monitor_idx, double seconds)
      : samples_(static_cast<std::size_t>(seconds * SAMPLE_RATE)) {
    InputStreamParams p;
    p.device = monitor_idx;
    stream_ = device.open_input(p, input_callback([this](const InputBlock& b) {
      const std::size_t at = written_.load();
      const std::size_t n = std::min<std::size_t>(b.frames, samples_.size() - at);
      for (std::size_t i = 0; i < n; ++i) samples_[at + i] = b.samples[i * static_cast<std::size_t>(b.channels)];
      written_.store(at + n);
    }));
    stream_->start();
  }
  ~Recording() { stream_->close(); }
  std::size_t written() const { return written_.load(); }
  const std::vector<float>& samples() const { return samples_; }
  // Mean amplitude of `hz` over the whole windows in [from, to) samples.
  double amplitude(std::size_t from, std::size_t to, double hz) const {
    double sum = 0;
    int n = 0;
    for (std::size_t at = from; at + kWindow <= to; at += kWindow, ++n) sum += amplitude_at(samples_, at, hz);
    return n ? sum / n : 0.0;
  }
  // Median amplitude of `hz` over the same windows: what is there most of the time. A loaded
  // machine's sound server drops a block now and then, which is not what these tests look for.
  double typical_amplitude(std::size_t from, std::size_t to, double hz) const {
    std::vector<double> levels;
    for (std::size_t at = from; at + kWindow <= to; at += kWindow) levels.push_back(amplitude_at(samples_, at, hz));
    if (levels.empty()) return 0.0;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
  }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> written_{0};
  StreamHandle stream_;
};

class DualPlayOnSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") || !std::getenv("WENDREL_SOUND_DIR"))
      GTEST_SKIP() << "no test sound server; run scripts/sound_server.sh start and export its env";
    engine_device_ = make_portaudio_device();
    // The test's own plays and recordings go through a second layer, so that the engine's
    // stops never reach the test microphone.
    test_device_ = make_portaudio_device();
    for (const DeviceInfo& d : test_device_->list_devices()) index_[d.name] = d.index;
    for (const char* name : {"wendrel_vmic", "wendrel_headset", "wendrel_mic", "wendrel_mic_feed",
                             "wendrel_vmic_monitor", "wendrel_headset_monitor"})
      if (!index_.contains(name)) GTEST_SKIP() << "the test sound server does not list " << name;

    dir_ = test::make_test_folder("wendrel_output_sound_server");
    e_ = &reset_engine_state_for_tests(dir_, engine_device_, nullptr);
    e_->output.vmic_out_idx.store(index_["wendrel_vmic"]);
    e_->output.head_out_idx.store(index_["wendrel_headset"]);
    ASSERT_TRUE(start_passthrough((*e_), index_["wendrel_mic"], index_["wendrel_vmic"]));
    e_->output.passthrough.load()->start();
    // Long enough for every attempt of a case; the teardown stops it.
    test_device_->play(tone(40.0, kMicHz, 0.2f), SAMPLE_RATE, index_["wendrel_mic_feed"], false);
  }

  void TearDown() override {
    if (!e_) return;
    if (auto s = e_->output.passthrough.load()) s->close();
    engine_device_->stop_all();
    if (auto t = e_->output.current_playback_thread.load()) t->join(5.0);
    test_device_->stop_all();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::size_t seconds(double s) const { return static_cast<std::size_t>(s * SAMPLE_RATE); }

  std::shared_ptr<AudioDevice> engine_device_, test_device_;
  std::map<std::string, int> index_;
  std::filesystem::path dir_;
  EngineState* e_ = nullptr;
};

// What the two recordings held on either side of a stop of a dual play.
struct DualPlayHeard {
  double vmic_clip = 0, vmic_mic = 0, headset_clip = 0, headset_mic = 0;  // before the stop
  double headset_clip_after = 0, vmic_clip_after = 0, vmic_mic_after = 0;
  bool recorded = false;

  bool as_expected() const {
    return recorded && vmic_clip > 0.2 && vmic_mic > 0.1 && headset_clip > 0.2 && headset_mic < 0.02 &&
           headset_clip_after < 0.02 && vmic_clip_after < 0.02 && vmic_mic_after > 0.1;
  }
};

TEST_F(DualPlayOnSoundServer, ClipIsMixedOverTheMicrophoneAndStopSilencesItOnBothOutputs) {
  // The test's own recordings go through the server like any client: on a loaded machine (and
  // under a sanitizer) one of them now and then holds seconds of broken sound, which says nothing
  // of the engine. A fault of the engine shows in every attempt, so one attempt of three must hold
  // what is expected.
  DualPlayHeard got;
  for (int attempt = 0; attempt < 3 && !got.as_expected(); ++attempt) {
    got = {};
    Recording vmic(*test_device_, index_["wendrel_vmic_monitor"], 6.0);
    Recording headset(*test_device_, index_["wendrel_headset_monitor"], 6.0);
    ASSERT_TRUE(eventually([&] { return vmic.written() > seconds(0.5) && headset.written() > seconds(0.5); }));

    const std::size_t played_at = vmic.written();
    start_dual_play((*e_), tone(3.0, kClipHz, 0.4f), e_->output.vmic_out_idx.load(), e_->output.head_out_idx.load());
    ASSERT_TRUE(eventually([&] { return vmic.written() > played_at + seconds(1.0); }));
    const std::size_t vmic_stop = vmic.written();
    const std::size_t headset_stop = headset.written();
    stop_playback((*e_).output);
    got.recorded = eventually(
        [&] { return vmic.written() >= vmic.samples().size() && headset.written() >= headset.samples().size(); }, 10.0);

    const std::size_t settle = seconds(0.3);  // the sinks' latency either side of an event
    // Before the stop: both hear the clip; the virtual microphone also the microphone.
    got.vmic_clip = vmic.typical_amplitude(played_at + settle, vmic_stop, kClipHz);
    got.vmic_mic = vmic.typical_amplitude(played_at + settle, vmic_stop, kMicHz);
    got.headset_clip = headset.typical_amplitude(headset_stop - seconds(0.6), headset_stop, kClipHz);
    got.headset_mic = headset.amplitude(headset_stop - seconds(0.6), headset_stop, kMicHz);
    // After it: neither output carries the clip; the virtual microphone still carries the microphone.
    got.headset_clip_after = headset.amplitude(headset_stop + settle, headset.samples().size(), kClipHz);
    got.vmic_clip_after = vmic.amplitude(vmic_stop + settle, vmic.samples().size(), kClipHz);
    got.vmic_mic_after = vmic.typical_amplitude(vmic_stop + settle, vmic.samples().size(), kMicHz);
  }
  EXPECT_TRUE(got.recorded) << "the recordings ran to their end";
  EXPECT_GT(got.vmic_clip, 0.2);
  EXPECT_GT(got.vmic_mic, 0.1);
  EXPECT_GT(got.headset_clip, 0.2);
  EXPECT_LT(got.headset_mic, 0.02);
  EXPECT_LT(got.headset_clip_after, 0.02);
  EXPECT_LT(got.vmic_clip_after, 0.02);
  EXPECT_GT(got.vmic_mic_after, 0.1);
}

}  // namespace
}  // namespace wendrel::testing
