// The passthrough's delay through the device double, in simulated time: the microphone's and the
// virtual microphone's streams each run on their own clock, block by block, as fast as the path can
// take them. A click every quarter second of the microphone is found again in what the virtual
// microphone plays, to the fraction of a frame, so every click's delay is known.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "output_fixture.h"

namespace wendrel::testing {
namespace {

constexpr double kRate = SAMPLE_RATE;
constexpr double kPeriodMs = 1000.0 * kBlock / kRate;
constexpr double kTargetMs = 10.0;
constexpr std::size_t kClickEvery = SAMPLE_RATE / 4;

// An hour of blocks takes the plain build half a minute; under a sanitizer, which slows the rate
// corrector tenfold, ten minutes of them show the same.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(realtime_sanitizer)
#define WENDREL_SLOW_BUILD 1
#endif
#endif
#ifdef WENDREL_SLOW_BUILD
constexpr double kDriftSeconds = 600.0;
#else
constexpr double kDriftSeconds = 3600.0;
#endif
constexpr double kLateSeconds = kDriftSeconds / 6.0;

std::atomic<double>& simulated_now() {
  static std::atomic<double> now{0.0};
  return now;
}

struct Click {
  double at;        // seconds of the simulation when the virtual microphone played it
  double delay_ms;  // from its capture by the microphone
};

struct Event {
  double from;          // seconds into the run
  double output_stall;  // the virtual microphone's callbacks stop this long (the device loses the time)
  double mic_stops;     // the microphone stops delivering for this long
};

struct DelayCase {
  std::string name;
  double mic_ppm;  // the microphone's clock against the virtual microphone's
  double seconds;
  std::optional<Event> event;
  int catch_up_lines = 0;  // "[WARN] Passthrough fell behind ..." lines the run prints
  // Blocks each stream hands over or takes at once, as a sound server's period does: the blocks of
  // a burst are all due at its start.
  std::uint64_t in_burst = 1;
  std::uint64_t out_burst = 1;
  // Every late_every seconds one of the microphone's bursts is handed over late_by seconds late (a
  // sound server's thread or the callback's was kept waiting), its audio captured on time.
  double late_every = 0.0;
  double late_by = 0.0;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

// Drives both streams in simulated time and collects every click the virtual microphone plays.
class SimulatedPassthrough : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    simulated_now().store(0.0);
    e_->clock.set_steady([] { return simulated_now().load(); });
    e_->output.path.set_target_ms(kTargetMs);
    ASSERT_TRUE(start_passthrough(*e_, kMic, kVmic));
    e_->output.passthrough.load()->start();
  }

  void run(const DelayCase& c, double from_s, double to_s) {
    PassthroughDriver d(device_, e_->output.passthrough.load());
    const double in_period = kBlock / (kRate * (1.0 + c.mic_ppm * 1e-6));
    const double out_period = kBlock / kRate;
    std::vector<float> mic(kBlock);
    std::vector<float> out(kBlock);
    while (true) {
      // The first block of each stream is due one period after the start; the output runs a
      // third of a period behind the microphone.
      const auto burst_start = [](std::uint64_t blocks, std::uint64_t burst) {
        return static_cast<double>(blocks / burst * burst);
      };
      double t_in = (burst_start(in_blocks_, c.in_burst) + static_cast<double>(c.in_burst)) * in_period;
      if (c.late_every > 0.0) {
        const double k = std::floor(t_in / c.late_every);
        if (k >= 1.0 && t_in - k * c.late_every < static_cast<double>(c.in_burst) * in_period) t_in += c.late_by;
      }
      const double t_out =
          (burst_start(out_blocks_, c.out_burst) + static_cast<double>(c.out_burst) / 3.0) * out_period + stalled_;
      const double t = std::min(t_in, t_out);
      if (t >= to_s) return;
      simulated_now().store(t);
      if (t_in <= t_out) {
        const bool stopped = c.event && t >= c.event->from && t < c.event->from + c.event->mic_stops;
        for (std::size_t f = 0; f < kBlock; ++f) {
          const std::uint64_t frame = in_blocks_ * kBlock + f;
          const std::uint64_t phase = frame % kClickEvery;
          mic[f] = phase == 0 ? 0.5f : (phase == 1 || phase == kClickEvery - 1) ? 0.25f : 0.0f;
        }
        if (!stopped) d.feed(mic);
        ++in_blocks_;
        continue;
      }
      if (c.event && c.event->output_stall > 0 && !stall_done_ && t >= c.event->from) {
        stalled_ += c.event->output_stall;
        stall_done_ = true;
        continue;
      }
      device_->drive_output(d.output(), out.data(), kBlock);
      if (t >= from_s) find_clicks(out, t, in_period);
      ++out_blocks_;
    }
  }

  // Clicks are three-frame triangles; the output's peak, refined by a parabola through its
  // neighbours, places each one to a fraction of a frame.
  void find_clicks(const std::vector<float>& out, double block_time, double in_period) {
    for (std::size_t f = 0; f < kBlock; ++f) {
      history_[0] = history_[1];
      history_[1] = history_[2];
      history_[2] = out[f];
      ++out_frames_;
      if (!(history_[1] > 0.3f && history_[1] >= history_[0] && history_[1] > history_[2])) continue;
      const double denom = history_[0] - 2.0 * history_[1] + history_[2];
      const double offset = denom != 0.0 ? 0.5 * (history_[0] - history_[2]) / denom : 0.0;
      const double played = block_time + (static_cast<double>(f) - 1.0 + offset) / kRate;
      // Which click: the one captured last before it was played.
      const double frames_by_then = played / in_period * kBlock;
      const double click_frame = std::floor(frames_by_then / kClickEvery) * kClickEvery;
      const double captured = click_frame * in_period / kBlock;
      clicks_.push_back({played, (played - captured) * 1000.0});
    }
  }

  std::vector<Click> clicks_;
  std::uint64_t in_blocks_ = 0;
  std::uint64_t out_blocks_ = 0;
  std::uint64_t out_frames_ = 0;
  double stalled_ = 0.0;
  bool stall_done_ = false;
  float history_[3] = {0, 0, 0};
};

// --- clock drift: an hour of each ------------------------------------------------------------

class ClockDrift : public SimulatedPassthrough, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ClockDrift, HoldsTheDelayForAnHourWithoutDropouts) {
  const DelayCase& c = GetParam();
  constexpr double kSettle = 120.0;
  run(c, 0.0, kSettle);
  const PassthroughStats settled = e_->output.path.stats();
  clicks_.clear();
  run(c, kSettle, c.seconds);
  const PassthroughStats end = e_->output.path.stats();

  ASSERT_GT(clicks_.size(), (c.seconds - kSettle) * 3.5) << "a click every quarter second";
  double sum = 0.0;
  for (const Click& k : clicks_) {
    sum += k.delay_ms;
    ASSERT_NEAR(k.delay_ms, kTargetMs, kPeriodMs) << "click at " << k.at << " s";
  }
  EXPECT_NEAR(sum / static_cast<double>(clicks_.size()), kTargetMs, 1.0);
  EXPECT_EQ(end.dropped_frames, settled.dropped_frames);
  EXPECT_EQ(end.inserted_frames, settled.inserted_frames);
  // The correction settles on the drift, give or take the converter's own small error of rate.
  EXPECT_NEAR(end.correction_ppm, c.mic_ppm, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Passthrough, ClockDrift,
                         ::testing::Values(DelayCase{"MicrophoneFasterBy500ppm", 500.0, kDriftSeconds, std::nullopt},
                                           DelayCase{"MicrophoneSlowerBy500ppm", -500.0, kDriftSeconds, std::nullopt},
                                           DelayCase{"SameClock", 0.0, kDriftSeconds, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// --- the virtual microphone's stream stalls --------------------------------------------------

class OutputStall : public SimulatedPassthrough, public ::testing::WithParamInterface<DelayCase> {
 protected:
  std::uint64_t inserted_at_start_ = 0;
};

TEST_P(OutputStall, TheDelayIsBackWithinHalfASecond) {
  const DelayCase& c = GetParam();
  const double stall_at = c.event->from;
  run(c, 0.0, 5.0);
  inserted_at_start_ = e_->output.path.stats().inserted_frames;
  run(c, 5.0, c.seconds);
  double before = 0.0;
  int n = 0;
  for (const Click& k : clicks_)
    if (k.at > stall_at - 10.0 && k.at < stall_at) before += k.delay_ms, ++n;
  ASSERT_GT(n, 0);
  before /= n;
  const double stall_end = stall_at + c.event->output_stall;
  int after = 0;
  for (const Click& k : clicks_) {
    if (k.at < stall_end + 0.5) continue;
    ++after;
    EXPECT_NEAR(k.delay_ms, before, 10.0) << "click at " << k.at << " s";
    // A stall shorter than the controller's jump is worked off by the rate correction instead.
    if (k.at > stall_end + 30.0) {
      EXPECT_NEAR(k.delay_ms, kTargetMs, kPeriodMs) << "click at " << k.at << " s";
    }
  }
  EXPECT_GT(after, 20);
  EXPECT_EQ(e_->output.path.stats().inserted_frames, inserted_at_start_) << "no dropout after the stall";
  // A catch-up the size of a late callback is routine on a busy machine and not worth a line.
  std::vector<std::string> lines;
  e_->reporter.drain([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[WARN] Passthrough fell behind by "); }),
            c.catch_up_lines)
      << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Passthrough, OutputStall,
                         ::testing::Values(DelayCase{"OneBlock", 0.0, 100.0, Event{60.0, kBlock / kRate, 0.0}},
                                           DelayCase{"TenBlocks", 0.0, 100.0, Event{60.0, 10 * kBlock / kRate, 0.0}},
                                           DelayCase{"OneSecond", 0.0, 100.0, Event{60.0, 1.0, 0.0}, 1}),
                         [](const auto& info) { return info.param.name; });

// --- the automatic target, devices that move audio in bursts ---------------------------------

class BurstyDevices : public SimulatedPassthrough, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(BurstyDevices, TheAutomaticTargetRunsCleanAfterItsFirstSecondAndNoHigherThanTheBursts) {
  const DelayCase& c = GetParam();
  e_->output.path.set_target_ms(std::nullopt);
  // The first second learns the bursts, and may run dry while it does.
  run(c, 0.0, 1.0);
  const PassthroughStats learnt = e_->output.path.stats();
  clicks_.clear();
  run(c, 1.0, c.seconds);
  const PassthroughStats s = e_->output.path.stats();
  // A dry ring fades out what it had and fades the audio back in after the refill: a click there
  // is lost to the game.
  EXPECT_EQ(s.output_underflows, learnt.output_underflows) << "the ring ran dry";
  EXPECT_GE(clicks_.size(), static_cast<std::size_t>((c.seconds - 1.1) * 4.0)) << "a click every quarter second";
  const double bursts_ms = kPeriodMs * static_cast<double>(c.in_burst + c.out_burst);
  EXPECT_LE(s.target_ms, bursts_ms + 5.0) << "the lowest target that runs cleanly";
  for (const Click& k : clicks_) {
    if (k.at > 3.0) {
      EXPECT_LE(k.delay_ms, bursts_ms + 5.0 + kPeriodMs) << "click at " << k.at << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passthrough, BurstyDevices,
    ::testing::Values(DelayCase{"BlockByBlock", 0.0, 10.0, std::nullopt, 0, 1, 1},
                      DelayCase{"MicrophoneIn10msPeriods", 0.0, 10.0, std::nullopt, 0, 4, 1},
                      DelayCase{"VirtualMicrophoneIn10msPeriods", 0.0, 10.0, std::nullopt, 0, 1, 4},
                      DelayCase{"BothIn10msPeriods", 0.0, 10.0, std::nullopt, 0, 4, 4},
                      DelayCase{"BothIn21msPeriods", 0.0, 10.0, std::nullopt, 0, 8, 8}),
    [](const auto& info) { return info.param.name; });

// A microphone whose bursts now and then come a few milliseconds late, as on a desktop whose
// sound server or callback thread waits for the processor: the margin the automatic target keeps
// covers the usual lateness, and a ring that still ran dry raises it for minutes, so that the same
// lateness is not a dropout again and again over an evening.
class LateBursts : public SimulatedPassthrough, public ::testing::WithParamInterface<std::pair<DelayCase, int>> {};

TEST_P(LateBursts, RunDryAtMostOnceOrTwice) {
  const auto& [c, most_dry] = GetParam();
  e_->output.path.set_target_ms(std::nullopt);
  run(c, 0.0, 1.0);
  const PassthroughStats learnt = e_->output.path.stats();
  run(c, 1.0, c.seconds);
  const PassthroughStats s = e_->output.path.stats();
  EXPECT_LE(s.output_underflows - learnt.output_underflows, static_cast<std::uint64_t>(most_dry));
  EXPECT_LE(s.target_ms, kPeriodMs * static_cast<double>(c.in_burst + c.out_burst) + 1000.0 * c.late_by + 5.0)
      << "no more than the lateness asks for";
}

INSTANTIATE_TEST_SUITE_P(
    Passthrough, LateBursts,
    ::testing::Values(std::pair{DelayCase{"By3msEvery2s", 0.0, kLateSeconds, std::nullopt, 0, 4, 1, 2.0, 0.003}, 0},
                      std::pair{DelayCase{"By6msEvery2s", 0.0, kLateSeconds, std::nullopt, 0, 4, 1, 2.0, 0.006}, 2},
                      std::pair{DelayCase{"By6msEvery50s", 0.0, kLateSeconds, std::nullopt, 0, 4, 1, 50.0, 0.006}, 2}),
    [](const auto& info) { return info.param.first.name; });

// --- what is not a late burst ----------------------------------------------------------------

// Things that run the ring dry without a burst of a running device coming late. None of them may
// raise the automatic target's reserve: it used to rise by 2 ms at each, and fall by 1 ms in five
// minutes, so ten server restarts kept the game's microphone 20 ms later for hours.
struct Disturbance {
  enum class Kind {
    kHostTarget,  // the host holds a 2 ms target for a while, then goes back to automatic
    kOutage,      // both devices go away (a sound server restarting); the microphone is back last
    kFreeze,      // the engine's process stands still; the microphone's audio waits at the server
  };
  std::string name;
  Kind kind;
  double seconds;
  int times;
};

void PrintTo(const Disturbance& c, std::ostream* os) { *os << c.name; }

// The microphone in a sound server's 10 ms periods, the virtual microphone block by block, in
// simulated time, with the clicks' delays as the game hears them.
class SimulatedStreams : public OutputTest {
 protected:
  static constexpr unsigned long kInBlock = 512;  // a sound server's 10 ms periods
  static constexpr double kInPeriod = kInBlock / kRate;
  static constexpr double kOutPeriod = kBlock / kRate;

  void SetUp() override {
    OutputTest::SetUp();
    simulated_now().store(0.0);
    e_->clock.set_steady([] { return simulated_now().load(); });
    e_->output.path.set_target_ms(std::nullopt);
    ASSERT_TRUE(start_passthrough(*e_, kMic, kVmic));
    e_->output.passthrough.load()->start();
    driver_.emplace(device_, e_->output.passthrough.load());
  }

  // Runs both streams until `until`; the microphone delivers nothing before mic_from_, the virtual
  // microphone takes nothing before out_from_, and while held_ the microphone's blocks wait.
  void run_until(double until) {
    std::vector<float> mic(kInBlock);
    std::vector<float> out(kBlock);
    while (true) {
      const double t_in = static_cast<double>(in_blocks_ + 1) * kInPeriod;
      const double t_out = std::max(static_cast<double>(out_blocks_) * kOutPeriod + kOutPeriod / 3.0 + lost_, out_from_);
      const double t = std::min(t_in, t_out);
      if (t >= until) return;
      simulated_now().store(t);
      if (t_in <= t_out) {
        for (std::size_t f = 0; f < kInBlock; ++f) {
          const std::uint64_t phase = (in_blocks_ * kInBlock + f) % kClickEvery;
          mic[f] = phase == 0 ? 0.5f : (phase == 1 || phase == kClickEvery - 1) ? 0.25f : 0.0f;
        }
        ++in_blocks_;
        if (t < mic_from_) continue;
        if (t < held_until_) {
          held_.emplace_back(mic, t);
          continue;
        }
        for (const auto& [block, at] : held_) driver_->feed(block, 1, t - at);
        held_.clear();
        driver_->feed(mic);
        continue;
      }
      if (t > static_cast<double>(out_blocks_) * kOutPeriod + kOutPeriod / 3.0 + lost_)
        lost_ = t - (static_cast<double>(out_blocks_) * kOutPeriod + kOutPeriod / 3.0);
      device_->drive_output(driver_->output(), out.data(), kBlock);
      ++out_blocks_;
      find_clicks(out, t);
    }
  }

  void find_clicks(const std::vector<float>& out, double block_time) {
    for (std::size_t f = 0; f < kBlock; ++f) {
      const float before = previous_;
      previous_ = out[f];
      if (!(before <= 0.3f && out[f] > 0.3f)) continue;
      const double played = block_time + static_cast<double>(f) / kRate;
      const double captured = std::floor(played * kRate / kClickEvery) * kClickEvery / kRate;
      clicks_.push_back({played, (played - captured) * 1000.0});
    }
  }

  double median_delay_since(double from) const {
    std::vector<double> d;
    for (const Click& k : clicks_)
      if (k.at >= from) d.push_back(k.delay_ms);
    if (d.empty()) return -1.0;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    return d[d.size() / 2];
  }

  void disturb(const Disturbance& c, double at) {
    run_until(at);
    switch (c.kind) {
      case Disturbance::Kind::kHostTarget:
        e_->output.path.set_target_ms(2.0);
        run_until(at + c.seconds);
        e_->output.path.set_target_ms(std::nullopt);
        break;
      case Disturbance::Kind::kOutage:
        out_from_ = at + c.seconds;
        mic_from_ = at + c.seconds + 0.3;
        break;
      case Disturbance::Kind::kFreeze:
        out_from_ = at + c.seconds;
        held_until_ = at + c.seconds;
        break;
    }
  }

  std::optional<PassthroughDriver> driver_;
  std::vector<std::pair<std::vector<float>, double>> held_;
  std::vector<Click> clicks_;
  std::uint64_t in_blocks_ = 0;
  std::uint64_t out_blocks_ = 0;
  double lost_ = 0.0;  // the virtual microphone's time lost while it took nothing
  double out_from_ = 0.0;
  double mic_from_ = 0.0;
  double held_until_ = 0.0;
  float previous_ = 0.0f;
};

class NotALateBurst : public SimulatedStreams, public ::testing::WithParamInterface<Disturbance> {};

TEST_P(NotALateBurst, LeavesTheAutomaticTargetWhereItWas) {
  const Disturbance& c = GetParam();
  constexpr double kSettled = 10.0;
  run_until(kSettled);
  const double target_before = e_->output.path.stats().target_ms;
  const double delay_before = median_delay_since(kSettled - 5.0);
  ASSERT_GT(delay_before, 0.0);

  double t = kSettled;
  for (int i = 0; i < c.times; ++i, t += 3.0) disturb(c, t);
  run_until(t + 60.0);
  EXPECT_NEAR(e_->output.path.stats().target_ms, target_before, 2.0) << "a minute after the last of them";
  EXPECT_NEAR(median_delay_since(t + 50.0), delay_before, 3.0) << "what the game hears";
}

INSTANTIATE_TEST_SUITE_P(Passthrough, NotALateBurst,
                         ::testing::Values(Disturbance{"HostTargetBelowTheBursts", Disturbance::Kind::kHostTarget, 1.0, 1},
                                           Disturbance{"TenServerRestarts", Disturbance::Kind::kOutage, 1.0, 10},
                                           Disturbance{"TenFreezes", Disturbance::Kind::kFreeze, 0.3, 10},
                                           Disturbance{"ThirtyShortFreezes", Disturbance::Kind::kFreeze, 0.07, 30}),
                         [](const auto& info) { return info.param.name; });

// A target below the microphone's periods runs the ring dry at every period: it is held at the
// devices' floor instead, and the host is told once.
using HostTarget = SimulatedStreams;

TEST_F(HostTarget, BelowTheDevicesPeriodsIsHeldAtTheirFloorWithOneLine) {
  run_until(5.0);
  e_->reporter.take_all();
  const PassthroughStats before = e_->output.path.stats();
  e_->output.path.set_target_ms(2.0);
  run_until(10.0);
  const PassthroughStats s = e_->output.path.stats();
  EXPECT_GE(s.target_ms, 1000.0 * kInPeriod) << "at least one period of the microphone";
  EXPECT_LE(s.output_underflows - before.output_underflows, 2u);
  std::vector<std::string> lines = e_->reporter.take_all();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[WARN] Passthrough target raised to ")) << lines[0];
  EXPECT_EQ(e_->output.path.requested_target_ms(), 2.0) << "the host's own value reads back";
}

// --- the microphone stops --------------------------------------------------------------------

using MicrophoneStops = SimulatedPassthrough;

TEST_F(MicrophoneStops, ClipsStillReachTheVirtualMicrophoneAndTheMicrophoneComesBack) {
  const DelayCase c{"", 0.0, 20.0, Event{10.0, 0.0, 5.0}};
  run(c, 0.0, 12.0);
  const std::size_t before = clicks_.size();
  play_audio_safe(e_->output, filled_clip(300, 0.125f), kVmic);
  std::vector<float> out(kBlock);
  PassthroughDriver d(device_, e_->output.passthrough.load());
  device_->drive_output(d.output(), out.data(), kBlock);
  ++out_blocks_;
  EXPECT_EQ(out, std::vector<float>(kBlock, 0.125f)) << "silence from the microphone, plus the clip";
  run(c, 12.0, 15.0);
  EXPECT_EQ(clicks_.size(), before) << "no click while the microphone is silent";
  run(c, 15.0, 25.0);
  ASSERT_GT(clicks_.size(), before + 10);
  EXPECT_NEAR(clicks_.back().delay_ms, kTargetMs, kPeriodMs);
}

TEST_F(MicrophoneStops, DisabledPassthroughPlaysClipsOnTheDevice) {
  e_->output.passthrough.store(nullptr);
  e_->config.settings.mic_passthrough.store(false);
  EXPECT_FALSE(start_passthrough(*e_, kMic, kVmic));
  play_audio_safe(e_->output, filled_clip(300, 0.125f), kVmic);
  EXPECT_EQ(plays_on(kVmic).size(), 1u);
  EXPECT_TRUE(queue_rows().empty());
}

}  // namespace
}  // namespace wendrel::testing
