// The supervised device layer over the device double: streams closed when their devices go away
// and opened again by name when they are back, the reports, plays on a device that is gone, and
// requests that never wait on a driver for long.

#include "device/supervised_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/double/audio_device_double.h"
#include "tests/support/eventually.h"
#include "tests/support/supervision_doubles.h"

namespace wendrel::testing {
namespace {

using namespace std::chrono_literals;
using Kind = DeviceEvent::Kind;
using Clock = std::chrono::steady_clock;

// Device indices as the double and the supervision know them; watch_devices gives each a label,
// with the middle flag true for the microphone only.
constexpr int kMic = 0;
constexpr int kVmic = 1;
constexpr int kHead = 2;

// Quick enough for tests; the control thread's pace is not what they check.
constexpr SupervisionTimes kQuick{std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                  std::chrono::milliseconds(250)};

// Each callback counts one block; on_duplex and on_output also write 1.0 to every output frame, so
// reading the first sample tells the engine's callback (1.0) from silence (0.0).
struct Blocks {
  std::atomic<int> count{0};
  static void on_input(Blocks& b, const InputBlock&) noexcept WENDREL_NONBLOCKING { b.count.fetch_add(1); }
  static void on_duplex(Blocks& b, const DuplexBlock& block) noexcept WENDREL_NONBLOCKING {
    b.count.fetch_add(1);
    for (unsigned long f = 0; f < block.frames; ++f) block.output[f] = 1.0f;
  }
  static void on_output(Blocks& b, const OutputBlock& block) noexcept WENDREL_NONBLOCKING {
    b.count.fetch_add(1);
    for (unsigned long f = 0; f < block.frames; ++f) block.output[f] = 1.0f;
  }
};

// A supervised device over the device double, a server double that decides which devices are
// present and whether the server is connected, and a directory double. Events arrive through the
// watch callback and are stored under mutex_, and tests read them through events() and
// full_events().
class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = std::make_shared<AudioDeviceDouble>();
    server_ = std::make_shared<ServerDouble>();
    // kQuick makes the supervision look often, so two-second eventually() bounds are ample.
    device_ = make_supervised_device(double_, std::make_shared<DirectoryDouble>(), server_, kQuick);
    device_->watch_devices({{kVmic, false, "Virtual microphone"}, {kMic, true, "Microphone"}, {kHead, false, "Headset"}},
                           [this](const DeviceEvent& e) {
                             std::lock_guard lock(mutex_);
                             events_.push_back(e);
                           });
  }
  // Watches nothing and drops the callback, which captures this, before the fixture's members go
  // away.
  void TearDown() override { device_->watch_devices({}, nullptr); }

 public:
  // An input stream on the microphone; its blocks are counted in capture_blocks_.
  StreamHandle open_capture() {
    InputStreamParams p;
    p.device = kMic;
    return device_->open_input(p, block_callback<&Blocks::on_input, InputBlock>(capture_blocks_));
  }
  // The passthrough as one duplex stream from the microphone to the virtual microphone; its blocks
  // are counted in passthrough_blocks_.
  StreamHandle open_passthrough() {
    DuplexStreamParams p;
    p.input_device = kMic;
    p.output_device = kVmic;
    return device_->open_duplex(p, block_callback<&Blocks::on_duplex, DuplexBlock>(passthrough_blocks_));
  }
  // The passthrough as two streams: the microphone's input and the virtual microphone's output.
  StreamHandle open_passthrough_input() {
    InputStreamParams p;
    p.device = kMic;
    p.low_latency = true;
    return device_->open_input(p, block_callback<&Blocks::on_input, InputBlock>(passthrough_input_blocks_));
  }
  StreamHandle open_passthrough_output() {
    OutputStreamParams p;
    p.device = kVmic;
    // Shares passthrough_blocks_ with the duplex passthrough, so either form of the passthrough
    // counts in the same place.
    return device_->open_output(p, block_callback<&Blocks::on_output, OutputBlock>(passthrough_blocks_));
  }
  // The first open stream of the double whose record marks it as an output, or null when there is
  // none.
  StreamHandle double_output() {
    for (const StreamHandle& s : open_streams())
      if (double_->record(s).output) return s;
    return nullptr;
  }

 protected:

  // The double's streams that are not closed.
  std::vector<StreamHandle> open_streams() {
    std::vector<StreamHandle> out;
    // The double still lists closed streams, since tests read a closed stream's record later, so
    // they are skipped by state.
    for (const StreamHandle& s : double_->streams())
      if (double_->record(s).state != AudioDeviceDouble::StreamState::kClosed) out.push_back(s);
    return out;
  }
  bool running(const StreamHandle& s) {
    return double_->record(s).state == AudioDeviceDouble::StreamState::kRunning;
  }

  // Only kind and label, copied under the lock, so whole vectors can be compared; full_events()
  // keeps the detail too.
  std::vector<std::pair<Kind, std::string>> events() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Kind, std::string>> out;
    for (const DeviceEvent& e : events_) out.emplace_back(e.kind, e.label);
    return out;
  }
  std::vector<DeviceEvent> full_events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits for the supervision to settle: a few of its looks.
  static void settle() { std::this_thread::sleep_for(100ms); }

  std::shared_ptr<AudioDeviceDouble> double_;
  std::shared_ptr<ServerDouble> server_;
  std::shared_ptr<AudioDevice> device_;
  Blocks capture_blocks_, passthrough_blocks_, passthrough_input_blocks_;
  std::mutex mutex_;
  std::vector<DeviceEvent> events_;
};

TEST_F(Supervised, AStreamWhoseDeviceWentAwayIsClosedAndOpenedAgainWhenItIsBack) {
  StreamHandle capture = open_capture();
  capture->start();
  ASSERT_EQ(open_streams().size(), 1u);
  const StreamHandle first = open_streams()[0];
  // One 512-frame block of silence into the first stream; the count reaching 1 shows the engine's
  // callback is wired to it.
  double_->drive_input(first, std::vector<float>(512).data(), 1, 512);
  EXPECT_EQ(capture_blocks_.count.load(), 1);

  server_->set_present(kMic, false);
  ASSERT_TRUE(eventually([&] { return open_streams().empty(); }, 2.0)) << "closed, not moved elsewhere";
  EXPECT_FALSE(capture->active());
  EXPECT_FALSE(capture->failed()) << "the supervision restarts it; there is nothing to report";
  // Requests made while the device is away are kept; the last one, start, is why the reopened
  // stream is expected to be running below.
  capture->stop();  // requests while it is away are kept
  capture->start();
  settle();
  // Only kLost: the restart is still pending, so nothing has failed.
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kLost, "Microphone"}}));

  server_->set_present(kMic, true);
  ASSERT_TRUE(eventually([&] { return open_streams().size() == 1 && running(open_streams()[0]); }, 2.0));
  const StreamHandle second = open_streams()[0];
  // The reopened stream is a new double stream, opened again on the same device index.
  EXPECT_NE(second, first);
  EXPECT_EQ(double_->record(second).input_params.device, kMic);
  EXPECT_TRUE(capture->active());
  double_->drive_input(second, std::vector<float>(512).data(), 1, 512);
  EXPECT_EQ(capture_blocks_.count.load(), 2) << "the engine's callback is the same";
  // Driving the old stream again leaves the count at 2.
  double_->drive_input(first, std::vector<float>(512).data(), 1, 512);
  EXPECT_EQ(capture_blocks_.count.load(), 2) << "the stream left behind reaches the engine no more";
  EXPECT_TRUE(eventually([&] { return events().size() == 2; }, 2.0));
  settle();
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kLost, "Microphone"},
                                                                 {Kind::kRestarted, "Microphone"}}));
  capture->close();
  EXPECT_TRUE(open_streams().empty());
}

TEST_F(Supervised, TheVirtualMicrophoneAwayStopsThePassthroughAloneAndOnlyItIsReported) {
  StreamHandle capture = open_capture();
  StreamHandle passthrough = open_passthrough();
  capture->start();
  passthrough->start();
  // Only the virtual microphone goes away; the capture, on the microphone, must keep running.
  server_->set_present(kVmic, false);
  ASSERT_TRUE(eventually([&] { return !passthrough->active(); }, 2.0));
  settle();
  EXPECT_TRUE(capture->active());
  server_->set_present(kVmic, true);
  ASSERT_TRUE(eventually([&] { return passthrough->active(); }, 2.0));
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }, 2.0));
  settle();
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kLost, "Virtual microphone"},
                                                                 {Kind::kRestarted, "Virtual microphone"}}));
  std::vector<float> out(128, 0.0f);
  // Driving the reopened duplex stream writes 1.0 into out through the same engine callback.
  for (const StreamHandle& s : open_streams())
    if (double_->record(s).duplex) double_->drive_duplex(s, std::vector<float>(128).data(), 1, out.data(), 128);
  EXPECT_EQ(out[0], 1.0f);
}

// A passthrough in one duplex stream whose microphone went away: its output runs on alone, through
// the same callback with a silent input (the clips mixed into it are still heard), until the
// microphone is back and the duplex stream is opened again; the output alone is then closed.
TEST_F(Supervised, TheMicrophoneAwayLeavesADuplexsOutputRunningAloneUntilItIsBack) {
  StreamHandle passthrough = open_passthrough();
  passthrough->start();
  server_->set_present(kMic, false);
  // With the microphone gone, an output-only stream on the virtual microphone appears and runs in
  // place of the duplex stream.
  ASSERT_TRUE(eventually([&] { return double_output() && running(double_output()); }, 2.0));
  ASSERT_EQ(open_streams().size(), 1u) << "the duplex stream is closed, its output alone runs";
  const StreamHandle alone = double_output();
  EXPECT_EQ(double_->record(alone).output_params.device, kVmic);
  std::vector<float> out(128, 0.0f);
  double_->drive_output(alone, out.data(), 128);
  EXPECT_EQ(out[0], 1.0f) << "the engine's callback fills it";

  // Stop and start on the passthrough's handle reach the output stream that runs alone.
  passthrough->stop();
  ASSERT_TRUE(eventually([&] { return !running(alone); }, 2.0)) << "the engine's requests reach it";
  passthrough->start();
  ASSERT_TRUE(eventually([&] { return running(alone); }, 2.0));

  server_->set_present(kMic, true);
  ASSERT_TRUE(eventually([&] { return passthrough->active(); }, 2.0));
  settle();
  // Once the duplex stream is open again, the output that ran alone is closed, leaving one duplex
  // stream.
  EXPECT_EQ(double_->record(alone).state, AudioDeviceDouble::StreamState::kClosed);
  ASSERT_EQ(open_streams().size(), 1u);
  EXPECT_TRUE(double_->record(open_streams()[0]).duplex);
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kLost, "Microphone"},
                                                                 {Kind::kRestarted, "Microphone"}}));
  passthrough->close();
  EXPECT_TRUE(open_streams().empty());
}

TEST_F(Supervised, TheVirtualMicrophoneAwayTakesThePassthroughsOutputAloneAndOpensItAgainByName) {
  StreamHandle input = open_passthrough_input();
  StreamHandle output = open_passthrough_output();
  input->start();
  output->start();
  const StreamHandle first = double_output();
  ASSERT_TRUE(first);
  server_->set_present(kVmic, false);
  ASSERT_TRUE(eventually([&] { return !output->active(); }, 2.0));
  settle();
  // The first output stream is closed, not moved to another device.
  EXPECT_EQ(double_->record(first).state, AudioDeviceDouble::StreamState::kClosed);
  EXPECT_TRUE(input->active()) << "the microphone keeps feeding the path";
  server_->set_present(kVmic, true);
  ASSERT_TRUE(eventually([&] { return output->active(); }, 2.0));
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }, 2.0));
  settle();
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kLost, "Virtual microphone"},
                                                                 {Kind::kRestarted, "Virtual microphone"}}));
  const StreamHandle second = double_output();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(double_->record(second).output_params.device, kVmic);
  std::vector<float> out(128, 0.0f);
  double_->drive_output(second, out.data(), 128);
  EXPECT_EQ(out[0], 1.0f) << "the engine's callback is the same";
  // 0.5 differs from both the callback's 1.0 and silence, so the check below sees whether the old
  // stream wrote anything.
  std::fill(out.begin(), out.end(), 0.5f);
  const int before = passthrough_blocks_.count.load();
  // The stream left behind reaches no callback (the count stays put) and overwrites the 0.5 with
  // 0.0.
  double_->drive_output(first, out.data(), 128);
  EXPECT_EQ(passthrough_blocks_.count.load(), before) << "the stream left behind reaches the engine no more";
  EXPECT_EQ(out[0], 0.0f) << "and plays silence";
}

TEST_F(Supervised, TheServerGoneTakesEveryDeviceAndItsReturnBringsThemBackOnceEach) {
  StreamHandle capture = open_capture();
  StreamHandle passthrough = open_passthrough();
  capture->start();
  passthrough->start();
  // Each outage: every device lost, then each back once. The headset, which has no stream, may be
  // seen back before the streams have restarted or after.
  std::vector<std::pair<Kind, std::string>> outage{
      {Kind::kLost, "Virtual microphone"},     {Kind::kLost, "Microphone"},      {Kind::kLost, "Headset"},
      {Kind::kRestarted, "Virtual microphone"}, {Kind::kRestarted, "Microphone"}, {Kind::kBack, "Headset"}};
  // Sorted by kind, then label, so the order of events within one outage does not matter.
  std::sort(outage.begin(), outage.end());
  for (std::size_t round = 0; round < 2; ++round) {
    server_->set_connected(false);
    ASSERT_TRUE(eventually([&] { return open_streams().empty(); }, 2.0));
    settle();
    server_->set_connected(true);
    ASSERT_TRUE(eventually([&] { return capture->active() && passthrough->active(); }, 2.0));
    // Counts accumulate across rounds: 6 events after the first outage, 12 after the second.
    ASSERT_TRUE(eventually([&] { return events().size() == outage.size() * (round + 1); }, 2.0));
  }
  settle();
  const std::vector<std::pair<Kind, std::string>> got = events();
  ASSERT_EQ(got.size(), 2 * outage.size());
  for (std::size_t round = 0; round < 2; ++round) {
    // Each outage's window of six events, sorted and compared, shows every device lost and back
    // exactly once per outage.
    const auto from = got.begin() + static_cast<std::ptrdiff_t>(round * outage.size());
    std::vector<std::pair<Kind, std::string>> seen(from, from + static_cast<std::ptrdiff_t>(outage.size()));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, outage) << "outage " << round + 1;
  }
}

// name becomes the suffix of the test name, open is the fixture member that opens the stream, and
// label is the watched device its report names.
struct EndingStream {
  const char* name;
  StreamHandle (Supervised::*open)();
  const char* label;  // the watched device its report names
};

class SupervisedEnding : public Supervised, public ::testing::WithParamInterface<EndingStream> {
 public:
  // Calls the chosen fixture member on this fixture.
  StreamHandle open_it() { return (this->*GetParam().open)(); }
};

TEST_P(SupervisedEnding, AStreamThatEndsWhileItsDevicesStayIsOpenedAgainAtOnce) {
  StreamHandle stream = open_it();
  stream->start();
  const StreamHandle first = open_streams()[0];
  // The stream ends while its devices stay present, so the only event expected is
  // kStreamRestarted, with no kLost.
  double_->fail_stream(first);
  ASSERT_TRUE(eventually([&] { return open_streams().size() == 1 && running(open_streams()[0]); }, 2.0));
  EXPECT_NE(open_streams()[0], first);
  ASSERT_TRUE(eventually([&] { return !events().empty(); }, 2.0));
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kStreamRestarted, GetParam().label}}));
}

// The duplex case's report names the virtual microphone, its output device, not the microphone.
INSTANTIATE_TEST_SUITE_P(Streams, SupervisedEnding,
                         ::testing::Values(EndingStream{"Duplex", &Supervised::open_passthrough, "Virtual microphone"},
                                           EndingStream{"Output", &Supervised::open_passthrough_output,
                                                        "Virtual microphone"},
                                           EndingStream{"Input", &Supervised::open_capture, "Microphone"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervised, AStreamThatCannotBeOpenedAgainIsReportedOnceAndTriedUntilItOpens) {
  StreamHandle capture = open_capture();
  capture->start();
  server_->set_present(kMic, false);
  ASSERT_TRUE(eventually([&] { return open_streams().empty(); }, 2.0));
  AudioDeviceDouble::Faults faults;
  faults.open_input = "device busy";
  // While these faults are set, every reopen of the input fails with "device busy".
  double_->set_faults(faults);
  server_->set_present(kMic, true);
  std::this_thread::sleep_for(300ms);  // several tries, 50 ms apart
  EXPECT_TRUE(open_streams().empty());
  double_->set_faults({});
  ASSERT_TRUE(eventually([&] { return capture->active(); }, 2.0));
  settle();
  const auto all = full_events();
  // kLost, then a single kRestartFailed despite several failed tries, then kRestarted.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].kind, Kind::kRestartFailed);
  EXPECT_EQ(all[1].detail, "device busy");
  EXPECT_EQ(all[2].kind, Kind::kRestarted);
}

TEST_F(Supervised, PlaysOnADeviceThatIsGoneFailAtOnceAndWorkWhenItIsBack) {
  const Clip clip = make_clip(Samples(480, 0.1f));
  server_->set_present(kHead, false);
  try {
    // Fails at once with the device index in the message, without calling the double's play.
    device_->play(clip, 48000, kHead, true);
    FAIL() << "played";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot play on device 2: the device is gone (waiting for it to come back)");
  }
  EXPECT_TRUE(double_->plays().empty()) << "the device layer below was not asked";
  server_->set_present(kHead, true);
  EXPECT_NO_THROW(device_->play(clip, 48000, kHead, true));
  EXPECT_EQ(double_->plays().size(), 1u);
}

TEST_F(Supervised, ADeviceNeverThereIsNeverReportedLost) {
  // The headset is absent before the watch starts, so its first appearance is not reported as
  // back.
  server_->set_present(kHead, false);
  // Replaces the fixture's watch list with the headset alone, so the microphone and the virtual
  // microphone report nothing.
  device_->watch_devices({{kHead, false, "Headset"}}, [this](const DeviceEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  });
  settle();
  server_->set_present(kHead, true);
  settle();
  server_->set_present(kHead, false);
  ASSERT_TRUE(eventually([&] { return !events().empty(); }, 2.0));
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::kLost, "Headset"}}));
}

// The double, but the next start waits until the test lets it go and then fails, as a start does
// while the sound server dies under it (PortAudio gives up on it at its deadline).
class StallingStartDevice : public AudioDevice {
 public:
  // Wraps the double so its streams still appear in open_streams(), while start is intercepted.
  explicit StallingStartDevice(std::shared_ptr<AudioDeviceDouble> d) : double_(std::move(d)) {}

  struct Stream : AudioStream {
    Stream(StallingStartDevice& d, StreamHandle s) : device(d), inner(std::move(s)) {}
    void start() override {
      // exchange clears the flag, so only the first start after arming stalls and stalled is set
      // once; a second set_value would throw.
      if (device.stall_next_start.exchange(false)) {
        device.stalled.set_value();
        device.released.wait();
        // Thrown after release, as a start does when the driver gives up at its deadline.
        throw DeviceError("start stream: the audio driver did not answer");
      }
      inner->start();
    }
    void stop() override { inner->stop(); }
    void close() override { inner->close(); }
    bool active() const override { return inner->active(); }
    bool failed() const override { return inner->failed(); }
    StallingStartDevice& device;
    StreamHandle inner;
  };
  StreamHandle open_input(const InputStreamParams& p, InputCallback c) override {
    // Each opening wraps the double's stream; stop, close, active and failed pass through to it.
    return std::make_shared<Stream>(*this, double_->open_input(p, std::move(c)));
  }
  ExclusiveModeSettings make_exclusive_settings() override { return double_->make_exclusive_settings(); }
  StreamHandle open_duplex(const DuplexStreamParams& p, DuplexCallback c) override {
    return std::make_shared<Stream>(*this, double_->open_duplex(p, std::move(c)));
  }
  StreamHandle open_output(const OutputStreamParams& p, OutputCallback c) override {
    return std::make_shared<Stream>(*this, double_->open_output(p, std::move(c)));
  }
  void play(const Clip& clip, int rate, DeviceIndex device, bool blocking) override {
    double_->play(clip, rate, device, blocking);
  }
  bool play_active() override { return double_->play_active(); }
  void stop_all() override { double_->stop_all(); }
  std::vector<DeviceInfo> list_devices() override { return double_->list_devices(); }

  std::shared_ptr<AudioDeviceDouble> double_;
  std::atomic<bool> stall_next_start{false};
  std::promise<void> stalled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// The server dies while the first start waits in it, and is back before the starts queued behind
// it get their turn. Those streams were opened on the connection that died: started, they would
// each wait out the driver's deadline in turn (seconds for a passthrough of two streams) and run on
// nothing. They are opened again instead, on the server that is back.
TEST_F(Supervised, StartsQueuedBehindTheServersLossOpenTheirStreamsAgain) {
  auto stalling = std::make_shared<StallingStartDevice>(double_);
  // Stops the fixture's first supervised device from watching before it is replaced.
  device_->watch_devices({}, nullptr);
  device_ = make_supervised_device(stalling, std::make_shared<DirectoryDouble>(), server_, kQuick);
  StreamHandle capture = open_capture();
  StreamHandle output = open_passthrough_output();
  StreamHandle input = open_passthrough_input();
  const std::vector<StreamHandle> opened_before = open_streams();
  stalling->stall_next_start = true;
  std::thread starter([&] {
    capture->start();
    output->start();
    input->start();
  });
  // Waits until the first start is blocked inside the wrapper, on the control thread.
  stalling->stalled.get_future().wait();
  // join returns although that start is still blocked, showing the three starts are only queued
  // requests.
  starter.join();  // requests never wait on a stuck control thread
  // The connection drops and comes back while the first start is still blocked.
  server_->set_connected(false);
  server_->set_connected(true);
  // The blocked start now throws; the starts queued behind it come next.
  stalling->release.set_value();
  ASSERT_TRUE(eventually([&] { return capture->active() && output->active() && input->active(); }, 2.0));
  // No running stream is one opened before the loss; all were opened again.
  for (const StreamHandle& s : open_streams())
    EXPECT_EQ(std::count(opened_before.begin(), opened_before.end(), s), 0) << "a stream of the dead connection runs";
}

// A layer whose streams' stop and close block until the test lets them go, as PortAudio's do on a
// device that vanished before the deadline gives up on them.
class HangingDevice : public AudioDevice {
 public:
  // Stop and close block in hang() until release; start does nothing and active is always true.
  struct Stream : AudioStream {
    explicit Stream(HangingDevice& d) : device(d) {}
    void start() override {}
    void stop() override { device.hang(); }
    void close() override { device.hang(); }
    bool active() const override { return true; }
    HangingDevice& device;
  };
  StreamHandle open_input(const InputStreamParams&, InputCallback) override { return std::make_shared<Stream>(*this); }
  ExclusiveModeSettings make_exclusive_settings() override { return {}; }
  StreamHandle open_duplex(const DuplexStreamParams&, DuplexCallback) override { return std::make_shared<Stream>(*this); }
  StreamHandle open_output(const OutputStreamParams&, OutputCallback) override { return std::make_shared<Stream>(*this); }
  void play(const Clip&, int, DeviceIndex, bool) override {}
  bool play_active() override { return false; }
  void stop_all() override {}
  std::vector<DeviceInfo> list_devices() override { return {}; }

  void hang() { released.wait(); }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(SupervisedRequests, NeverWaitLongerThanTheirBoundAndNotAtAllOnAStuckControlThread) {
  auto hanging = std::make_shared<HangingDevice>();
  // No server double, so there is no presence supervision, only requests to the hanging layer.
  auto device = make_supervised_device(hanging, std::make_shared<DirectoryDouble>(), nullptr, kQuick);
  Blocks blocks;
  InputStreamParams p;
  p.device = kMic;
  StreamHandle a = device->open_input(p, block_callback<&Blocks::on_input, InputBlock>(blocks));
  StreamHandle b = device->open_input(p, block_callback<&Blocks::on_input, InputBlock>(blocks));
  auto start = Clock::now();
  // The stop reaches the control thread, which then hangs in the stream's stop; the request gives
  // up at its bound, and the 0.2 to 0.5 second window brackets kQuick's request time.
  a->stop();
  const double first = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(first, 0.2);
  EXPECT_LT(first, 0.5);
  // A request that waited on the stuck control thread would take its whole bound; one that did not
  // wait takes a moment (on a busy machine, possibly a long one, hence each call on its own).
  const double bound = std::chrono::duration<double>(kQuick.request).count();
  const std::vector<std::pair<const char*, std::function<void()>>> later{
      {"close a", [&] { a->close(); }}, {"stop b", [&] { b->stop(); }}, {"close b", [&] { b->close(); }}};
  // The control thread is still hung in a's stop; each later request must come back before one
  // whole bound.
  for (const auto& [what, call] : later) {
    start = Clock::now();
    call();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), bound) << what << ": the control thread is stuck";
  }
  // Lets the hung stop, and whatever was queued behind it, finish before the test ends.
  hanging->release.set_value();
}

}  // namespace
}  // namespace wendrel::testing
