// Both audio callbacks through every branch, driven the way the device layer drives them. Built
// with -fsanitize=realtime (the `rtsan` preset), any allocation, lock wait or system call inside
// a callback ends the run with a report; in every build the cases check what each branch does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_backlog.h"
#include "capture/capture_stream.h"
#include "capture/capture_ring.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "base/realtime.h"
#include "output/mix_queue.h"
#include "engine/engine_start.h"
#include "engine/slot_actions.h"
#include "output/passthrough.h"
#include "output/playback.h"

#include "tests/support/eventually.h"
#include "tests/support/passthrough_driver.h"
#include "tests/support/test_folder.h"

namespace wendrel::testing {
namespace {

// Device indices on the device double; the fixture opens capture on the microphone index and
// routes the virtual microphone and headset outputs to the other two.
constexpr int kMic = 0;
constexpr int kVmic = 1;
constexpr int kHead = 2;
// Frames per capture block; the ring-position checks below count in these, e.g. one block moves
// the write position from 0 to 512.
constexpr unsigned long kCaptureBlock = 512;
constexpr unsigned long kPassBlock = 128;

// A function-local static, so the captureless lambda handed to the engine's clock can read it and
// the cases can move time forward; SetUp puts it back to 1000 before each case.
std::atomic<double>& fake_now() {
  static std::atomic<double> now{1000.0};
  return now;
}

// A running engine on the device double, both streams open, driven block by block by the test.
class RealtimeCallbacks : public ::testing::Test {
 public:
  // Order matters: the engine is reset onto the double first, the output indices are stored before
  // the passthrough starts, and capture and passthrough must both open, or no case has streams to
  // drive.
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_rt");
    device_ = std::make_shared<AudioDeviceDouble>();
    device_->set_play_time_scale(0.0);
    e_ = &reset_engine_state_for_tests(dir_, device_, nullptr);
    fake_now().store(1000.0);
    e_->clock.set([] { return fake_now().load(); });
    // Still, so that a test thread kept waiting is no gap in the virtual microphone's output.
    e_->clock.set_steady([] { return 0.0; });
    e_->output.vmic_out_idx.store(kVmic);
    e_->output.head_out_idx.store(kHead);
    // ASSERT stops the case here, so the stream handles taken below are only read when both
    // streams opened.
    ASSERT_TRUE(start_capture((*e_).capture, *(*e_).audio, kMic));
    ASSERT_TRUE(start_passthrough((*e_), kMic, kVmic));
    capture_ = e_->capture.stream.load();
    passthrough_ = e_->output.passthrough.load();
    // Drops the lines posted while starting, so a case that reads the reporter sees only its own
    // messages, such as the recovery line expected first.
    e_->reporter.take_all();
  }

  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Frame count is samples divided by channels: 1024 interleaved stereo samples make 512 frames.
  void capture(const std::vector<float>& samples, int channels = 1, unsigned long status = 0) {
    device_->drive_input(capture_, samples.data(), channels, samples.size() / static_cast<std::size_t>(channels),
                         status);
  }

  // A fresh driver for each block; the state that matters lives in the device double and the
  // engine, not in the driver.
  std::vector<float> pass(const std::vector<float>& mic, int channels = 1) {
    return PassthroughDriver(device_, passthrough_).block(mic, channels);
  }
  void settle(const std::vector<float>& mic, int channels = 1) {
    PassthroughDriver(device_, passthrough_).settle(mic, channels);
  }

  std::int64_t write_pos() { return e_->capture.ring.write_pos(); }

  // Reads a raw row under the ring's hold guard; callers pass rows below the ring's length,
  // already wrapped by hand.
  float ring_row(std::int64_t row) { return (*e_->capture.ring.hold()->ring)[static_cast<std::size_t>(row)]; }

  // Takes the queue's lock for the size, the same lock the passthrough callback has to get before
  // it can mix.
  std::size_t queued() {
    return e_->output.playback_queue.access()->size();
  }

  std::filesystem::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  EngineState* e_ = nullptr;
  StreamHandle capture_;
  StreamHandle passthrough_;
};

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

// --- capture callback ------------------------------------------------------------------------

struct CaptureBranch {
  const char* name;
  void (*run)(RealtimeCallbacks& t);
};

// Each parameter is a named function run on the shared fixture, so every capture branch gets a
// fresh engine.
class CaptureCallbackBranch : public RealtimeCallbacks, public ::testing::WithParamInterface<CaptureBranch> {};

TEST_P(CaptureCallbackBranch, RunsWithinTheRealTimeRules) { GetParam().run(*this); }

// Declared before the instantiation so the value list below can name them.
void stores_a_mono_block(RealtimeCallbacks& t);
void keeps_the_first_channel(RealtimeCallbacks& t);
void wraps_at_the_end(RealtimeCallbacks& t);
void keeps_the_newest_of_a_huge_block(RealtimeCallbacks& t);
void drops_a_block_without_channels(RealtimeCallbacks& t);
void holds_a_block_while_the_lock_is_busy(RealtimeCallbacks& t);
void loses_what_the_backlog_cannot_hold(RealtimeCallbacks& t);
void counts_overflows_in_a_run(RealtimeCallbacks& t);
void starts_a_new_run_after_a_pause(RealtimeCallbacks& t);
void overflow_run_starts_a_recovery(RealtimeCallbacks& t);

// The name lambda turns each case's name field into the test name in the output.
INSTANTIATE_TEST_SUITE_P(Realtime, CaptureCallbackBranch,
                         ::testing::Values(CaptureBranch{"StoresAMonoBlock", stores_a_mono_block},
                                           CaptureBranch{"KeepsTheFirstChannel", keeps_the_first_channel},
                                           CaptureBranch{"WrapsAtTheEndOfTheRing", wraps_at_the_end},
                                           CaptureBranch{"KeepsTheNewestOfAHugeBlock", keeps_the_newest_of_a_huge_block},
                                           CaptureBranch{"DropsABlockWithoutChannels", drops_a_block_without_channels},
                                           CaptureBranch{"HoldsABlockWhileTheLockIsBusy", holds_a_block_while_the_lock_is_busy},
                                           CaptureBranch{"LosesWhatTheBacklogCannotHold", loses_what_the_backlog_cannot_hold},
                                           CaptureBranch{"CountsOverflowsInARun", counts_overflows_in_a_run},
                                           CaptureBranch{"StartsANewRunAfterAPause", starts_a_new_run_after_a_pause},
                                           CaptureBranch{"OverflowRunStartsARecovery", overflow_run_starts_a_recovery}),
                         [](const auto& info) { return std::string(info.param.name); });

void stores_a_mono_block(RealtimeCallbacks& t) {
  t.capture(constant(kCaptureBlock, 0.5f));
  EXPECT_EQ(t.write_pos(), 512);
  EXPECT_EQ(t.ring_row(511), 0.5f);
}

void keeps_the_first_channel(RealtimeCallbacks& t) {
  // Interleaved stereo: every first-channel sample is 0.25, every second-channel one -1, so a ring
  // row of 0.25 shows only channel one was kept; the position still counts 512 frames, not 1024
  // samples.
  std::vector<float> stereo(2 * kCaptureBlock, -1.0f);
  for (std::size_t f = 0; f < kCaptureBlock; ++f) stereo[2 * f] = 0.25f;
  t.capture(stereo, 2);
  EXPECT_EQ(t.write_pos(), 512);
  EXPECT_EQ(t.ring_row(0), 0.25f);
}

void wraps_at_the_end(RealtimeCallbacks& t) {
  // 200 rows before the end of a ring of 480000: a block of 512 fills rows 479800 to 479999 and
  // wraps its other 312 into rows 0 to 311, so the write position becomes 312.
  t.e_->capture.ring.hold()->write_pos = 479800;
  t.capture(constant(kCaptureBlock, 0.75f));
  EXPECT_EQ(t.write_pos(), 312);
  EXPECT_EQ(t.ring_row(479999), 0.75f);
  EXPECT_EQ(t.ring_row(311), 0.75f);
}

void keeps_the_newest_of_a_huge_block(RealtimeCallbacks& t) {
  // 480100 frames, 100 more than the ring holds; only the newest 480000 stay, so the position ends
  // at 480100 mod 480000 = 100 and the final sample is row 99.
  std::vector<float> huge(480100, 0.0f);
  huge.back() = 1.0f;
  t.capture(huge);
  EXPECT_EQ(t.write_pos(), 100);
  EXPECT_EQ(t.ring_row(99), 1.0f);
}

void drops_a_block_without_channels(RealtimeCallbacks& t) {
  std::vector<float> block(kCaptureBlock, 1.0f);
  // A block with zero channels and a block with no data both leave the ring untouched.
  t.device_->drive_input(t.capture_, block.data(), 0, kCaptureBlock);
  t.device_->drive_input(t.capture_, nullptr, 1, kCaptureBlock);
  EXPECT_EQ(t.write_pos(), 0);
}

void holds_a_block_while_the_lock_is_busy(RealtimeCallbacks& t) {
  {
    // Holding the ring's guard makes the callback's lock attempt fail, so the block goes to the
    // backlog rather than waiting.
    auto reader = t.e_->capture.ring.hold();
    t.capture(constant(kCaptureBlock, 0.1f));
  }
  EXPECT_EQ(t.write_pos(), 0);
  // With the lock free again, the held 0.1 block lands first at rows 0 to 511 and this 0.2 block
  // at 512 to 1023.
  t.capture(constant(kCaptureBlock, 0.2f));  // stores the held block first
  EXPECT_EQ(t.write_pos(), 1024);
  EXPECT_EQ(t.ring_row(0), 0.1f);
  EXPECT_EQ(t.ring_row(512), 0.2f);
}

void loses_what_the_backlog_cannot_hold(RealtimeCallbacks& t) {
  // Two blocks more than the backlog's capacity, so at least one held block cannot be kept.
  const std::size_t blocks = CaptureBacklog::kCapacityFrames / kCaptureBlock + 2;
  {
    auto reader = t.e_->capture.ring.hold();
    for (std::size_t k = 0; k < blocks; ++k) t.capture(constant(kCaptureBlock, 0.3f));
  }
  t.capture(constant(kCaptureBlock, 0.4f));  // stores the held blocks and the lost ones as silence
  // Every block is accounted for: the held ones, the lost ones as zeros, then the 0.4 block. Row
  // stored - 513 is the last frame before the 0.4 block, and its zero shows a lost block was
  // written as silence.
  const auto stored = static_cast<std::int64_t>((blocks + 1) * kCaptureBlock);
  EXPECT_EQ(t.write_pos(), stored);
  EXPECT_EQ(t.ring_row(0), 0.3f);
  EXPECT_EQ(t.ring_row(stored - 513), 0.0f);
  EXPECT_EQ(t.ring_row(stored - 1), 0.4f);
}

void counts_overflows_in_a_run(RealtimeCallbacks& t) {
  for (int k = 0; k < 3; ++k) {
    // Each overflow comes one second after the last; a count of 3 shows these stay in one run, and
    // the underflow bit in the status does not stop the count.
    fake_now().store(fake_now().load() + 1.0);
    t.capture(constant(kCaptureBlock, 0.0f), 1, kInputOverflow | kOutputUnderflow);
  }
  EXPECT_EQ(t.e_->capture.overflow.count.load(), 3);
}

void starts_a_new_run_after_a_pause(RealtimeCallbacks& t) {
  t.capture(constant(kCaptureBlock, 0.0f), 1, kInputOverflow);
  t.capture(constant(kCaptureBlock, 0.0f), 1, kInputOverflow);
  // Moving the clock a full OVERFLOW_WINDOW past the second overflow makes the third begin a new
  // run, so the count restarts at 1.
  fake_now().store(fake_now().load() + OVERFLOW_WINDOW);
  t.capture(constant(kCaptureBlock, 0.0f), 1, kInputOverflow);
  EXPECT_EQ(t.e_->capture.overflow.count.load(), 1);
}

void overflow_run_starts_a_recovery(RealtimeCallbacks& t) {
  EngineState& e = *t.e_;
  const StreamHandle& stream = t.capture_;
  // Starting the stream here makes its start count 1, so a count of 2 later can only come from the
  // recovery.
  stream->start();
  // Reaching OVERFLOW_THRESHOLD clears the count and triggers a restart; the restart is polled
  // with eventually because it completes outside the callback.
  for (int k = 0; k < OVERFLOW_THRESHOLD; ++k) t.capture(constant(kCaptureBlock, 0.0f), 1, kInputOverflow);
  EXPECT_EQ(e.capture.overflow.count.load(), 0);
  EXPECT_TRUE(eventually([&] { return t.device_->record(stream).start_count == 2; }));
  const std::vector<std::string> lines = e.reporter.take_all();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], rt_message_text(RtMessage::kOverflowRecovery));
}

// --- passthrough callback --------------------------------------------------------------------

struct PassBranch {
  const char* name;
  void (*run)(RealtimeCallbacks& t);
};

class PassthroughCallbackBranch : public RealtimeCallbacks, public ::testing::WithParamInterface<PassBranch> {};

TEST_P(PassthroughCallbackBranch, RunsWithinTheRealTimeRules) { GetParam().run(*this); }

// Queues a clip of `rows` equal samples for the virtual microphone through the engine's playback
// path.
void queue_clip(std::size_t rows, float value) { play_audio_safe(engine().output, make_clip(Samples(rows, value)), kVmic); }

// The microphone passes the rate corrector's filter; a steady level comes out within this.
constexpr float kThroughFilter = 1e-5f;

void mirrors_the_microphone(RealtimeCallbacks& t) {
  // Volume 2 on a steady 0.25 microphone: 0.25 × 2 = 0.5 once settle has run the rate corrector's
  // filter to its steady level.
  t.e_->config.settings.mic_volume.store(2.0);
  t.settle(constant(kPassBlock, 0.25f));
  const std::vector<float> out = t.pass(constant(kPassBlock, 0.25f));
  EXPECT_NEAR(out[0], 0.5f, kThroughFilter);
}

void averages_the_input_channels(RealtimeCallbacks& t) {
  std::vector<float> stereo(2 * kPassBlock);
  for (std::size_t f = 0; f < kPassBlock; ++f) {
    stereo[2 * f] = 0.2f;
    stereo[2 * f + 1] = 0.4f;
  }
  t.settle(stereo, 2);
  // The two channels, 0.2 and 0.4, average to 0.3 in the mono output.
  EXPECT_NEAR(t.pass(stereo, 2)[0], 0.3f, kThroughFilter);
}

void silence_without_input(RealtimeCallbacks& t) {
  // A block taken with nothing fed in comes out as silence.
  EXPECT_EQ(PassthroughDriver(t.device_, t.passthrough_).take()[0], 0.0f);
}

void mixes_the_head_clip(RealtimeCallbacks& t) {
  t.settle(constant(kPassBlock, 0.25f));
  queue_clip(300, 0.5f);
  // Microphone 0.25 plus clip 0.5 gives 0.75 at the block's last frame; the 300-row clip outlasts
  // the 128-frame block, so it is still queued.
  EXPECT_NEAR(t.pass(constant(kPassBlock, 0.25f))[127], 0.75f, kThroughFilter);
  EXPECT_EQ(t.queued(), 1u);
}

void ends_a_clip_inside_the_block_and_drops_a_short_one(RealtimeCallbacks& t) {
  // The 100-row clip ends at frame 99; the 5-row clip adds nothing at frame 100, and after one
  // block neither is queued.
  queue_clip(100, 0.5f);
  queue_clip(5, 0.5f);
  const std::vector<float> out = t.pass(constant(kPassBlock, 0.0f));
  EXPECT_FLOAT_EQ(out[99], 0.5f);
  EXPECT_FLOAT_EQ(out[100], 0.0f);
  EXPECT_EQ(t.queued(), 0u);
}

void trims_the_queue_to_five(RealtimeCallbacks& t) {
  // Seven queued clips, each longer than one block; after one callback the queue holds exactly
  // kMaxEntries.
  for (int k = 0; k < 7; ++k) queue_clip(1000, 0.1f);
  t.pass(constant(kPassBlock, 0.0f));
  EXPECT_EQ(t.queued(), MixQueue::kMaxEntries);
}

void carries_the_microphone_alone_while_the_lock_is_busy(RealtimeCallbacks& t) {
  t.settle(constant(kPassBlock, 0.25f));
  queue_clip(300, 0.5f);
  {
    // While the test holds the queue's lock, the callback cannot reach the clip and passes the
    // microphone alone at 0.25; once released, the next block mixes in the clip for 0.75.
    auto producer = t.e_->output.playback_queue.access();
    EXPECT_NEAR(t.pass(constant(kPassBlock, 0.25f))[0], 0.25f, kThroughFilter);
  }
  EXPECT_NEAR(t.pass(constant(kPassBlock, 0.25f))[0], 0.75f, kThroughFilter);
}

// A stall: a second of the microphone arrives at once. The path drops the excess (with its
// crossfade), posts its line, and plays on.
void catches_up_after_a_stall(RealtimeCallbacks& t) {
  PassthroughDriver d(t.device_, t.passthrough_);
  const std::vector<float> mic = constant(kPassBlock, 0.25f);
  d.settle(mic);
  // 300 blocks fed and none taken leave 38400 frames waiting; the 500 normal blocks that follow
  // have to drop some of them to catch up.
  for (int b = 0; b < 300; ++b) d.feed(mic);
  for (int b = 0; b < 500; ++b) d.block(mic);
  EXPECT_GT(t.e_->output.path.stats().dropped_frames, 0u);
}

// The backlog a sound server kept while the process was stalled is discarded as it arrives.
void discards_a_stale_backlog(RealtimeCallbacks& t) {
  PassthroughDriver d(t.device_, t.passthrough_);
  const std::vector<float> mic = constant(kPassBlock, 0.25f);
  d.settle(mic);
  d.feed(mic, 1, 1.0);
  // Exactly one block's worth, 128 frames, is counted dropped.
  EXPECT_EQ(t.e_->output.path.stats().dropped_frames, kPassBlock);
}

// More than the ring holds: the blocks that find no room are lost whole.
void loses_what_the_ring_cannot_hold(RealtimeCallbacks& t) {
  PassthroughDriver d(t.device_, t.passthrough_);
  const std::vector<float> mic = constant(kPassBlock, 0.25f);
  // kRingFrames / 128 + 1 blocks fed with none taken: the last finds no room and is counted as a
  // single overflow.
  for (std::size_t b = 0; b <= PassthroughPath::kRingFrames / kPassBlock; ++b) d.feed(mic);
  EXPECT_EQ(t.e_->output.path.stats().input_overflows, 1u);
}

// The microphone stops: the path plays what it has, fades out, and refills with silence.
void refills_when_the_microphone_stops(RealtimeCallbacks& t) {
  PassthroughDriver d(t.device_, t.passthrough_);
  const std::vector<float> mic = constant(kPassBlock, 0.25f);
  d.settle(mic);
  // Ten blocks taken after the feed stops use up what was buffered; the next comes out as zero and
  // the refill shows in inserted_frames.
  for (int b = 0; b < 10; ++b) d.take();
  EXPECT_EQ(d.take()[0], 0.0f);
  EXPECT_GT(t.e_->output.path.stats().inserted_frames, 0u);
}

void silences_non_finite_samples(RealtimeCallbacks& t) {
  std::vector<float> mic = constant(kPassBlock, 0.25f);
  // A NaN and an infinity in the first two samples; every output sample across the settle span has
  // to be finite.
  mic[0] = std::numeric_limits<float>::quiet_NaN();
  mic[1] = std::numeric_limits<float>::infinity();
  for (int b = 0; b < PassthroughDriver::kSettleBlocks; ++b)
    for (float v : t.pass(mic)) ASSERT_TRUE(std::isfinite(v));
  // Nothing of them stays in the rate corrector's filter.
  t.settle(constant(kPassBlock, 0.25f));
  EXPECT_NEAR(t.pass(constant(kPassBlock, 0.25f))[0], 0.25f, kThroughFilter);
  // An infinite volume gives silence rather than an infinite output.
  t.e_->config.settings.mic_volume.store(std::numeric_limits<double>::infinity());
  EXPECT_EQ(t.pass(constant(kPassBlock, 0.25f))[0], 0.0f);
}

void fades_out_after_a_stop(RealtimeCallbacks& t) {
  // A 48000-row clip, far longer than the blocks played here, so the stop lands mid-clip.
  queue_clip(48000, 0.5f);
  t.pass(constant(kPassBlock, 0.0f));
  stop_playback(t.e_->output);
  const std::vector<float> falling = t.pass(constant(kPassBlock, 0.0f));
  // The block after the stop falls but stays above zero, so the fade is longer than one block; it
  // ends in the next.
  EXPECT_LT(falling[kPassBlock - 1], falling[0]);
  EXPECT_GT(falling[kPassBlock - 1], 0.0f);
  t.pass(constant(kPassBlock, 0.0f));  // the fade ends in this block
  EXPECT_EQ(t.queued(), 0u);
  t.settle(constant(kPassBlock, 0.25f));
  // After the fade the microphone passes as before, at 0.25.
  EXPECT_NEAR(t.pass(constant(kPassBlock, 0.25f))[0], 0.25f, kThroughFilter);
}

// Same pattern as the capture cases: each named function runs on a fresh fixture.
INSTANTIATE_TEST_SUITE_P(
    Realtime, PassthroughCallbackBranch,
    ::testing::Values(PassBranch{"MirrorsTheMicrophone", mirrors_the_microphone},
                      PassBranch{"AveragesTheInputChannels", averages_the_input_channels},
                      PassBranch{"SilenceWithoutInput", silence_without_input},
                      PassBranch{"MixesTheHeadClip", mixes_the_head_clip},
                      PassBranch{"EndsAClipInsideTheBlockAndDropsAShortOne", ends_a_clip_inside_the_block_and_drops_a_short_one},
                      PassBranch{"TrimsTheQueueToFive", trims_the_queue_to_five},
                      PassBranch{"CarriesTheMicrophoneAloneWhileTheLockIsBusy",
                                 carries_the_microphone_alone_while_the_lock_is_busy},
                      PassBranch{"CatchesUpAfterAStall", catches_up_after_a_stall},
                      PassBranch{"DiscardsAStaleBacklog", discards_a_stale_backlog},
                      PassBranch{"LosesWhatTheRingCannotHold", loses_what_the_ring_cannot_hold},
                      PassBranch{"RefillsWhenTheMicrophoneStops", refills_when_the_microphone_stops},
                      PassBranch{"FadesOutAfterAStop", fades_out_after_a_stop},
                      PassBranch{"SilencesNonFiniteSamples", silences_non_finite_samples}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the sanitizer itself --------------------------------------------------------------------

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define WENDREL_HAS_RTSAN 1
#endif
#endif

#ifdef WENDREL_HAS_RTSAN
// What the callbacks must never do, inside a function marked like them: the sanitizer has to end
// the process, or the cases above would prove nothing. The compile-time check would refuse them,
// hence the exemption.
void allocates_in_real_time() noexcept WENDREL_NONBLOCKING {
  // The markers exempt this body from the compile-time check, so only the sanitizer at run time
  // can catch the allocation.
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  void* volatile p = std::malloc(64);
  std::free(p);
  WENDREL_UNCHECKED_EFFECTS_END
}

// A plain std::mutex at namespace scope; its try_lock never waits, so the unlock is what the
// sanitizer has to report.
std::mutex g_plain_mutex;
void unlocks_a_plain_mutex_in_real_time() noexcept WENDREL_NONBLOCKING {
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  if (g_plain_mutex.try_lock()) g_plain_mutex.unlock();
  WENDREL_UNCHECKED_EFFECTS_END
}

TEST(RealtimeSanitizer, EndsTheProcessOnAnAllocationInACallback) {
  // The threadsafe style re-runs the test binary for the child, since the parent process may
  // already have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must die with output matching "RealtimeSanitizer", proving the sanitizer is active
  // in this build.
  EXPECT_DEATH(allocates_in_real_time(), "RealtimeSanitizer");
}

TEST(RealtimeSanitizer, EndsTheProcessOnAPlainMutexUnlockInACallback) {
  // The same check for a mutex unlock inside a function marked nonblocking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unlocks_a_plain_mutex_in_real_time(), "RealtimeSanitizer");
}
#endif

}  // namespace
}  // namespace wendrel::testing
