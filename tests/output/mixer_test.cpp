/*
 * Tests how the passthrough mixes clips queued for the virtual microphone onto the microphone, one
 * block of kBlock = 128 frames at a time. Clips hold values that encode their clip and row, so
 * each output frame shows which row of which clip landed there. MixerTable builds each expected
 * block from a list of segments and compares the queue's remaining rows after every block.
 * MixerStop checks the 240-frame fade after stop_playback and that clips queued later play whole.
 * The remaining tests cover channel averaging, reading the mic volume, a held queue lock, entries
 * queued with no passthrough running, and who releases a finished clip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace wendrel::testing {
namespace {

// Distinct, exactly representable values: which clip and which row landed on which output frame.
float clip_value(std::size_t clip, std::size_t row) {
  // Clip 1, row 3 gives 2 + 3/1024 = 2.0029296875; the integer part names the clip and the
  // fraction the row.
  return static_cast<float>(clip + 1) + static_cast<float>(row) / 1024.0f;
}
// The microphone reaches the output through the rate corrector's filter, which passes a steady
// level to within a few parts in a million; the clips are added after it, exactly.
float mic_value(std::size_t) { return 0.25f; }
// Tolerance per frame, since the microphone passes through the filter and is not exact.
constexpr float kThroughFilter = 1e-5f;

Clip numbered_clip(std::size_t clip, std::size_t rows) {
  Samples s(rows);
  for (std::size_t r = 0; r < rows; ++r) s[r] = clip_value(clip, r);
  return make_clip(std::move(s));
}

std::vector<float> mic_block() {
  std::vector<float> m(kBlock);
  for (std::size_t f = 0; f < kBlock; ++f) m[f] = mic_value(f);
  return m;
}

// Output frames [out_from, out_from + count) carry rows [row_from, ...) of queued clip `clip`.
struct Segment {
  // Segment {0, 44, 0, 256} means output frames 0 to 43 carry rows 256 to 299 of clip 0.
  std::size_t out_from, count, clip, row_from;
};
struct BlockExpectation {
  std::vector<Segment> mixed;               // empty: the microphone alone
  std::vector<std::size_t> rows_left_after;  // the queue after the block, oldest first
};
struct MixerCase {
  std::string name;
  std::vector<std::size_t> clip_rows;  // queued before the first block, in this order
  double mic_volume;
  std::vector<BlockExpectation> blocks;
};

// Starts with the microphone times its volume on every frame, then adds each segment's clip rows
// onto its frames.
std::vector<float> expected_block(const BlockExpectation& b, double mic_volume) {
  std::vector<float> out(kBlock);
  for (std::size_t f = 0; f < kBlock; ++f) out[f] = mic_value(f) * static_cast<float>(mic_volume);
  for (const Segment& s : b.mixed)
    for (std::size_t i = 0; i < s.count; ++i) out[s.out_from + i] += clip_value(s.clip, s.row_from + i);
  return out;
}

class MixerTable : public OutputTest, public ::testing::WithParamInterface<MixerCase> {};

TEST_P(MixerTable, MixesTheHeadEntryBlockByBlock) {
  const MixerCase& c = GetParam();
  // Stored before the passthrough opens, so the settling blocks already run at the case's volume.
  e_->config.settings.mic_volume.store(c.mic_volume);
  StreamHandle stream = open_passthrough(mic_block());
  // All clips are queued before the first block, and clip k carries numbered values for k.
  for (std::size_t k = 0; k < c.clip_rows.size(); ++k) play_audio_safe((*e_).output, numbered_clip(k, c.clip_rows[k]), kVmic);

  for (std::size_t b = 0; b < c.blocks.size(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b + 1));
    const std::vector<float> out = drive(stream, mic_block());
    const std::vector<float> want = expected_block(c.blocks[b], c.mic_volume);
    // ASSERT stops at the first wrong frame, so one bad block reports one frame instead of 128.
    for (std::size_t f = 0; f < kBlock; ++f) ASSERT_NEAR(out[f], want[f], kThroughFilter) << "frame " << f;
    EXPECT_EQ(queue_rows(), c.blocks[b].rows_left_after);
  }
}

// Traced from the table, a 300-row clip gives 128, 128 and 44 rows and leaves 172, 44, then
// nothing, so the fourth block is the microphone alone. A block never continues into the next
// entry: 150 then 140 plays 22 rows and then waits a block for the 140. A 133-row clip loses its
// last 5 rows, and with {50, 5, 200} the 5-row entry is dropped. With six entries, clip 0 is gone
// and the block plays clip 1.
INSTANTIATE_TEST_SUITE_P(
    Passthrough, MixerTable,
    ::testing::Values(
        MixerCase{"ClipOf300RowsEndsInsideTheThirdBlock", {300}, 1.0,
                  {{{{0, 128, 0, 0}}, {172}}, {{{0, 128, 0, 128}}, {44}}, {{{0, 44, 0, 256}}, {}}, {{}, {}}}},
        MixerCase{"ClipOf256RowsIsRemovedWithItsSecondBlock", {256}, 1.0,
                  {{{{0, 128, 0, 0}}, {128}}, {{{0, 128, 0, 128}}, {}}, {{}, {}}}},
        MixerCase{"RemainderOfFiveRowsIsNeverPlayed", {133}, 1.0, {{{{0, 128, 0, 0}}, {}}, {{}, {}}}},
        MixerCase{"ShortEntryBehindAUsedUpHeadIsDropped", {50, 5, 200}, 1.0,
                  {{{{0, 50, 0, 0}}, {200}}, {{{0, 128, 2, 0}}, {72}}}},
        MixerCase{"SixEntriesLoseTheOneBeingPlayed", {200, 150, 140, 130, 129, 128}, 1.0,
                  {{{{0, 128, 1, 0}}, {22, 140, 130, 129, 128}}}},
        MixerCase{"QueuedClipsPlayOneAfterTheOther", {150, 140}, 1.0,
                  {{{{0, 128, 0, 0}}, {22, 140}},
                   {{{0, 22, 0, 128}}, {140}},
                   {{{0, 128, 1, 0}}, {12}},
                   {{{0, 12, 1, 128}}, {}}}},
        MixerCase{"MicVolumeZeroCarriesTheClipAlone", {300}, 0.0, {{{{0, 128, 0, 0}}, {172}}}},
        MixerCase{"MicVolumeZeroWithAnEmptyQueueIsSilence", {}, 0.0, {{{}, {}}}},
        MixerCase{"MicVolumeScalesOnlyTheMicrophone", {200}, 0.5, {{{{0, 128, 0, 0}}, {72}}}}),
    [](const ::testing::TestParamInfo<MixerCase>& info) { return info.param.name; });

// A stop while clips are queued: what was queued fades out over 5 ms and is dropped; what is
// queued afterwards plays whole, from the block after the fade.
struct StopCase {
  std::string name;
  std::vector<std::size_t> before;  // clips of level 0.5 queued, then one block, then the stop
  std::vector<std::size_t> between;  // level 0.5, queued after one more block; a second stop follows
  std::size_t after_rows;            // a numbered clip queued last (0: none)
  std::size_t after_starts;          // the block, counted from the first stop, it starts in
};

class MixerStop : public OutputTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MixerStop, FadesWhatWasQueuedAndPlaysWhatCameLater) {
  // 240 frames is 5 ms at 48000 frames a second.
  constexpr std::size_t kFade = 240;  // 5 ms
  constexpr float kLevel = 0.5f;
  const StopCase& c = GetParam();
  // A silent microphone at volume zero leaves only the queued audio in the output.
  e_->config.settings.mic_volume.store(0.0);
  StreamHandle stream = open_passthrough();
  const std::vector<float> mic(kBlock, 0.0f);
  for (std::size_t rows : c.before) play_audio_safe((*e_).output, filled_clip(rows, kLevel), kVmic);
  // One block is played first so that the stop lands while the clips are sounding.
  drive(stream, mic);

  stop_playback((*e_).output);
  std::vector<float> heard = drive(stream, mic);
  if (!c.between.empty()) {
    for (std::size_t rows : c.between) play_audio_safe((*e_).output, filled_clip(rows, kLevel), kVmic);
    stop_playback((*e_).output);
  }
  if (c.after_rows > 0) play_audio_safe((*e_).output, numbered_clip(0, c.after_rows), kVmic);
  // Stops at whichever is longer: three blocks, or the later clip plus one block of silence after
  // it. For 300 rows starting in block 2 that is max(384, 684) frames, so six blocks (768 frames)
  // are driven.
  while (heard.size() < std::max<std::size_t>(3 * kBlock, c.after_starts * kBlock + c.after_rows + kBlock)) {
    const auto out = drive(stream, mic);
    heard.insert(heard.end(), out.begin(), out.end());
  }

  // With no later clip, every frame after the fade must be silent.
  const std::size_t after_from = c.after_rows > 0 ? c.after_starts * kBlock : heard.size();
  float level = c.before.empty() ? 0.0f : kLevel;
  for (std::size_t f = 0; f < std::min(kFade, after_from); ++f) {
    ASSERT_LE(heard[f], level) << "frame " << f << ": the fade only falls";
    // Each step may fall by at most 0.5/240; the factor 1.0001 absorbs float rounding.
    ASSERT_LE(level - heard[f], kLevel / kFade * 1.0001f) << "frame " << f << ": a step steeper than the fade";
    level = heard[f];
  }
  for (std::size_t f = std::min(kFade, after_from); f < heard.size(); ++f) {
    const std::size_t row = f - after_from;
    // Past the fade: silence until the later clip's block, then its rows exactly, then silence
    // again.
    const float want = f >= after_from && row < c.after_rows ? clip_value(0, row) : 0.0f;
    ASSERT_FLOAT_EQ(heard[f], want) << "frame " << f;
  }
  EXPECT_TRUE(queue_rows().empty());
}

// In StopWithNothingQueuedChangesNothing nothing fades, so the later clip starts in block 1. In
// the cases with something to fade, the fade spans blocks 0 and 1 (240 frames), so the clip starts
// in block 2.
INSTANTIATE_TEST_SUITE_P(
    Passthrough, MixerStop,
    ::testing::Values(StopCase{"OneLongClip", {48000}, {}, 0, 0},
                      StopCase{"ClipEndingInsideTheFadeHandsTheRampOn", {150, 48000}, {}, 0, 0},
                      StopCase{"AllQueuedClipsGo", {48000, 48000, 48000}, {}, 0, 0},
                      StopCase{"ClipQueuedAfterTheStopPlaysWhole", {48000}, {}, 300, 2},
                      StopCase{"SecondStopKeepsTheRampGoing", {48000}, {48000}, 300, 2},
                      StopCase{"StopWithNothingQueuedChangesNothing", {}, {}, 300, 1}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

using Mixer = OutputTest;

TEST_F(Mixer, MicrophoneIsTheAverageOfItsChannels) {
  // Left channel 0.25 and right -0.75 average to -0.25.
  std::vector<float> stereo(2 * kBlock);
  for (std::size_t f = 0; f < kBlock; ++f) {
    stereo[2 * f] = 0.25f;
    stereo[2 * f + 1] = -0.75f;
  }
  StreamHandle stream = open_passthrough(stereo, 2);
  const std::vector<float> out = drive(stream, stereo, 2);
  for (float v : out) ASSERT_NEAR(v, -0.25f, kThroughFilter);
}

TEST_F(Mixer, MicVolumeIsReadAfreshEachBlock) {
  const std::vector<float> mic(kBlock, 0.5f);
  StreamHandle stream = open_passthrough(mic);
  EXPECT_NEAR(drive(stream, mic)[0], 0.5f, kThroughFilter);
  e_->config.settings.mic_volume.store(2.0);
  // Volume 2.0 doubles the 0.5 microphone to 1.0 on the very next block.
  EXPECT_NEAR(drive(stream, mic)[0], 1.0f, kThroughFilter);
}

TEST_F(Mixer, BusyLockCarriesTheMicrophoneAloneAndLeavesTheQueue) {
  StreamHandle stream = open_passthrough(mic_block());
  play_audio_safe((*e_).output, numbered_clip(0, 300), kVmic);
  {
    // While this guard holds the queue's lock, the block is the microphone alone and the queue is
    // left untouched.
    auto held = e_->output.playback_queue.access();
    const std::vector<float> out = drive(stream, mic_block());
    for (std::size_t f = 0; f < kBlock; ++f) ASSERT_NEAR(out[f], mic_value(f), kThroughFilter);
  }
  EXPECT_EQ(queue_rows(), (std::vector<std::size_t>{300}));
  const std::vector<float> out = drive(stream, mic_block());
  EXPECT_NEAR(out[0], mic_value(0) + clip_value(0, 0), kThroughFilter);
  EXPECT_EQ(queue_rows(), (std::vector<std::size_t>{172}));
}

TEST_F(Mixer, EntriesQueuedWithoutAPassthroughStayUntilOneRuns) {
  // With no passthrough stream yet, each of the seven clips is played on the device.
  for (std::size_t k = 0; k < 7; ++k) play_audio_safe((*e_).output, numbered_clip(k, 300), kVmic);
  // No passthrough stream yet: the clips go to the device, nothing is queued.
  EXPECT_TRUE(queue_rows().empty());
  EXPECT_EQ(plays_on(kVmic).size(), 7u);

  StreamHandle stream = open_passthrough(mic_block());
  for (std::size_t k = 0; k < 7; ++k) play_audio_safe((*e_).output, numbered_clip(k, 300), kVmic);
  e_->output.passthrough.store(nullptr);  // as after shutdown: nothing consumes or trims the queue
  EXPECT_EQ(queue_rows().size(), 7u);

  e_->output.passthrough.store(stream);
  const std::vector<float> out = drive(stream, mic_block());
  // After one block, clips 0 and 1 are gone, the block starts clip 2, and five entries remain: 172
  // rows of clip 2 and four untouched clips.
  EXPECT_NEAR(out[0], mic_value(0) + clip_value(2, 0), kThroughFilter);
  EXPECT_EQ(queue_rows(), (std::vector<std::size_t>{172, 300, 300, 300, 300}));
}

TEST(MixQueueOwnership, TheMixerNeverReleasesAClip) {
  MixQueue q;
  // 130 rows fill one 128-frame block and leave 2, which that block drops.
  Clip clip = make_clip(Samples(130, 0.5f));
  std::weak_ptr<const Samples> watch = clip;
  q.push(std::move(clip));
  std::vector<float> out(kBlock, 0.0f);
  q.mix_into(out.data(), kBlock);  // 2 rows left: dropped in this block
  EXPECT_EQ(q.size(), 0u);
  // The queue still holds the finished clip after mix_into; only take_finished hands it to the
  // caller.
  EXPECT_FALSE(watch.expired()) << "a finished clip must be released by a producer, not by the callback";
  std::vector<Clip> finished;
  q.take_finished(finished);
  ASSERT_EQ(finished.size(), 1u);
  finished.clear();
  // Clearing `finished` drops the last reference, so the clip is freed on this thread.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace wendrel::testing
