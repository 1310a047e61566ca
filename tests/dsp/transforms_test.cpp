/*
 * Checks apply_fade, apply_speed, resample_pitch, the vectorised resample kernels and
 * reversed_clip against exact expected samples. Each transform returns its input pointer itself
 * for no-op, null or empty input, and otherwise returns a new clip while leaving the input's
 * samples unchanged. Resampled lengths are the truncated quotient of length over factor, at least
 * one, with the first and last samples pinned. Each kernel from resample_kernels() must reproduce
 * scalar_formula bit for bit, including on subnormal samples. Bad factors throw ZeroSpeedError,
 * std::invalid_argument or std::length_error according to which check fails.
 */
#include "dsp/transforms.h"

#include <bit>
#include <cstdint>
#include <random>
#include <tuple>

#include "dsp/resample_kernels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace wendrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;

// Non-finite arguments for the validation cases; an empty clip must still pass through even with
// kNan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Samples cycle with period 7 between 0.25 and about 0.68, so no frame is zero and neighbours
// differ; a faded end or an interpolated point is then visible.
Clip ramp_clip(std::size_t n) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.25f + 0.5f * static_cast<float>(i % 7) / 7.0f;
  return make_clip(std::move(s));
}

// --- fade ---------------------------------------------------------------------------------------

TEST(ApplyFade, ClipOfTwiceTheRampOrShorterIsReturnedItself) {
  // 12 ms at 48000 Hz is a ramp of 576 frames, and 1152 = 2 * 576, so the two ramps would cover
  // the clip and apply_fade hands back the same pointer.
  Clip c = ramp_clip(1152);
  EXPECT_EQ(apply_fade(c, 12, 48000), c);
}

TEST(ApplyFade, OneFrameLongerGetsBothRampsThatNeverTouch) {
  // With 1153 frames the fade-in covers 0..575 and the fade-out 577..1152, leaving frame 576 alone
  // in between.
  Clip c = ramp_clip(1153);
  const Samples before = *c;
  Clip f = apply_fade(c, 12, 48000);
  ASSERT_NE(f, c);
  ASSERT_EQ(f->size(), 1153u);
  EXPECT_EQ(*c, before) << "the input must stay untouched";
  const Samples& out = *f;
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1152], 0.0f);
  EXPECT_EQ(out[575], before[575]) << "last frame of the fade-in is multiplied by 1";
  EXPECT_EQ(out[576], before[576]) << "the middle frame is touched by neither ramp";
  EXPECT_EQ(out[577], before[577]) << "first frame of the fade-out is multiplied by 1";
  // Ramp gains are i / 575 (ramp length minus one), so frame 1 gets 1/575 and frame 575 gets
  // exactly 1.
  EXPECT_EQ(out[1], before[1] * static_cast<float>(1.0 / 575.0));
  EXPECT_EQ(out[1151], before[1151] * static_cast<float>(1.0 / 575.0));
}

TEST(ApplyFade, RampValuesAreDoubleQuotientsRoundedToFloat) {
  Clip ones = make_clip(Samples(2000, 1.0f));
  Clip f = apply_fade(ones, 12, 48000);
  for (std::size_t i = 0; i < 576; ++i) {
    // The gain is computed in double as i * (1/575) and rounded to float once; a float-only ramp
    // would miss these exact values.
    ASSERT_EQ((*f)[i], static_cast<float>(static_cast<double>(i) * (1.0 / 575.0))) << i;
    // The fade-out mirrors the fade-in, so frame 1999 - i equals frame i.
    ASSERT_EQ((*f)[1999 - i], (*f)[i]) << i;
  }
  // Frames 576..1423 lie in neither ramp and keep gain 1.
  for (std::size_t i = 576; i < 2000 - 576; ++i) ASSERT_EQ((*f)[i], 1.0f) << i;
}

struct NoFadeCase {
  const char* name;
  std::size_t frames;
  double ms;
  double sr;
};

class ApplyFadeNoOp : public ::testing::TestWithParam<NoFadeCase> {};

TEST_P(ApplyFadeNoOp, ReturnsItsInputItself) {
  Clip c = ramp_clip(GetParam().frames);
  EXPECT_EQ(apply_fade(c, GetParam().ms, GetParam().sr), c);
}

// Ramp length is ms * sr / 1000 truncated: 0.03 ms gives 1.44 and 0.0416 ms gives 1.9968, both 1,
// which is no ramp. A finite but huge length (1e300 ms gives 4.8e301 frames) only exceeds the clip
// and is not an error, nor is a negative one.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyFadeNoOp,
                         ::testing::Values(NoFadeCase{"k_is_1", 5000, 0.03, 48000},
                                           NoFadeCase{"k_truncates_to_1", 5000, 0.0416, 48000},
                                           NoFadeCase{"k_is_0", 5000, 0.0, 48000},
                                           NoFadeCase{"negative_ms", 5000, -12, 48000},
                                           NoFadeCase{"ramps_longer_than_clip", 100, 1e300, 48000},
                                           NoFadeCase{"hugely_negative_ms", 5000, -1e300, 48000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Null and empty are checked before the length, so even a NaN length does not throw for an empty
// clip.
TEST(ApplyFade, NoneAndEmptyComeBackThemselves) {
  EXPECT_EQ(apply_fade(nullptr, 12, 48000), nullptr);
  Clip empty = make_clip({});
  EXPECT_EQ(apply_fade(empty, 12, 48000), empty);
  EXPECT_EQ(apply_fade(empty, kNan, 48000), empty);
}

TEST(ApplyFade, NonFiniteLengthIsAnError) {
  Clip c = ramp_clip(5000);
  EXPECT_THROW(apply_fade(c, kNan, 48000), std::invalid_argument);
  EXPECT_THROW(apply_fade(c, kInf, 48000), std::invalid_argument);
  // 1e300 * 1e300 overflows to infinity, so a finite ms and rate can still give a non-finite ramp
  // length.
  EXPECT_THROW(apply_fade(c, 1e300, 1e300), std::invalid_argument);
}

// --- pitch and speed ------------------------------------------------------------------------------

Clip frames(std::initializer_list<float> v) { return make_clip(Samples(v)); }

TEST(ApplySpeed, DoubleSpeedKeepsBothEnds) {
  // 5 frames at speed 2 gives 5 / 2 = 2.5, truncated to 2 outputs, which are just the pinned first
  // and last frames.
  EXPECT_THAT(*apply_speed(frames({1, 2, 3, 4, 5}), 2.0), ElementsAre(1.0f, 5.0f));
}

TEST(ApplySpeed, HalfSpeedInterpolatesLinearlyInDouble) {
  const float a = 0.1f, b = 0.7f;
  // Two inputs to four outputs gives a step of (2 - 1) / (4 - 1) = 1/3 input frames per output.
  const double step = 1.0 / 3.0;
  EXPECT_THAT(*apply_speed(frames({a, b}), 0.5),
              ElementsAre(a, static_cast<float>(a + step * (double(b) - a)),
                          static_cast<float>(a + 2 * step * (double(b) - a)), b));
}

TEST(ResamplePitch, TwelveSemitonesUpHalvesTheLength) {
  // Twelve semitones is a factor of 2^(12/12) = 2, the same as double speed.
  EXPECT_THAT(*resample_pitch(frames({1, 2, 3, 4, 5}), 12), ElementsAre(1.0f, 5.0f));
}

struct LengthCase {
  const char* name;
  std::size_t in;
  double semitones;  // used when multiplier is 0
  double multiplier;
  std::size_t out;
};

class ResampledLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ResampledLength, IsTheTruncatedQuotientAtLeastOne) {
  const LengthCase& p = GetParam();
  Clip c = ramp_clip(p.in);
  Clip r = p.multiplier != 0 ? apply_speed(c, p.multiplier) : resample_pitch(c, p.semitones);
  ASSERT_EQ(r->size(), p.out);
  // The first output always equals the first input; the last is pinned only when there are at
  // least two outputs.
  EXPECT_EQ(r->front(), c->front());
  if (p.out >= 2) {
    EXPECT_EQ(r->back(), c->back());
  }
}

// Pitch factors are 2^(semitones/12): -4 semitones gives 144000 / 0.7937 ≈ 181428.x, truncated.
// Speed -1 or 10 frames at speed 20 (0.5) truncate to zero or below and are raised to one frame.
INSTANTIATE_TEST_SUITE_P(Cases, ResampledLength,
                         ::testing::Values(LengthCase{"pitch_down_4", 144000, -4, 0, 181428},
                                           LengthCase{"pitch_up_4", 144000, 4, 0, 114292},
                                           LengthCase{"pitch_up_12", 5, 12, 0, 2},
                                           LengthCase{"speed_1_5", 144000, 0, 1.5, 96000},
                                           LengthCase{"speed_0_75", 144000, 0, 0.75, 192000},
                                           LengthCase{"negative_speed_gives_first_frame", 1000, 0, -1.0, 1},
                                           LengthCase{"speed_above_length", 10, 0, 20.0, 1},
                                           LengthCase{"one_frame_faster", 1, 0, 2.0, 1},
                                           LengthCase{"one_frame_slower", 1, 0, 0.5, 2},
                                           LengthCase{"one_frame_pitch_down", 1, -12, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApplySpeed, OneFrameClipRepeatsItsFrame) {
  // One frame at speed 0.25 gives 1 / 0.25 = 4 outputs, each a copy of the only frame.
  EXPECT_THAT(*apply_speed(frames({0.3f}), 0.25), ElementsAre(0.3f, 0.3f, 0.3f, 0.3f));
}

TEST(ApplySpeed, MatchesPitchWhenTheFactorsAgree) {
  Clip c = ramp_clip(10007);
  // A speed equal to 2^(5/12) must give the very same samples as +5 semitones, not just the same
  // length.
  EXPECT_EQ(*apply_speed(c, std::pow(2.0, 5.0 / 12.0)), *resample_pitch(c, 5));
}

// Factor 1, zero semitones of either sign, null and empty all hand back the input pointer; null
// and empty pass even with factor 0 or NaN, which would otherwise throw.
TEST(ApplySpeed, NoOpCasesReturnTheInputItself) {
  Clip c = ramp_clip(100);
  EXPECT_EQ(apply_speed(c, 1.0), c);
  EXPECT_EQ(resample_pitch(c, 0.0), c);
  EXPECT_EQ(resample_pitch(c, -0.0), c);
  EXPECT_EQ(apply_speed(nullptr, 0.0), nullptr) << "none passes before the factor is looked at";
  Clip empty = make_clip({});
  EXPECT_EQ(apply_speed(empty, 0.0), empty);
  EXPECT_EQ(resample_pitch(empty, kNan), empty);
}

TEST(ApplySpeed, NewClipLeavesInputUntouched) {
  Clip c = ramp_clip(1000);
  const Samples before = *c;
  Clip r = apply_speed(c, 0.7);
  EXPECT_NE(r, c);
  EXPECT_EQ(*c, before);
}

struct FailureCase {
  const char* name;
  enum { kSpeed, kPitch } transform;
  double factor;
  enum { kZero, kValue, kLength } error;
};

class ResampleFailure : public ::testing::TestWithParam<FailureCase> {};

// 480000 frames is ten seconds at 48000 Hz, long enough that a slow enough factor exceeds the
// output length limit.
TEST_P(ResampleFailure, ThrowsBeforeMakingAClip) {
  const FailureCase& p = GetParam();
  Clip c = ramp_clip(480000);
  auto call = [&] {
    return p.transform == FailureCase::kSpeed ? apply_speed(c, p.factor) : resample_pitch(c, p.factor);
  };
  switch (p.error) {
    case FailureCase::kZero: EXPECT_THROW(call(), ZeroSpeedError); break;
    case FailureCase::kValue: EXPECT_THROW(call(), std::invalid_argument); break;
    case FailureCase::kLength: EXPECT_THROW(call(), std::length_error); break;
  }
}

// Zero of either sign is ZeroSpeedError and infinities or NaN are invalid_argument. Pitch factors
// overflowing to infinity (1e6 semitones) or underflowing (-1e6) also give invalid_argument.
// Factors that are valid but too slow (1e-300, 0.0099, or -120 semitones, 2^-10, about 491 million
// frames) give length_error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResampleFailure,
    ::testing::Values(FailureCase{"speed_zero", FailureCase::kSpeed, 0.0, FailureCase::kZero},
                      FailureCase{"speed_negative_zero", FailureCase::kSpeed, -0.0, FailureCase::kZero},
                      FailureCase{"speed_infinite", FailureCase::kSpeed, kInf, FailureCase::kValue},
                      FailureCase{"speed_negative_infinite", FailureCase::kSpeed, -kInf, FailureCase::kValue},
                      FailureCase{"speed_tiny", FailureCase::kSpeed, 1e-300, FailureCase::kLength},
                      FailureCase{"speed_just_too_slow", FailureCase::kSpeed, 0.0099, FailureCase::kLength},
                      FailureCase{"speed_nan", FailureCase::kSpeed, kNan, FailureCase::kValue},
                      FailureCase{"pitch_nan", FailureCase::kPitch, kNan, FailureCase::kValue},
                      FailureCase{"pitch_ratio_overflows", FailureCase::kPitch, 1e6, FailureCase::kValue},
                      FailureCase{"pitch_ratio_underflows", FailureCase::kPitch, -1e6, FailureCase::kValue},
                      FailureCase{"pitch_far_down", FailureCase::kPitch, -120, FailureCase::kLength}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplySpeed, HundredTimesSlowerOfTenSecondsIsJustAllowed) {
  // The slowest allowed factor produces exactly kMaxTransformFrames, so the limit itself is
  // accepted.
  EXPECT_EQ(apply_speed(ramp_clip(480000), 0.01)->size(), kMaxTransformFrames);
}

// The interpolation as one plain loop: every kernel must give exactly these bits.
Samples scalar_formula(const Samples& src, std::size_t new_len) {
  Samples out(new_len);
  // Callers pass a non-empty source; last is the index of its final sample.
  const std::size_t last = src.size() - 1;
  // A single output or a single input sample gives copies of the first sample; two samples to one
  // output yields the first, not the last.
  if (new_len == 1 || last == 0) {
    std::fill(out.begin(), out.end(), src[0]);
    return out;
  }
  // Output j maps to input position j * step, so the last output lands on the last input; 2
  // samples to 11 outputs gives step 0.1.
  const double step = static_cast<double>(last) / static_cast<double>(new_len - 1);
  for (std::size_t j = 0; j + 1 < new_len; ++j) {
    const double x = static_cast<double>(j) * step;
    // Clamping to last - 1 keeps i + 1 inside src if rounding puts x at or past last.
    const auto i = std::min(static_cast<std::size_t>(x), last - 1);
    const double a = src[i];
    const double b = src[i + 1];
    // Difference, product and sum stay in double and are rounded to float once.
    out[j] = static_cast<float>(a + (x - static_cast<double>(i)) * (b - a));
  }
  // The last output is written from the last sample directly rather than interpolated.
  out[new_len - 1] = src[last];
  return out;
}

// Samples of every magnitude, both signs, subnormals among them: a kernel that rounded once too
// often, or computed in float where the formula keeps double, differs on some of them.
Samples wide_range_clip(std::size_t n) {
  // Seeding with n makes each size reproducible across kernels and runs.
  std::mt19937 rng(static_cast<std::uint32_t>(n));
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  // Exponents reach -140, below float's smallest normal exponent of -126, so many samples are
  // subnormal.
  std::uniform_int_distribution<int> exponent(-140, 4);
  Samples s(n);
  for (auto& v : s) v = std::ldexp(mantissa(rng), exponent(rng));
  return s;
}

struct KernelCase {
  const char* name;
  std::size_t in;
  std::size_t out;
};

// Every kernel from resample_kernels() is crossed with every length case.
class ResampleKernelTest : public ::testing::TestWithParam<std::tuple<ResampleKernel, KernelCase>> {};

TEST_P(ResampleKernelTest, GivesTheScalarFormulasBits) {
  const auto& [kernel, c] = GetParam();
  const Samples src = wide_range_clip(c.in);
  const Samples want = scalar_formula(src, c.out);
  // Guard floats on both sides: a kernel that writes outside its output changes one of them.
  Samples got(c.out + 2, 7.0f);
  // The kernel sees only the c.out floats after the first guard.
  kernel.run(src, std::span<float>(got).subspan(1, c.out));
  EXPECT_EQ(got.front(), 7.0f);
  EXPECT_EQ(got.back(), 7.0f);
  // Comparing bit patterns also tells +0 from -0, which float equality would not.
  for (std::size_t j = 0; j < c.out; ++j)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j + 1]), std::bit_cast<std::uint32_t>(want[j]))
        << "output " << j << " of " << c.out << ": " << got[j + 1] << " instead of " << want[j];
  // With one output the only value is the first sample.
  EXPECT_EQ(got[c.out], c.out == 1 ? src.front() : src.back()) << "the last output is the last sample";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResampleKernelTest,
    ::testing::Combine(::testing::ValuesIn(resample_kernels()),
                       ::testing::Values(KernelCase{"pitch_down_4_ten_seconds", 480000, 604762},
                                         KernelCase{"pitch_up_4_ten_seconds", 480000, 380976},
                                         KernelCase{"speed_1_5", 48001, 32000},
                                         KernelCase{"speed_0_75", 48001, 64001},
                                         KernelCase{"hundred_times_slower", 4801, 480100},
                                         KernelCase{"seven_times_faster", 7000, 1000},
                                         KernelCase{"same_length", 1003, 1003},
                                         KernelCase{"one_more", 1000, 1001},
                                         KernelCase{"two_samples_to_many", 2, 11},
                                         KernelCase{"many_to_two", 999, 2},
                                         // Outputs before the pinned last one: 1, 2, 3, 4 and 5,
                                         // around the four of a vector round.
                                         KernelCase{"two_outputs", 50, 2},
                                         KernelCase{"three_outputs", 50, 3},
                                         KernelCase{"four_outputs", 50, 4},
                                         KernelCase{"five_outputs", 50, 5},
                                         KernelCase{"six_outputs", 50, 6},
                                         KernelCase{"one_output", 50, 1},
                                         KernelCase{"one_sample", 1, 9})),
    [](const auto& info) {
      // Test names join the kernel's name and the case's name.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// --- reversal ---------------------------------------------------------------------------------------

TEST(ReversedClip, ReversesIntoANewClip) {
  // The reversed clip is new and the input keeps its order; null and empty come back themselves.
  Clip c = frames({1, 2, 3});
  Clip r = reversed_clip(c);
  EXPECT_THAT(*r, ElementsAre(3.0f, 2.0f, 1.0f));
  EXPECT_THAT(*c, ElementsAre(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(reversed_clip(nullptr), nullptr);
  Clip empty = make_clip({});
  EXPECT_EQ(reversed_clip(empty), empty);
}

}  // namespace
}  // namespace wendrel
