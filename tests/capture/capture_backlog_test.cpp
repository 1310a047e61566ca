// The capture callback never waits for the ring's rows: blocks that find them held wait in the
// backlog and reach the ring, in order, with the next holder of the rows.

#include "capture/capture_backlog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "capture/capture_ring.h"
#include "capture_fixture.h"

namespace wendrel::testing {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::int64_t kRing = 480000;

// Block k carries the values k * 512 + 1 ... (k + 1) * 512 on its first channel and -1 elsewhere.
std::vector<float> numbered_block(std::size_t k, int channels = 1) {
  std::vector<float> block(kBlock * static_cast<std::size_t>(channels), -1.0f);
  for (std::size_t f = 0; f < kBlock; ++f)
    block[f * static_cast<std::size_t>(channels)] = static_cast<float>(k * kBlock + f + 1);
  return block;
}

class Backlog : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    stream_ = created_stream();
  }

  // Rows [from, from + count) of the ring, read under the lock.
  std::vector<float> rows(std::int64_t from, std::size_t count) {
    auto held = e().capture.ring.hold();
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = (*held->ring)[(from + static_cast<std::int64_t>(i)) % kRing];
    return out;
  }

  std::int64_t write_pos() { return e().capture.ring.write_pos(); }

  static std::vector<float> ramp(float first, std::size_t count) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
  }

  StreamHandle stream_;
};

TEST_F(Backlog, BlocksHeldWhileTheLockIsBusyAreStoredFirstByTheNextBlock) {
  {
    auto held = e().capture.ring.hold();
    drive(stream_, numbered_block(0));
    drive(stream_, numbered_block(1, 2), 2);  // only the first channel is kept
    EXPECT_EQ(held->write_pos, 0) << "nothing reaches the ring while the lock is held";
  }
  drive(stream_, numbered_block(2));
  EXPECT_EQ(write_pos(), static_cast<std::int64_t>(3 * kBlock));
  EXPECT_EQ(rows(0, 3 * kBlock), ramp(1.0f, 3 * kBlock));
}

TEST_F(Backlog, GrabLastStoresTheHeldBlocksBeforeFixingItsRange) {
  {
    auto held = e().capture.ring.hold();
    drive(stream_, numbered_block(0));
    drive(stream_, numbered_block(1));
  }
  Clip c = e().capture.ring.grab_last(2.0 * kBlock / SAMPLE_RATE);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ramp(1.0f, 2 * kBlock)) << "the newest frames the callback has received";
  EXPECT_EQ(write_pos(), static_cast<std::int64_t>(2 * kBlock));
}

TEST_F(Backlog, HeldBlocksWrapAtTheEndOfTheRing) {
  {
    auto held = e().capture.ring.hold();
    held->write_pos = kRing - 200;
    drive(stream_, numbered_block(0));
  }
  drive(stream_, numbered_block(1));
  EXPECT_EQ(write_pos(), static_cast<std::int64_t>(2 * kBlock - 200));
  EXPECT_EQ(rows(kRing - 200, 2 * kBlock), ramp(1.0f, 2 * kBlock));
}

// More than a second of blocks while the lock is held: the frames that do not fit are stored as
// silence where they belong and counted as lost, and every later frame lands at the row its time
// gives it.
TEST_F(Backlog, FramesBeyondItsCapacityBecomeSilenceInTheirPlace) {
  constexpr std::size_t kHeldBlocks = CaptureBacklog::kCapacityFrames / kBlock;  // 93 blocks fit
  constexpr std::size_t kDriven = kHeldBlocks + 5;
  {
    auto held = e().capture.ring.hold();
    for (std::size_t k = 0; k < kDriven; ++k) drive(stream_, numbered_block(k));
  }
  EXPECT_EQ(e().capture.ring.frames_lost(), 0u) << "counted once stored as silence";
  drive(stream_, numbered_block(kDriven));
  EXPECT_EQ(e().capture.ring.frames_lost(), (kDriven - kHeldBlocks) * kBlock);
  const std::size_t total = (kDriven + 1) * kBlock;
  EXPECT_EQ(write_pos(), static_cast<std::int64_t>(total));
  const std::vector<float> ring = rows(0, total);
  const std::size_t kept = kHeldBlocks * kBlock;
  for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(ring[i], static_cast<float>(i + 1)) << i;
  for (std::size_t i = kept; i < kDriven * kBlock; ++i) ASSERT_EQ(ring[i], 0.0f) << i;
  for (std::size_t i = kDriven * kBlock; i < total; ++i) ASSERT_EQ(ring[i], static_cast<float>(i + 1)) << i;
}

TEST_F(Backlog, AFreshRingForgetsTheHeldBlocks) {
  {
    auto held = e().capture.ring.hold();
    drive(stream_, numbered_block(0));
  }
  ASSERT_TRUE(start_capture(e().capture, *e().audio, std::nullopt));
  StreamHandle fresh = e().capture.stream.load();
  drive(fresh, numbered_block(1));
  EXPECT_EQ(write_pos(), static_cast<std::int64_t>(kBlock));
  EXPECT_EQ(rows(0, kBlock), ramp(static_cast<float>(kBlock + 1), kBlock));
}

TEST_F(Backlog, BlocksBeforeAnyRingAreDroppedEvenWhenHeld) {
  EngineState& bare = reset_engine_state_for_tests(dir_, device_, nullptr);
  {
    auto held = bare.capture.ring.hold();
    std::vector<float> block = numbered_block(0);
    capture_block(bare.capture, {block.data(), 1, kBlock, 0});
  }
  std::vector<float> block = numbered_block(1);
  capture_block(bare.capture, {block.data(), 1, kBlock, 0});
  EXPECT_EQ(bare.capture.ring.grab_last(1.0), nullptr);
  EXPECT_EQ(bare.capture.ring.write_pos(), 0);
}

}  // namespace
}  // namespace wendrel::testing
