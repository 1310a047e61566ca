/*
 * Tests local_play, which previews a bank slot on the headset only, against the device double that
 * OutputTest sets up with a fresh engine. SetUp puts a ten-second clip of level 0.5 into slot 3,
 * and each case calls local_play and then reads the double's stop count and play records, the
 * reporter's lines, the stored playback thread and the stop flag. The cases cover previews that
 * must do nothing, stopping the worker by stop_playback or by the flag alone, a failing device,
 * overlap with a dual play, an empty clip and a refused speed. They also check a thousand previews
 * in a row and the passthrough's mixing while local_play waits on an earlier thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace wendrel::testing {
namespace {

// Rows per second at the engine's rate, so 10 * kSecond is 480000 rows.
constexpr std::size_t kSecond = 48000;

class LocalPlay : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    // Ten seconds keeps a preview played at real time still active when a case stops it.
    e_->bank.set(3, filled_clip(10 * kSecond, 0.5f));
  }
};

// A preview that must not start: no headset index, an empty slot, or a slot number outside the
// bank.
struct NothingCase {
  std::string name;
  bool headset;
  long long slot;
};

class LocalPlayNothing : public LocalPlay, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(LocalPlayNothing, LeavesEarlierPlaybackAlone) {
  // The NoHeadset case clears the index OutputTest set; the other cases keep kHead.
  if (!GetParam().headset) e_->output.head_out_idx.store(std::nullopt);
  local_play((*e_), GetParam().slot);
  EXPECT_EQ(device_->stop_all_count(), 0);
  EXPECT_EQ(e_->output.current_playback_thread.load(), nullptr);
  EXPECT_TRUE(e_->reporter.take_all().empty());
}

// Slot 5 is never filled by SetUp, which makes EmptySlot; each case is listed under its own name.
INSTANTIATE_TEST_SUITE_P(Output, LocalPlayNothing,
                         ::testing::Values(NothingCase{"NoHeadset", false, 3}, NothingCase{"EmptySlot", true, 5},
                                           NothingCase{"BelowTheSlots", true, -1},
                                           NothingCase{"AboveTheSlots", true, 10}),
                         [](const ::testing::TestParamInfo<NothingCase>& info) { return info.param.name; });

TEST_F(LocalPlay, PlaysOnTheHeadsetWithoutBlocking) {
  local_play((*e_), 3);
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[PLAY] Slot 3 -> Local (Headset Only)"}));
  auto worker = e_->output.current_playback_thread.load();
  ASSERT_NE(worker, nullptr);
  EXPECT_NE(worker->name().find("(play_local)"), std::string::npos);
  ASSERT_TRUE(worker->join(5.0));
  const auto head = plays_on(kHead);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_FALSE(head[0].blocking);
  EXPECT_TRUE(queue_rows().empty()) << "a preview never reaches the virtual microphone";
}

TEST_F(LocalPlay, StopPlaybackEndsThePreviewAndLeavesTheFlagSet) {
  device_->set_play_time_scale(1.0);
  local_play((*e_), 3);
  ASSERT_TRUE(eventually([&] { return device_->play_active(); }));
  stop_playback((*e_).output);
  ASSERT_TRUE(controller_ends());
  EXPECT_TRUE(plays_on(kHead)[0].stopped);
  EXPECT_TRUE(e_->output.stop_playback_flag.is_set());
}

TEST_F(LocalPlay, WorkerStopsTheDeviceWhenItSeesTheFlag) {
  device_->set_play_time_scale(1.0);
  local_play((*e_), 3);
  ASSERT_TRUE(eventually([&] { return device_->play_active(); }));
  // Counted after local_play's own stop, so the one more expected below can only come from the
  // worker.
  const int stops = device_->stop_all_count();
  e_->output.stop_playback_flag.set();  // no device stop: only the worker's poll can end it
  ASSERT_TRUE(controller_ends());
  EXPECT_EQ(device_->stop_all_count(), stops + 1);
  EXPECT_TRUE(plays_on(kHead)[0].stopped);
}

TEST_F(LocalPlay, WorkerFailureIsReportedAfterThePlayLine) {
  AudioDeviceDouble::Faults f;
  f.play_failing_device = kHead;
  // The failure names device 2 because kHead is 2.
  device_->set_faults(f);
  local_play((*e_), 3);
  ASSERT_TRUE(controller_ends());
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[PLAY] Slot 3 -> Local (Headset Only)",
                                                               "[ERROR] Local play error: device 2 unavailable"}));
}

TEST_F(LocalPlay, CutsTheHeadsetOfADualPlayButNotItsMixing) {
  device_->set_play_time_scale(1.0);
  // With the passthrough open, the dual play's virtual-microphone half is queued for mixing
  // instead of played on the device.
  open_passthrough();
  start_dual_play((*e_), filled_clip(10 * kSecond, 0.25f), kVmic, kHead);
  ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == 1 && queue_rows().size() == 1; }));
  local_play((*e_), 3);
  ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == 2; }));
  const auto head = plays_on(kHead);
  EXPECT_TRUE(head[0].stopped);
  EXPECT_FALSE(head[1].stopped);
  // No block has been driven, so the queued entry still holds all 480000 rows: the preview cut
  // only the headset half.
  EXPECT_EQ(queue_rows(), (std::vector<std::size_t>{10 * kSecond}));
}

TEST_F(LocalPlay, DualPlayCutsThePreview) {
  device_->set_play_time_scale(1.0);
  local_play((*e_), 3);
  ASSERT_TRUE(eventually([&] { return device_->play_active(); }));
  start_dual_play((*e_), filled_clip(kSecond, 0.25f), kVmic, kHead);
  ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == 2; }));
  EXPECT_TRUE(plays_on(kHead)[0].stopped);
}

// Each preview's worker waits at a start gate for local_play's line; a lost wake-up there leaves
// the preview silent for good (as std::atomic::wait did with MinGW's GCC 12 runtime).
TEST_F(LocalPlay, EveryPreviewInALongRunStarts) {
  // A 100-row clip keeps each preview short; the i-th headset play record proves the i-th preview
  // started.
  e_->bank.set(3, filled_clip(100, 0.5f));
  for (std::size_t i = 1; i <= 1000; ++i) {
    local_play((*e_), 3);
    ASSERT_TRUE(eventually([&] { return plays_on(kHead).size() == i; })) << "preview " << i << " never played";
  }
}

TEST_F(LocalPlay, EmptyClipStillInterruptsAndReports) {
  e_->bank.set(3, make_clip({}));
  local_play((*e_), 3);
  ASSERT_TRUE(controller_ends());
  // The one stop is the interruption local_play makes before playing; a clip of zero rows leaves
  // no play record.
  EXPECT_EQ(device_->stop_all_count(), 1);
  EXPECT_TRUE(device_->plays().empty());
  EXPECT_EQ(e_->reporter.take_all(), (std::vector<std::string>{"[PLAY] Slot 3 -> Local (Headset Only)"}));
}

TEST_F(LocalPlay, RefusedSpeedFailsToTheCallerWithTheFlagCleared) {
  // A speed of 0.0 is refused after the interruption: the call throws, and the flag, thread and
  // reporter are left clean.
  e_->config.settings.speed_multiplier.store(0.0);
  EXPECT_THROW(local_play((*e_), 3), std::exception);
  EXPECT_EQ(device_->stop_all_count(), 1);
  EXPECT_FALSE(e_->output.stop_playback_flag.is_set());
  EXPECT_EQ(e_->output.current_playback_thread.load(), nullptr);
  EXPECT_TRUE(e_->reporter.take_all().empty());
}

// The preview's bounded wait for the previous playback thread must not silence the game's
// microphone: the passthrough keeps mixing meanwhile.
TEST_F(LocalPlay, PassthroughKeepsMixingWhileThePreviewWaitsForTheLastThread) {
  StreamHandle stream = open_passthrough();
  play_audio_safe((*e_).output, filled_clip(300, 0.5f), kVmic);
  std::promise<void> release;
  // `previous` blocks until `release` is set, so local_play's bounded wait for it runs its full
  // length.
  auto previous = std::make_shared<PlaybackThread>("play_both");
  previous->start([gate = release.get_future().share()] { gate.wait(); });
  e_->output.current_playback_thread.store(previous);

  // Run on another thread, because the wait would otherwise hold this one.
  auto preview = std::async(std::launch::async, [this] { local_play((*e_), 3); });
  // The first stop shows local_play is past its interruption and into the wait.
  ASSERT_TRUE(eventually([&] { return device_->stop_all_count() == 1; }));
  // local_play is now in its wait of up to 0.1 s for `previous`.
  const std::vector<float> out = drive(stream, std::vector<float>(kBlock, 0.0f));
  EXPECT_FLOAT_EQ(out[0], 0.5f) << "the block must carry the queued clip, not the microphone alone";
  // 300 queued rows minus one block of 128 leaves 172.
  EXPECT_EQ(queue_rows(), (std::vector<std::size_t>{172}));

  // get() rethrows anything local_play threw; releasing afterwards lets `previous` end so its join
  // succeeds.
  preview.get();
  release.set_value();
  ASSERT_TRUE(previous->join(5.0));
}

}  // namespace
}  // namespace wendrel::testing
