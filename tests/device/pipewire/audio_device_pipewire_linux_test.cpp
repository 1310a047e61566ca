// The PipeWire backend against the private PipeWire of scripts/sound_server.sh
// (WENDREL_SOUND_SERVER=pipewire). Skips where no PipeWire server answers.

#include "device/pipewire/audio_device_pipewire.h"
#include "tests/support/block_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

using namespace std::chrono_literals;

// A tone written block by block into an output stream, and what an input stream recorded.
struct Tone {
  std::atomic<std::size_t> position{0};
  static float at(std::size_t i) { return 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000)); }
};

void play_tone(Tone& t, const OutputBlock& b) noexcept {
  const std::size_t p = t.position.fetch_add(b.frames);
  for (unsigned long f = 0; f < b.frames; ++f) b.output[f] = Tone::at(p + f);
}

struct Recording {
  std::mutex mutex;
  std::vector<float> samples;
};

void record(Recording& r, const InputBlock& b) noexcept {
  std::unique_lock lock(r.mutex, std::try_to_lock);
  if (!lock || r.samples.size() > 48000 * 4) return;
  for (unsigned long f = 0; f < b.frames; ++f) {
    float sum = 0;
    for (int c = 0; c < b.channels; ++c) sum += b.samples[f * static_cast<unsigned long>(b.channels) + static_cast<unsigned long>(c)];
    r.samples.push_back(sum / static_cast<float>(b.channels));
  }
}

double peak(Recording& r) {
  std::lock_guard lock(r.mutex);
  double p = 0;
  for (float s : r.samples) p = std::max(p, static_cast<double>(std::fabs(s)));
  return p;
}

void copy_through(Tone& t, const DuplexBlock& b) noexcept {
  t.position.fetch_add(b.frames);
  for (unsigned long f = 0; f < b.frames; ++f) b.output[f] = b.input[f * static_cast<unsigned long>(b.in_channels)];
}

class PipeWireDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pipewire_server_answers()) GTEST_SKIP() << "no PipeWire server; start scripts/sound_server.sh with WENDREL_SOUND_SERVER=pipewire";
    device = make_pipewire_device();
    for (const DeviceInfo& d : device->list_devices()) by_name[d.name] = d;
    for (const char* name : {"wendrel_vmic", "wendrel_headset", "wendrel_mic", "wendrel_mic_feed", "wendrel_vmic_monitor", "wendrel_headset_monitor"})
      if (!by_name.contains(name)) GTEST_SKIP() << "the test sound server does not list " << name;
  }

  int index(const std::string& name) { return by_name.at(name).index; }

  // Plays a tone on `output` for half a second while recording `monitor`; the recording's peak.
  double heard_on(const std::string& output, const std::string& monitor) {
    Tone tone;
    Recording recording;
    InputStreamParams in;
    in.device = index(monitor);
    in.frames_per_block = kDevicePeriod;
    OutputStreamParams out;
    out.device = index(output);
    StreamHandle rec = device->open_input(in, test_callback<InputBlock>([&recording](const InputBlock& b) { record(recording, b); }));
    StreamHandle play = device->open_output(out, test_callback<OutputBlock>([&tone](const OutputBlock& b) { play_tone(tone, b); }));
    rec->start();
    play->start();
    std::this_thread::sleep_for(600ms);
    play->close();
    rec->close();
    EXPECT_GT(tone.position.load(), 12000u) << "the output stream's callback ran";
    return peak(recording);
  }

  // The microphone passed through to the virtual microphone by a started duplex, counted in `passed`.
  StreamHandle start_passthrough(Tone& passed) {
    DuplexStreamParams d;
    d.input_device = index("wendrel_mic");
    d.output_device = index("wendrel_vmic");
    StreamHandle duplex = device->open_duplex(d, test_callback<DuplexBlock>([&passed](const DuplexBlock& b) { copy_through(passed, b); }));
    duplex->start();
    return duplex;
  }

  std::shared_ptr<AudioDevice> device;
  std::map<std::string, DeviceInfo> by_name;
};

// Each stream goes where it was sent, and nowhere else.
TEST_F(PipeWireDevices, AnOutputStreamPlaysOnItsDeviceAlone) {
  EXPECT_GT(heard_on("wendrel_vmic", "wendrel_vmic_monitor"), 0.1);
  EXPECT_LT(heard_on("wendrel_vmic", "wendrel_headset_monitor"), 0.01);
}

// A virtual source is one device of both directions: what is played into it is what an
// application recording it as a microphone hears, and it plays nowhere else. The session manager
// links no stream into a source, so the stream links itself.
TEST_F(PipeWireDevices, AnOutputStreamPlaysIntoAVirtualSourceThatApplicationsRecord) {
  const auto pactl = [](const std::string& args) { return std::system(("pactl " + args + " >/dev/null").c_str()); };
  ASSERT_EQ(pactl("load-module module-null-sink media.class=Audio/Source/Virtual sink_name=wendrel_virtual "
                  "channels=1 channel_map=mono sink_properties=device.description=wendrel_virtual"),
            0);
  struct Unload {
    ~Unload() { std::system("pactl unload-module $(pactl list short modules | awk '/sink_name=wendrel_virtual/ {print $1}')"); }
  } unload;
  for (const DeviceInfo& d : device->refresh_devices()) by_name[d.name] = d;
  ASSERT_TRUE(by_name.contains("wendrel_virtual"));
  EXPECT_EQ(by_name["wendrel_virtual"].max_input_channels, 1);
  EXPECT_EQ(by_name["wendrel_virtual"].max_output_channels, 1);
  EXPECT_GT(heard_on("wendrel_virtual", "wendrel_virtual"), 0.1);
  EXPECT_LT(heard_on("wendrel_virtual", "wendrel_headset_monitor"), 0.01);
  EXPECT_LT(heard_on("wendrel_virtual", "wendrel_vmic_monitor"), 0.01);
}

// A sink that was listed and is gone when the stream opens: PipeWire would link the stream to the
// default sink; the backend refuses instead, and nothing plays anywhere.
TEST_F(PipeWireDevices, AnOutputStreamOnAVanishedSinkFailsAndPlaysNowhere) {
  const auto pactl = [](const std::string& args) { return std::system(("pactl " + args + " >/dev/null").c_str()); };
  ASSERT_EQ(pactl("load-module module-null-sink sink_name=wendrel_gone sink_properties=device.description=wendrel_gone"), 0);
  int gone = -1;
  for (const DeviceInfo& d : device->refresh_devices())
    if (d.name == "wendrel_gone") gone = d.index;
  ASSERT_EQ(std::system("pactl unload-module $(pactl list short modules | awk '/sink_name=wendrel_gone/ {print $1}')"), 0);
  ASSERT_GE(gone, 0) << "the sink was listed";
  std::this_thread::sleep_for(200ms);

  Tone tone;
  Recording elsewhere;
  InputStreamParams in;
  in.device = index("wendrel_headset_monitor");
  in.frames_per_block = kDevicePeriod;
  StreamHandle rec = device->open_input(in, test_callback<InputBlock>([&elsewhere](const InputBlock& b) { record(elsewhere, b); }));
  rec->start();
  OutputStreamParams out;
  out.device = gone;
  EXPECT_THROW(device->open_output(out, test_callback<OutputBlock>([&tone](const OutputBlock& b) { play_tone(tone, b); })), DeviceError);
  std::this_thread::sleep_for(300ms);
  rec->close();
  EXPECT_EQ(tone.position.load(), 0u) << "no callback ran";
  EXPECT_LT(peak(elsewhere), 0.01);
}

// The microphone and the virtual microphone as one duplex stream: the layer says it runs in one
// cycle, and what is spoken into the microphone comes out on the virtual microphone alone.
TEST_F(PipeWireDevices, ADuplexBetweenTwoNodesRunsInOneCycleOnTheChosenNodes) {
  EXPECT_TRUE(device->duplex_in_one_cycle(index("wendrel_mic"), index("wendrel_vmic")));
  Tone passed;
  StreamHandle duplex = start_passthrough(passed);
  const double on_vmic = heard_on("wendrel_mic_feed", "wendrel_vmic_monitor");
  const double on_headset = heard_on("wendrel_mic_feed", "wendrel_headset_monitor");
  const StreamPriority p = duplex->priority();
  duplex->close();
  EXPECT_GT(passed.position.load(), 24000u);
  EXPECT_GT(on_vmic, 0.1);
  EXPECT_LT(on_headset, 0.01);
  EXPECT_EQ(p.threads.size(), 1u) << "one thread runs both ends";
}

// The capture streams the engine's processes have on the server now.
int capture_streams() {
  FILE* pipe = popen("pw-dump 2>/dev/null | grep -c '\"node.name\": \"wendrel.capture\"'", "r");
  if (!pipe) return -1;
  int count = -1;
  if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
  pclose(pipe);
  return count;
}

// The ring's input stream and the passthrough's duplex on one microphone are one stream on the
// server, whichever opens first; the ring gets every block while the duplex comes and goes.
TEST_F(PipeWireDevices, TheRingAndThePassthroughRecordTheMicrophoneThroughOneStream) {
  std::atomic<std::size_t> ring_frames{0};
  // From the ring's first block: the graph starts a new node's cycles in its own time, which was
  // seen to take more than 0.1 s under ThreadSanitizer.
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> first_block{0};
  InputStreamParams in;
  in.device = index("wendrel_mic");
  StreamHandle ring = device->open_input(in, test_callback<InputBlock>([&](const InputBlock& b) {
    Clock::rep none = 0;
    first_block.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    ring_frames += b.frames;
  }));
  ring->start();
  const auto ring_seconds = [&] {
    const Clock::rep first = first_block.load();
    return first ? std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(first)).count() : 0.0;
  };

  Tone passed;
  StreamHandle duplex = start_passthrough(passed);
  const int recorders = capture_streams();
  const double on_vmic = heard_on("wendrel_mic_feed", "wendrel_vmic_monitor");
  duplex->close();
  std::this_thread::sleep_for(300ms);
  StreamHandle second = device->open_input(in, test_callback<InputBlock>([](const InputBlock&) {}));
  second->start();
  const int recorders_after = capture_streams();
  std::this_thread::sleep_for(100ms);
  const double seconds = ring_seconds();
  const std::size_t frames = ring_frames.load();
  second->close();
  ring->close();

  EXPECT_EQ(recorders, 1) << "one stream records the microphone for both";
  EXPECT_EQ(recorders_after, 1) << "and for a second input stream";
  EXPECT_GT(on_vmic, 0.1) << "the passthrough ran on the shared stream";
  EXPECT_GT(passed.position.load(), 24000u);
  // The first block came as the clock here started, and a few cycles of a held data thread are
  // lost to both: nothing like the passthrough's whole time.
  EXPECT_GT(static_cast<double>(frames), (seconds - 0.1) * 48000) << "the ring got every block while the duplex ran and after";
  EXPECT_LT(static_cast<double>(frames), (seconds + 0.1) * 48000);
}

// The duplex's callback held up for 0.2 s (as a frozen process is): the graph runs on without
// it, the microphone's blocks of those cycles never reach it, and the layer reports them as
// dropped, so the engine can say how far the passthrough fell behind, and flags the dropout the
// virtual microphone had meanwhile.
TEST_F(PipeWireDevices, ADuplexHeldUpReportsTheTimeItMissed) {
  std::atomic<int> blocks{0};
  std::atomic<int> underflows{0};
  std::atomic<std::size_t> dropped{0};
  DuplexStreamParams d;
  d.input_device = index("wendrel_mic");
  d.output_device = index("wendrel_vmic");
  StreamHandle duplex = device->open_duplex(d, test_callback<DuplexBlock>([&](const DuplexBlock& b) {
    dropped += b.dropped_frames;
    if (b.status & kOutputUnderflow) ++underflows;
    std::fill_n(b.output, b.frames, 0.0f);
    if (++blocks == 40) std::this_thread::sleep_for(200ms);
  }));
  duplex->start();
  for (int i = 0; i < 300 && blocks < 100; ++i) std::this_thread::sleep_for(10ms);
  duplex->close();
  ASSERT_GE(blocks.load(), 100) << "the duplex ran on after the hold-up";
  EXPECT_GE(dropped.load(), 48000u * 15 / 100);
  EXPECT_LE(dropped.load(), 48000u * 40 / 100);
  EXPECT_GE(underflows.load(), 1);
}

// Frames of a recording at least half as loud as its loudest.
std::size_t loud_frames(Recording& r) {
  const double half = peak(r) / 2;
  std::lock_guard lock(r.mutex);
  return static_cast<std::size_t>(
      std::count_if(r.samples.begin(), r.samples.end(), [&](float s) { return std::fabs(s) > half; }));
}

// A play on a node of the server goes through PipeWire's own stream: heard on its device alone and
// to its last frame when it plays out (a play that lost its end ended with a click), and ended
// within a few blocks by a stop.
TEST_F(PipeWireDevices, APlayIsHeardOnItsDeviceToItsLastFrameAndAStopEndsIt) {
  constexpr std::size_t kClip = 24000;
  Recording headset, vmic;
  InputStreamParams in;
  in.frames_per_block = kDevicePeriod;
  in.device = index("wendrel_headset_monitor");
  StreamHandle rec = device->open_input(in, test_callback<InputBlock>([&headset](const InputBlock& b) { record(headset, b); }));
  in.device = index("wendrel_vmic_monitor");
  StreamHandle other = device->open_input(in, test_callback<InputBlock>([&vmic](const InputBlock& b) { record(vmic, b); }));
  rec->start();
  other->start();
  std::this_thread::sleep_for(100ms);
  // A cycle the graph ran while the host held this process's data thread (this test machine's do now
  // and then) is a block the recording misses, anywhere in the clip; a play that loses its end loses
  // it every time. So one play of five must be heard whole (a busy host's missed cycles come
  // in bursts, which have spanned three plays in a row).
  std::size_t whole = 0;
  for (int attempt = 0; attempt < 5 && (whole < kClip - 48 || whole > kClip + 48); ++attempt) {
    {
      std::lock_guard lock(headset.mutex);
      headset.samples.clear();
    }
    device->play(make_clip(Samples(kClip, 0.5f)), 48000, index("wendrel_headset"), true);
    std::this_thread::sleep_for(100ms);
    whole = loud_frames(headset);
  }
  EXPECT_GE(whole, kClip - 48) << "the clip to its last millisecond";
  EXPECT_LE(whole, kClip + 48);
  EXPECT_LT(peak(vmic), 0.01) << "nothing on another device";

  {
    std::lock_guard lock(headset.mutex);
    headset.samples.clear();
  }
  device->play(make_clip(Samples(48000 * 3, 0.5f)), 48000, index("wendrel_headset"), false);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(device->play_active());
  device->stop_all();
  for (int i = 0; i < 100 && device->play_active(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(device->play_active());
  std::this_thread::sleep_for(300ms);
  rec->close();
  other->close();
  EXPECT_GT(loud_frames(headset), 48000u / 10) << "it played until the stop";
  EXPECT_LT(loud_frames(headset), 48000u) << "and not much longer";
}

TEST_F(PipeWireDevices, TheDataThreadIsReported) {
  Tone tone;
  OutputStreamParams out;
  out.device = index("wendrel_vmic");
  StreamHandle play = device->open_output(out, test_callback<OutputBlock>([&tone](const OutputBlock& b) { play_tone(tone, b); }));
  play->start();
  std::this_thread::sleep_for(200ms);
  const StreamPriority p = play->priority();
  play->close();
  ASSERT_EQ(p.threads.size(), 1u);
  EXPECT_NE(p.priority.kind, ThreadPriority::Kind::kUnknown);
  EXPECT_FALSE(p.priority.detail.empty());
}

}  // namespace
}  // namespace wendrel
