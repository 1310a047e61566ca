#include "capture/capture_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "capture_fixture.h"

namespace wendrel::testing {
namespace {

constexpr std::int64_t kRing = 480000;

// Each row holds its own index, so any slice shows which rows it came from.
void fill_with_row_numbers(EngineState& e, std::int64_t write_pos) {
  auto rows = e.capture.ring.hold();
  std::iota(rows->ring->begin(), rows->ring->end(), 0.0f);
  rows->write_pos = write_pos;
}

TEST_F(CaptureTest, BeforeStartCaptureBlocksAreDroppedAndThereIsNothingToGrab) {
  std::vector<float> block(512, 0.5f);
  capture_block(e().capture, {block.data(), 1, 512, 0});
  EXPECT_EQ(e().capture.ring.write_pos(), 0);
  EXPECT_EQ(e().capture.ring.grab_last(3.0), nullptr);
  EXPECT_EQ(e().capture.ring.rows(), nullptr);
}

TEST_F(CaptureTest, GrabBeforeAnyBlockIsSilenceOfTheRequestedLength) {
  created_stream();
  Clip c = e().capture.ring.grab_last(3.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 144000u);
  EXPECT_TRUE(std::all_of(c->begin(), c->end(), [](float v) { return v == 0.0f; }));
}

struct StoreCase {
  const char* name;
  std::int64_t write_pos;
  std::size_t frames;
  int channels;
  std::int64_t expected_write_pos;
  std::int64_t first_row;  // row that receives the block's first stored frame
  std::size_t frames_kept;  // the newest frames of the block that remain in the ring
};

class StoreBlock : public CaptureTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreBlock, LandsAtWritePosWrapsAndAdvances) {
  const StoreCase& k = GetParam();
  StreamHandle s = created_stream();
  {
    e().capture.ring.hold()->write_pos = k.write_pos;
  }
  // Frame f carries 1 + f on channel 0 and -1 on every other channel.
  std::vector<float> block(k.frames * k.channels, -1.0f);
  for (std::size_t f = 0; f < k.frames; ++f) block[f * k.channels] = static_cast<float>(1 + f);
  drive(s, block, k.channels);

  EXPECT_EQ(e().capture.ring.write_pos(), k.expected_write_pos);
  const Clip rows = e().capture.ring.rows();
  const std::vector<float>& ring = *rows;
  const std::size_t skipped = k.frames - k.frames_kept;
  for (std::size_t i = 0; i < k.frames_kept; ++i)
    ASSERT_EQ(ring[(k.first_row + i) % kRing], static_cast<float>(1 + skipped + i)) << "frame " << i;
  if (k.frames_kept < static_cast<std::size_t>(kRing)) {
    EXPECT_EQ(ring[(k.first_row + k.frames_kept) % kRing], 0.0f) << "the row after the block is untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ring, StoreBlock,
    ::testing::Values(StoreCase{"AtTheStart", 0, 512, 1, 512, 0, 512},
                      StoreCase{"WrapsAtTheEnd", 479800, 512, 1, 312, 479800, 512},
                      StoreCase{"EndsExactlyAtTheEnd", 479488, 512, 1, 0, 479488, 512},
                      StoreCase{"KeepsTheFirstChannelOnly", 100, 512, 2, 612, 100, 512},
                      StoreCase{"FlatRunOfSamples", 7, 100, 1, 107, 7, 100},
                      StoreCase{"LongerThanTheRingKeepsTheNewest", 10, 480100, 1, 110, 110, 480000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ABlockWithNoChannelsIsDropped) {
  StreamHandle s = created_stream();
  std::vector<float> block(512, 1.0f);
  device_->drive_input(s, block.data(), 0, 512);
  EXPECT_EQ(e().capture.ring.write_pos(), 0);
}

struct GrabCase {
  const char* name;
  std::int64_t write_pos;
  double seconds;
  std::size_t expected_frames;
  std::int64_t expected_first_row;
};

class GrabLast : public CaptureTest, public ::testing::WithParamInterface<GrabCase> {};

TEST_P(GrabLast, ReturnsTheNewestFramesOldestFirst) {
  const GrabCase& k = GetParam();
  created_stream();
  fill_with_row_numbers(e(), k.write_pos);
  Clip c = e().capture.ring.grab_last(k.seconds);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), k.expected_frames);
  for (std::size_t i = 0; i < c->size(); ++i)
    ASSERT_EQ((*c)[i], static_cast<float>((k.expected_first_row + static_cast<std::int64_t>(i)) % kRing)) << i;
  if (!c->empty()) {
    EXPECT_EQ(c->back(), static_cast<float>((k.write_pos + kRing - 1) % kRing)) << "newest last";
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Ring, GrabLast,
    ::testing::Values(GrabCase{"ThreeSecondsAtStart", 0, 3.0, 144000, 336000},
                      GrabCase{"ShortlyAfterTheStart", 1000, 3.0, 144000, 337000},
                      GrabCase{"WithoutWrap", 200000, 3.0, 144000, 56000},
                      GrabCase{"TenSecondsIsTheWholeRing", 1000, 10.0, 480000, 1000},
                      GrabCase{"TwentyFiveSecondsIsCapped", 1000, 25.0, 480000, 1000},
                      GrabCase{"WholeRingFromRowZero", 0, 10.0, 480000, 0},
                      GrabCase{"TinyIsEmpty", 1000, 0.00001, 0, 0},
                      GrabCase{"ZeroIsEmpty", 1000, 0.0, 0, 0},
                      GrabCase{"NegativeIsEmpty", 1000, -3.0, 0, 0},
                      GrabCase{"MinusInfinityIsEmpty", 1000, -kInf, 0, 0},
                      GrabCase{"InfinityIsTheWholeRing", 1000, kInf, 480000, 1000},
                      GrabCase{"HugeIsTheWholeRing", 1000, 1e300, 480000, 1000},
                      GrabCase{"FractionsOfAFrameAreCutOff", 1000, 1.0 / 48000 * 2.9, 2, 998}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, GrabNaNIsAnError) {
  created_stream();
  EXPECT_THROW(e().capture.ring.grab_last(std::nan("")), std::invalid_argument);
}

TEST_F(CaptureTest, GrabbedClipSharesNothingWithTheRing) {
  created_stream();
  fill_with_row_numbers(e(), 1000);
  Clip c = e().capture.ring.grab_last(1.0);
  {
    auto rows = e().capture.ring.hold();
    std::fill(rows->ring->begin(), rows->ring->end(), -5.0f);
  }
  EXPECT_EQ(c->back(), 999.0f);
}

TEST_F(CaptureTest, RingRowsAreInStorageOrder) {
  created_stream();
  fill_with_row_numbers(e(), 1234);
  Clip rows = e().capture.ring.rows();
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRing));
  EXPECT_EQ((*rows)[0], 0.0f);
  EXPECT_EQ((*rows)[kRing - 1], static_cast<float>(kRing - 1));
}

// The callback stores a counting ramp while grab_last copies in a loop: every clip must be one
// unbroken run of the ramp, whether the writer keeps real time or races ahead of the copy (which
// forces the whole-copy path). The racing writer stores a block every 100 us, five times the real
// rate, so a reader descheduled while it holds the rows (a sanitizer build on a loaded machine)
// can overflow the callback's backlog. The frames lost then are stored as silence in their own
// rows and counted by the ring: a clip may hold that many silent samples in place of the ramp, and
// nothing else may break it.
class GrabWhileStoring : public CaptureTest, public ::testing::WithParamInterface<bool> {};

// Samples of `clip` that are silence where the ramp has none, or -1 when a sample is neither the
// ramp's value at its place nor silence. The first sound sample fixes the ramp's place.
std::int64_t silence_in_ramp(const std::vector<float>& clip, std::uint32_t wrap) {
  const auto sound = std::find_if(clip.begin(), clip.end(), [](float v) { return v != 0.0f; });
  if (sound == clip.end()) return static_cast<std::int64_t>(clip.size());
  const auto offset = static_cast<std::uint32_t>((sound - clip.begin()) % wrap);
  const std::uint32_t first = (static_cast<std::uint32_t>(*sound) + wrap - offset) % wrap;
  std::int64_t silent = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    const auto expected = static_cast<float>((first + i) % wrap);
    if (clip[i] == expected) continue;
    if (clip[i] != 0.0f) return -1;
    ++silent;
  }
  return silent;
}

TEST_P(GrabWhileStoring, ClipsAreNeverTorn) {
  const bool writer_races = GetParam();
  StreamHandle s = created_stream();
  constexpr std::uint32_t kWrap = 1u << 20;  // exact in float
  std::uint32_t next = 0;
  auto store_one = [&] {
    std::vector<float> block(512);
    for (float& v : block) v = static_cast<float>(next++ % kWrap);
    drive(s, block);
  };
  for (int b = 0; b < 940; ++b) store_one();  // the whole ring holds the ramp

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // At block rate: one 512-frame block every 10.7 ms, as the capture stream delivers them.
    const auto block_period = std::chrono::microseconds(1000000 * 512 / SAMPLE_RATE);
    auto next_block = std::chrono::steady_clock::now();
    while (!done) {
      store_one();
      if (!writer_races) {
        next_block += block_period;
        std::this_thread::sleep_until(next_block);
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  });
  int torn = 0;
  for (int round = 0; round < 60; ++round) {
    Clip c = e().capture.ring.grab_last(round % 2 ? 10.0 : 3.0);
    const std::int64_t silent = silence_in_ramp(*c, kWrap);
    const std::uint64_t lost = e().capture.ring.frames_lost();
    if (silent < 0 || static_cast<std::uint64_t>(silent) > lost) {
      ADD_FAILURE() << "clip " << round << " is torn: " << (silent < 0 ? "broken ramp" : "unreported silence")
                    << ", " << silent << " silent samples, " << lost << " frames lost";
      ++torn;
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

INSTANTIATE_TEST_SUITE_P(Ring, GrabWhileStoring, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WriterRacesAhead" : "WriterAtBlockRate"; });

}  // namespace
}  // namespace wendrel::testing
