/*
 * These tests check that measure_loudness gives a clip's integrated loudness in LUFS and its true
 * peak in dBTP, on sines of known level and on silent, empty and damaged clips. They also check
 * that loudness_gain_db raises or lowers a measured clip toward a target, limited so that its true
 * peak, scaled by the volume, stays under a ceiling. Finally they check that PeakSummary fills a
 * waveform of least and greatest values per column, from the frames themselves and from runs of 64
 * frames kept for long clips.
 */
#include "dsp/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/peak_summary.h"

namespace wendrel {
namespace {

constexpr double kRate = 48000.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives floor(seconds × 48000) samples starting at phase 0; 0.3 s gives 14400.
std::vector<float> sine(double seconds, double hz, double amplitude) {
  std::vector<float> s(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return s;
}

// A 997 Hz sine of amplitude 1 reads -3.01 LUFS by the standard's own definition; half of it 6.02
// less. The short clip has no gating block and is measured whole, to the same value.
struct MeasureCase {
  const char* name;
  std::vector<float> clip;
  double lufs;
  double dbtp;  // NaN: finite, not checked (a silenced sample makes the sine ring over its peak)
};

class MeasureLoudness : public ::testing::TestWithParam<MeasureCase> {};

// Infinite expectations are compared exactly, because EXPECT_NEAR would subtract two infinities
// and get NaN.
TEST_P(MeasureLoudness, GivesTheLevelOfTheClip) {
  const Loudness l = measure_loudness(GetParam().clip, kRate);
  if (std::isinf(GetParam().lufs)) {
    EXPECT_EQ(l.integrated_lufs, GetParam().lufs);
  } else {
    EXPECT_NEAR(l.integrated_lufs, GetParam().lufs, 0.05);
  }
  if (std::isnan(GetParam().dbtp)) {
    EXPECT_TRUE(std::isfinite(l.true_peak_dbtp)) << l.true_peak_dbtp;
  } else if (std::isinf(GetParam().dbtp)) {
    EXPECT_EQ(l.true_peak_dbtp, GetParam().dbtp);
  } else {
    EXPECT_NEAR(l.true_peak_dbtp, GetParam().dbtp, 0.1);
  }
}

// Samples 100 and 200 are replaced, so the clip needs at least 201 samples.
std::vector<float> with_bad_samples(std::vector<float> s) {
  s[100] = std::numeric_limits<float>::quiet_NaN();
  s[200] = std::numeric_limits<float>::infinity();
  return s;
}

// At amplitude 1e-4 the true peak still reads 20 log10(1e-4) = -80 dBTP, but the loudness falls
// below the gate and reads as -infinity, like silence.
INSTANTIATE_TEST_SUITE_P(
    Clips, MeasureLoudness,
    ::testing::Values(MeasureCase{"FullScaleSine", sine(2.0, 997, 1.0), -3.01, 0.0},
                      MeasureCase{"HalfScaleSine", sine(2.0, 997, 0.5), -9.03, -6.02},
                      MeasureCase{"ShortClipMeasuredWhole", sine(0.3, 997, 0.5), -9.03, -6.02},
                      MeasureCase{"NaNAndInfinityAreSilence", with_bad_samples(sine(2.0, 997, 0.5)), -9.03, kNaN},
                      MeasureCase{"Silence", std::vector<float>(96000, 0.0f), -kInf, -kInf},
                      MeasureCase{"ShortSilence", std::vector<float>(4800, 0.0f), -kInf, -kInf},
                      MeasureCase{"NoFrames", {}, -kInf, -kInf},
                      MeasureCase{"BelowTheGate", sine(2.0, 997, 1e-4), -kInf, -80.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct GainCase {
  const char* name;
  Loudness measured;
  double target;
  double ceiling;
  double volume;
  double gain_db;
};

class LoudnessGain : public ::testing::TestWithParam<GainCase> {};

// Gain is target minus integrated loudness, cut so that true peak plus gain plus 20
// log10(|volume|) stays at the ceiling. For CeilingCaps, -18 - -30 = 12 would put the peak at -10
// + 12 = 2, so the result is -1 - -10 = 9. At volume 4 the room is -1 + 20 - 12.04 = 6.96. Volume
// 0 sets no cap, and silence, NaN or a NaN target give 0.
TEST_P(LoudnessGain, BringsTheClipToTheTargetUnderTheCeiling) {
  const GainCase& c = GetParam();
  EXPECT_NEAR(loudness_gain_db(c.measured, c.target, c.ceiling, c.volume), c.gain_db, 1e-9);
}

// 20 log10(4) = 12.0412 dB.
INSTANTIATE_TEST_SUITE_P(
    Rule, LoudnessGain,
    ::testing::Values(GainCase{"QuietRaised", {-30, -20}, -18, -1, 1.0, 12.0},
                      GainCase{"LoudLowered", {-8, -0.5}, -18, -1, 1.0, -10.0},
                      GainCase{"CeilingCaps", {-30, -10}, -18, -1, 1.0, 9.0},
                      GainCase{"VolumeCountsTowardTheCeiling", {-30, -20}, -18, -1, 4.0, 19.0 - 12.041199826559248},
                      GainCase{"NegativeVolumeByItsSize", {-30, -20}, -18, -1, -4.0, 19.0 - 12.041199826559248},
                      GainCase{"SilentVolumeNoCap", {-30, -10}, -18, -1, 0.0, 12.0},
                      GainCase{"SilenceGetsNoGain", {-kInf, -kInf}, -18, -1, 1.0, 0.0},
                      GainCase{"UnmeasuredGetsNoGain", {kNaN, kNaN}, -18, -1, 1.0, 0.0},
                      GainCase{"TargetOff", {-30, -20}, kNaN, -1, 1.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The output is prefilled with 99 so that any value draw leaves unwritten stands out; each column
// takes two values.
std::vector<float> draw(const std::vector<float>& clip, std::size_t columns) {
  std::vector<float> out(2 * columns, 99.0f);
  PeakSummary(clip).draw(columns, out);
  return out;
}

struct PeaksCase {
  const char* name;
  std::vector<float> clip;
  std::size_t columns;
  std::vector<float> pairs;  // least, greatest per column
};

class Peaks : public ::testing::TestWithParam<PeaksCase> {};

TEST_P(Peaks, GiveEachColumnsRange) { EXPECT_EQ(draw(GetParam().clip, GetParam().columns), GetParam().pairs); }

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Frames are split unevenly across columns: 5 frames in 2 columns give {1,2} and {3,4,5}. With
// more columns than frames, each frame fills two columns. NaN reads as 0, and no frames gives
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Columns, Peaks,
    ::testing::Values(
        PeaksCase{"TwoColumns", {0.1f, -0.5f, 0.3f, 0.9f}, 2, {-0.5f, 0.1f, 0.3f, 0.9f}},
        PeaksCase{"OneFramePerColumn", {0.1f, -0.5f, 0.3f}, 3, {0.1f, 0.1f, -0.5f, -0.5f, 0.3f, 0.3f}},
        PeaksCase{"MoreColumnsThanFrames", {0.1f, -0.5f}, 4, {0.1f, 0.1f, 0.1f, 0.1f, -0.5f, -0.5f, -0.5f, -0.5f}},
        PeaksCase{"UnevenColumns", {1, 2, 3, 4, 5}, 2, {1, 2, 3, 5}},
        PeaksCase{"NaNIsSilence", {kNaNf, 0.5f}, 1, {0.0f, 0.5f}},
        PeaksCase{"NoFrames", {}, 2, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten seconds are kept in runs of 64 frames: columns of many runs are exact, and a column narrower
// than a run shows the whole run.
TEST(PeaksOfALongClip, ComeFromRunsExactlyWhereColumnsSpanThem) {
  // 480000 frames are ten seconds at 48000, so each of ten columns covers 48000 frames, which is
  // 750 runs. The dip at 100 lands in column 0, and the spike at 240000 lands in column 5, the
  // greatest at index 11.
  std::vector<float> clip(480000, 0.0f);
  clip[100] = -1.0f;
  clip[240000] = 0.75f;
  const std::vector<float> ten = draw(clip, 10);
  EXPECT_EQ(ten[0], -1.0f);
  EXPECT_EQ(ten[11], 0.75f);
  for (std::size_t c = 0; c < 10; ++c) {
    if (c != 0) {
      EXPECT_EQ(ten[2 * c], 0.0f) << c;
    }
    if (c != 5) {
      EXPECT_EQ(ten[2 * c + 1], 0.0f) << c;
    }
  }
  // Four frames a column: the spike's whole run (frames 240000 to 240063) shows it.
  const std::vector<float> narrow = draw(clip, 480000 / 4);
  EXPECT_EQ(narrow[2 * 60000 + 1], 0.75f);
  EXPECT_EQ(narrow[2 * 60015 + 1], 0.75f);  // frames 240060 ... 240063, the same run
  EXPECT_EQ(narrow[2 * 60016 + 1], 0.0f);   // the next run
  EXPECT_EQ(narrow[2 * 59999 + 1], 0.0f);   // the run before
}

}  // namespace
}  // namespace wendrel
