/*
 * Tests the capture stream on the device double. It covers how start_capture opens a stream and
 * resets the ring, and how the overflow counter asks for a restart once ten overflows arrive
 * without a five-second gap. It also covers the restart worker's timing and ordering,
 * recover_capture_stream under device faults, and how recovery meets shutdown_engine. Tests feed
 * blocks with drive or through a captured callback, move the engine clock through fake_now, and
 * read the double's stream record and the reporter's lines. Restarts run off the test thread, so
 * counts are polled with eventually before they are checked.
 */
#include "capture/capture_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "capture/capture_ring.h"
#include "capture_fixture.h"
#include "base/reporter.h"
#include "engine/shutdown.h"

namespace wendrel::testing {
namespace {

// kDetected is the line the real-time path reports when it asks for a restart; kRestarted is the
// line a successful restart prints.
const std::string kDetected = rt_message_text(RtMessage::kOverflowRecovery);
const std::string kRestarted = "[AUTO-RECOVERY] Capture stream restarted successfully";

// Each helper fills one field of Faults; set_faults then makes the matching device call fail with
// that text.
AudioDeviceDouble::Faults fault_on_open(const char* text) {
  AudioDeviceDouble::Faults f;
  f.open_input = text;
  return f;
}
AudioDeviceDouble::Faults fault_on_stop(const char* text) {
  AudioDeviceDouble::Faults f;
  f.stop = text;
  return f;
}
AudioDeviceDouble::Faults fault_on_start(const char* text) {
  AudioDeviceDouble::Faults f;
  f.start = text;
  return f;
}

// Counts exact, whole-line matches only.
long count_of(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

TEST_F(CaptureTest, StartCaptureOpensAStoppedMonoStreamOnTheMicrophone) {
  // The device index 4 reaches the stream's input parameters unchanged.
  EXPECT_TRUE(start_capture(e().capture, *e().audio, 4));
  StreamHandle s = e().capture.stream.load();
  ASSERT_TRUE(s);
  auto rec = device_->record(s);
  EXPECT_EQ(rec.input_params.device, DeviceIndex{4});
  EXPECT_EQ(rec.input_params.channels, 1);
  EXPECT_EQ(rec.input_params.sample_rate, 48000);
  EXPECT_EQ(rec.input_params.frames_per_block, 512u);
  EXPECT_EQ(rec.state, AudioDeviceDouble::StreamState::kStopped);
  EXPECT_EQ(lines(), std::vector<std::string>{"[OK] Capture stream created"});
}

TEST_F(CaptureTest, StartCaptureAlwaysBeginsWithAFreshSilentRing) {
  StreamHandle s = created_stream();
  // A block of 0.75 is stored first, so the all-silent ring below shows that even a failed start
  // replaced the ring.
  drive(s, std::vector<float>(512, 0.75f));
  device_->set_faults(fault_on_open("no such device"));
  EXPECT_FALSE(start_capture(e().capture, *e().audio, 99));
  EXPECT_EQ(e().capture.ring.write_pos(), 0);
  const Clip ring = e().capture.ring.rows();
  // 480000 rows, ten seconds at 48000 Hz.
  ASSERT_EQ(ring->size(), 480000u);
  EXPECT_TRUE(std::all_of(ring->begin(), ring->end(), [](float v) { return v == 0.0f; }));
}

TEST_F(CaptureTest, StartCaptureFailureIsReportedAndLeavesSilenceToGrab) {
  device_->set_faults(fault_on_open("no such device"));
  EXPECT_FALSE(start_capture(e().capture, *e().audio, 99));
  EXPECT_EQ(e().capture.stream.load(), nullptr);
  EXPECT_EQ(lines(), std::vector<std::string>{"[ERROR] Capture creation failed: no such device"});
  Clip c = e().capture.ring.grab_last(3.0);
  ASSERT_TRUE(c);
  // 3 s at 48000 Hz is 144000 frames of silence.
  EXPECT_EQ(c->size(), 144000u);
  EXPECT_TRUE(std::all_of(c->begin(), c->end(), [](float v) { return v == 0.0f; }));
}

struct OverflowCase {
  const char* name;
  std::vector<double> gaps;  // seconds before each overflow
  std::int64_t expected_count;
  int expected_restarts;
};

class OverflowRun : public CaptureTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(OverflowRun, RestartsOncePerRunOfTen) {
  const OverflowCase& k = GetParam();
  StreamHandle s = created_stream();
  s->start();
  // Drains the creation line so that only restart lines are counted.
  lines();
  for (double gap : k.gaps) {
    // Each overflow is stamped with the clock after moving it on by its gap.
    fake_now().store(fake_now().load() + gap);
    drive(s, std::vector<float>(512, 0.1f), 1, kInputOverflow);
  }
  // The count falls back to zero on the tenth overflow of a run: ten quick ones leave 0 and eleven
  // leave 1. A gap of 5.0 s starts a new run at 1, while 4.99 s keeps the run going.
  EXPECT_EQ(e().capture.overflow.count.load(), k.expected_count);
  EXPECT_EQ(e().capture.overflow.timestamp.load(), fake_now().load());
  // Every block is stored whatever its status: write_pos is 512 per block, taken modulo the ring.
  EXPECT_EQ(e().capture.ring.write_pos(), static_cast<std::int64_t>(512 * k.gaps.size()) % 480000) << "every block is stored";

  // Restarts run asynchronously, so this polls until the expected number of starts has happened.
  EXPECT_TRUE(eventually([&] { return device_->record(s).start_count == 1 + k.expected_restarts; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // long enough for one restart too many
  auto rec = device_->record(s);
  EXPECT_EQ(rec.stop_count, k.expected_restarts);
  EXPECT_EQ(rec.start_count, 1 + k.expected_restarts);
  EXPECT_EQ(rec.state, AudioDeviceDouble::StreamState::kRunning);
  std::vector<std::string> printed = lines();
  EXPECT_EQ(count_of(printed, kDetected), k.expected_restarts);
  EXPECT_EQ(count_of(printed, kRestarted), k.expected_restarts);
  if (k.expected_restarts > 0) {
    EXPECT_EQ(printed.front(), kDetected) << "the detection comes before its restart";
  }
}

// quick(n) is n gaps of 0.1 s; then appends one more gap to a list.
std::vector<double> quick(int n) { return std::vector<double>(static_cast<std::size_t>(n), 0.1); }
std::vector<double> then(std::vector<double> gaps, double gap) {
  gaps.push_back(gap);
  return gaps;
}

// Twenty quick overflows make two runs of ten, each ending in a reset and a restart, so the count
// ends at 0 after two restarts.
INSTANTIATE_TEST_SUITE_P(
    Capture, OverflowRun,
    ::testing::Values(OverflowCase{"NineAreNotEnough", quick(9), 9, 0},
                      OverflowCase{"TenQuickOnesRestartOnce", quick(10), 0, 1},
                      OverflowCase{"TheEleventhCountsOneAgain", quick(11), 1, 1},
                      OverflowCase{"AGapOfFiveSecondsStartsANewRun", then(quick(9), 5.0), 1, 0},
                      OverflowCase{"AGapJustUnderFiveSecondsContinuesTheRun", then(quick(9), 4.99), 0, 1},
                      OverflowCase{"TwoRunsCloseTogetherRestartTwice", quick(20), 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class OtherStatus : public CaptureTest, public ::testing::WithParamInterface<unsigned long> {};

// Three overflows set the count and stamp. A second later, twenty blocks with a status lacking the
// input-overflow bit change neither, yet all 23 blocks are stored, 23 * 512 rows.
TEST_P(OtherStatus, IsStoredAndNotCounted) {
  StreamHandle s = created_stream();
  for (int i = 0; i < 3; ++i) drive(s, std::vector<float>(512, 0.1f), 1, kInputOverflow);
  const double stamp = e().capture.overflow.timestamp.load();
  fake_now().store(fake_now().load() + 1.0);
  for (int i = 0; i < 20; ++i) drive(s, std::vector<float>(512, 0.2f), 1, GetParam());
  EXPECT_EQ(e().capture.overflow.count.load(), 3);
  EXPECT_EQ(e().capture.overflow.timestamp.load(), stamp);
  EXPECT_EQ(e().capture.ring.write_pos(), 23 * 512);
  EXPECT_EQ(count_of(lines(), kDetected), 0);
}

// Includes no status at all and a mix of two other flags.
INSTANTIATE_TEST_SUITE_P(Capture, OtherStatus,
                         ::testing::Values(0ul, kInputUnderflow, kOutputUnderflow, kOutputOverflow, kPrimingOutput,
                                           kInputUnderflow | kOutputOverflow));

TEST_F(CaptureTest, AnOverflowAmongOtherConditionsCounts) {
  StreamHandle s = created_stream();
  // The input-overflow bit counts even when other flags are set with it.
  drive(s, std::vector<float>(512), 1, kInputUnderflow | kInputOverflow | kOutputUnderflow);
  EXPECT_EQ(e().capture.overflow.count.load(), 1);
}

// Records the order of stop and start calls, so overlapping restarts show as two stops in a row.
class SequenceDevice : public AudioDevice {
 public:
  // Every call is noted, and active always reports true, so the recorded sequence is the only
  // thing the test checks.
  struct Stream : AudioStream {
    explicit Stream(SequenceDevice& d) : device(d) {}
    void start() override { device.note("start"); }
    void stop() override { device.note("stop"); }
    void close() override { device.note("close"); }
    bool active() const override { return true; }
    SequenceDevice& device;
  };
  // Keeps the callback, so the test can call it directly with any status.
  StreamHandle open_input(const InputStreamParams&, InputCallback cb) override {
    callback = std::move(cb);
    return std::make_shared<Stream>(*this);
  }
  // Only input streams are used; every other kind of stream throws.
  ExclusiveModeSettings make_exclusive_settings() override { throw DeviceError("none"); }
  StreamHandle open_duplex(const DuplexStreamParams&, DuplexCallback) override { throw DeviceError("none"); }
  StreamHandle open_output(const OutputStreamParams&, OutputCallback) override { throw DeviceError("none"); }
  void play(const Clip&, int, DeviceIndex, bool) override {}
  bool play_active() override { return false; }
  void stop_all() override {}
  std::vector<DeviceInfo> list_devices() override { return {}; }

  // Locked because the restart worker notes its calls from its own thread.
  void note(const char* call) {
    std::lock_guard lock(mutex);
    calls.emplace_back(call);
  }
  std::vector<std::string> sequence() {
    std::lock_guard lock(mutex);
    return calls;
  }

  InputCallback callback;
  std::mutex mutex;
  std::vector<std::string> calls;
};

// The worker looks for requests only now and then, yet the restart keeps its half second after
// the overflows that asked for it, measured on the steady clock whatever the engine's clock says.
TEST_F(CaptureTest, TheRestartComesHalfASecondAfterTheOverflowsAskedForIt) {
  StreamHandle s = created_stream();
  s->start();
  for (int i = 0; i < 10; ++i) {
    fake_now().store(fake_now().load() + 0.1);
    // Ten overflows 0.1 s apart on the engine clock form one run and ask for one restart.
    drive(s, std::vector<float>(512, 0.1f), 1, kInputOverflow);
  }
  // Taken after the tenth overflow has been stored, so the measured delay can only be shorter than
  // the true one.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return device_->record(s).stop_count == 1; }));
  // 490 ms leaves 10 ms of slack under the half second for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(490));
}

TEST_F(CaptureTest, RestartsRequestedTogetherRunOneAfterTheOther) {
  auto device = std::make_shared<SequenceDevice>();
  EngineState& state = reset_engine_state_for_tests(dir_, device, std::make_shared<ProgrammaticHotkeyService>());
  state.clock.set([] { return fake_now().load(); });
  ASSERT_TRUE(start_capture(state.capture, *state.audio, std::nullopt));
  std::vector<float> block(512);
  // Twenty overflows ask for two restarts and the extra thread adds a third. The six calls must
  // alternate, with no stop before the previous start.
  for (int i = 0; i < 20; ++i) device->callback({block.data(), 1, 512, kInputOverflow});
  std::thread extra([&state] { recover_capture_stream(state.capture); });
  extra.join();
  // Waits for all six calls, because the worker's restarts finish after the extra thread has
  // returned.
  EXPECT_TRUE(eventually([&] { return device->sequence().size() == 6; }));
  EXPECT_EQ(device->sequence(), (std::vector<std::string>{"stop", "start", "stop", "start", "stop", "start"}));
}

TEST_F(CaptureTest, RecoveryRestartsTheSameStreamAndRecordingContinues) {
  StreamHandle s = created_stream();
  s->start();
  // Three plain blocks, then ten overflows; all 13 are stored, giving 13 * 512 rows.
  for (int i = 0; i < 3; ++i) drive(s, std::vector<float>(512, 0.1f));
  for (int i = 0; i < 10; ++i) drive(s, std::vector<float>(512, 0.2f), 1, kInputOverflow);
  ASSERT_TRUE(eventually([&] { return device_->record(s).start_count == 2; }));
  EXPECT_EQ(e().capture.stream.load(), s);
  EXPECT_EQ(device_->record(s).state, AudioDeviceDouble::StreamState::kRunning);
  EXPECT_EQ(e().capture.ring.write_pos(), 13 * 512);
  drive(s, std::vector<float>(512, 0.3f));
  EXPECT_EQ(e().capture.ring.write_pos(), 14 * 512);
  // 14 * 512 frames is exactly everything stored. The oldest is 0.1 from before the restart and
  // the newest 0.3 from after it, so the ring was kept.
  Clip c = e().capture.ring.grab_last(14 * 512 / 48000.0);
  EXPECT_EQ(c->front(), 0.1f);
  EXPECT_EQ(c->back(), 0.3f);
}

TEST_F(CaptureTest, RecoveryWithoutAStreamWaitsAndDoesNothing) {
  const auto before = std::chrono::steady_clock::now();
  recover_capture_stream(e().capture);
  // Even with no stream, the first wait of at least half a second still happens.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_TRUE(lines().empty());
  // try_lock succeeding shows that the recovery released streams_lock.
  ASSERT_TRUE(e().streams_lock.try_lock());
  e().streams_lock.unlock();
}

struct RestartFault {
  const char* name;
  AudioDeviceDouble::Faults faults;
  int expected_start_count;
  AudioDeviceDouble::StreamState expected_state;
};

class RecoveryFailure : public CaptureTest, public ::testing::WithParamInterface<RestartFault> {};

TEST_P(RecoveryFailure, IsReportedOnceAndNotRetried) {
  StreamHandle s = created_stream();
  s->start();
  lines();
  // Faults are set after the stream has started, so only the restart's calls fail.
  device_->set_faults(GetParam().faults);
  recover_capture_stream(e().capture);
  EXPECT_EQ(lines(), std::vector<std::string>{"[AUTO-RECOVERY] Failed to restart stream: device gone"});
  // A stop fault leaves the stream running on its single start; a start fault comes after a
  // successful stop, leaving it stopped.
  EXPECT_EQ(device_->record(s).start_count, GetParam().expected_start_count);
  EXPECT_EQ(device_->record(s).state, GetParam().expected_state);
  EXPECT_EQ(e().capture.stream.load(), s);
}

INSTANTIATE_TEST_SUITE_P(Capture, RecoveryFailure,
                         ::testing::Values(RestartFault{"Stop", fault_on_stop("device gone"), 1, AudioDeviceDouble::StreamState::kRunning},
                                           RestartFault{"Start", fault_on_start("device gone"), 1, AudioDeviceDouble::StreamState::kStopped}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ShutdownWaitsForARestartThatHasBegun) {
  StreamHandle s = created_stream();
  s->start();
  lines();
  std::thread recovery([this] { recover_capture_stream(e().capture); });
  ASSERT_TRUE(eventually([&] { return device_->record(s).stop_count == 1; }));  // in its 0.2 s pause
  // shutdown_engine waits for the restart already under way, then closes the stream and clears it.
  shutdown_engine(e());
  recovery.join();
  auto rec = device_->record(s);
  EXPECT_EQ(rec.start_count, 2) << "the restart finished before the stream was closed";
  EXPECT_EQ(rec.state, AudioDeviceDouble::StreamState::kClosed);
  EXPECT_EQ(e().capture.stream.load(), nullptr);
  // The restart line falls between shutdown's two lines, because shutdown waits for the restart
  // before it completes.
  EXPECT_EQ(lines(), (std::vector<std::string>{"[ENGINE] Shutting down...", kRestarted, "[ENGINE] Shutdown complete"}));
}

TEST_F(CaptureTest, ARecoveryAfterShutdownFindsNoStream) {
  StreamHandle s = created_stream();
  s->start();
  lines();
  std::thread recovery([this] { recover_capture_stream(e().capture); });  // still in its first wait
  // Shutdown clears the stream during recovery's first wait, so recovery finds none: no second
  // start and no recovery line.
  shutdown_engine(e());
  recovery.join();
  auto rec = device_->record(s);
  EXPECT_EQ(rec.start_count, 1);
  EXPECT_EQ(rec.state, AudioDeviceDouble::StreamState::kClosed);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"}));
}

}  // namespace
}  // namespace wendrel::testing
