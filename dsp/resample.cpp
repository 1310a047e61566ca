#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define WENDREL_RESAMPLE_X86 1
#include <immintrin.h>
#endif

#include "dsp/resample_kernels.h"
#include "dsp/transforms.h"

namespace wendrel {
namespace {

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return std::to_string(v);
}

// new_len = trunc(old_len / ratio), at least 1. The ratio is finite and non-zero here.
std::size_t resampled_length(std::size_t old_len, double ratio, const char* who) {
  const double len = std::trunc(static_cast<double>(old_len) / ratio);
  if (len > static_cast<double>(kMaxTransformFrames))
    throw std::length_error(std::string(who) + ": the result would be " + number_text(len) +
                            " frames, more than the limit of " + std::to_string(kMaxTransformFrames));
  return len < 1.0 ? 1 : static_cast<std::size_t>(len);
}

// Evenly spaced positions j * step, step = (old_len - 1) / (new_len - 1) in double, with the last
// pinned to old_len - 1: the same positions numpy.linspace gives, and the same interpolation as
// numpy.interp, a + (x - i) * (b - a) in double, so a host that checks a clip against numpy gets the
// very same samples. Every earlier position lies below old_len - 1 (the gap is a whole step, far
// above the rounding error), so each reads two neighbours; the clamp to max_i only guards memory.
// Every kernel below makes exactly these operations in this order, so all give the same bits.
struct Positions {
  const float* src;
  double step;
  std::int64_t max_i;
};

// Outputs [begin, end) one at a time: the remainder of the vector kernels, and the whole where
// there are none.
void resample_scalar(const Positions& p, std::size_t begin, std::size_t end, float* dst) {
  for (std::size_t j = begin; j < end; ++j) {
    const double x = static_cast<double>(j) * p.step;
    const std::int64_t i = std::min(static_cast<std::int64_t>(x), p.max_i);
    const double a = p.src[i];
    const double b = p.src[i + 1];
    dst[j] = static_cast<float>(a + (x - static_cast<double>(i)) * (b - a));
  }
}

#ifdef WENDREL_RESAMPLE_X86
// The vector kernels read the two neighbours of a position with one 8-byte load, without the
// processor's gather instructions, which are slow on many of the processors that have them. Their
// indices are 32-bit, so the caller keeps max_i below 2^31. Each returns the first output it left.

// SSE2, which every x86-64 processor has: four outputs per round, two doubles to a register.
std::size_t resample_sse2(const Positions& p, std::size_t end, float* dst) {
  const float* src = p.src;
  const __m128d step = _mm_set1_pd(p.step);
  const __m128d max_i = _mm_set1_pd(static_cast<double>(p.max_i));
  const __m128d four = _mm_set1_pd(4.0);
  __m128d j01 = _mm_set_pd(1.0, 0.0);
  __m128d j23 = _mm_set_pd(3.0, 2.0);
  const auto pair = [src](std::uint64_t i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)); };
  std::size_t j = 0;
  for (; j + 4 <= end; j += 4) {
    const __m128d x01 = _mm_mul_pd(j01, step);
    const __m128d x23 = _mm_mul_pd(j23, step);
    j01 = _mm_add_pd(j01, four);
    j23 = _mm_add_pd(j23, four);
    const __m128i i01 = _mm_cvttpd_epi32(_mm_min_pd(x01, max_i));
    const __m128i i23 = _mm_cvttpd_epi32(_mm_min_pd(x23, max_i));
    const __m128d f01 = _mm_sub_pd(x01, _mm_cvtepi32_pd(i01));
    const __m128d f23 = _mm_sub_pd(x23, _mm_cvtepi32_pd(i23));
    const auto q01 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(i01));
    const auto q23 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(i23));
    // a0 b0 a1 b1 and a2 b2 a3 b3, then a0..a3 and b0..b3.
    const __m128 n01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(q01 & 0xffffffffu), pair(q01 >> 32)));
    const __m128 n23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(q23 & 0xffffffffu), pair(q23 >> 32)));
    const __m128 a = _mm_shuffle_ps(n01, n23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b = _mm_shuffle_ps(n01, n23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128d a01 = _mm_cvtps_pd(a);
    const __m128d a23 = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    const __m128d b01 = _mm_cvtps_pd(b);
    const __m128d b23 = _mm_cvtps_pd(_mm_movehl_ps(b, b));
    const __m128d r01 = _mm_add_pd(a01, _mm_mul_pd(f01, _mm_sub_pd(b01, a01)));
    const __m128d r23 = _mm_add_pd(a23, _mm_mul_pd(f23, _mm_sub_pd(b23, a23)));
    _mm_storeu_ps(dst + j, _mm_movelh_ps(_mm_cvtpd_ps(r01), _mm_cvtpd_ps(r23)));
  }
  return j;
}

// AVX2, where the processor has it: four outputs per round in one register of doubles. No FMA:
// a fused multiply-add would round once where the formula rounds twice.
__attribute__((target("avx2"))) std::size_t resample_avx2(const Positions& p, std::size_t end, float* dst) {
  const float* src = p.src;
  const __m256d step = _mm256_set1_pd(p.step);
  const __m256d max_i = _mm256_set1_pd(static_cast<double>(p.max_i));
  const __m256d four = _mm256_set1_pd(4.0);
  __m256d jv = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
  const auto pair = [src](std::uint64_t i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)); };
  std::size_t j = 0;
  for (; j + 4 <= end; j += 4) {
    const __m256d x = _mm256_mul_pd(jv, step);
    jv = _mm256_add_pd(jv, four);
    const __m128i i = _mm256_cvttpd_epi32(_mm256_min_pd(x, max_i));
    const __m256d f = _mm256_sub_pd(x, _mm256_cvtepi32_pd(i));
    const auto q01 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(i));
    const auto q23 = static_cast<std::uint64_t>(_mm_extract_epi64(i, 1));
    const __m128 n01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(q01 & 0xffffffffu), pair(q01 >> 32)));
    const __m128 n23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(q23 & 0xffffffffu), pair(q23 >> 32)));
    const __m256d a = _mm256_cvtps_pd(_mm_shuffle_ps(n01, n23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d b = _mm256_cvtps_pd(_mm_shuffle_ps(n01, n23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256d r = _mm256_add_pd(a, _mm256_mul_pd(f, _mm256_sub_pd(b, a)));
    _mm_storeu_ps(dst + j, _mm256_cvtpd_ps(r));
  }
  return j;
}

#endif

using VectorKernel = std::size_t (*)(const Positions&, std::size_t, float*);

void resample_with(VectorKernel kernel, std::span<const float> s, std::span<float> out) {
  const std::size_t new_len = out.size();
  const float* src = s.data();
  float* dst = out.data();
  const std::size_t last = s.size() - 1;
  if (new_len == 1 || last == 0) {
    std::fill(out.begin(), out.end(), src[0]);
    return;
  }
  const Positions p{src, static_cast<double>(last) / static_cast<double>(new_len - 1),
                    static_cast<std::int64_t>(last) - 1};
  std::size_t done = 0;
  if (kernel != nullptr && p.max_i <= std::numeric_limits<std::int32_t>::max()) done = kernel(p, new_len - 1, dst);
  resample_scalar(p, done, new_len - 1, dst);
  dst[new_len - 1] = src[last];
}

template <VectorKernel kernel>
void run_kernel(std::span<const float> s, std::span<float> out) {
  resample_with(kernel, s, out);
}

std::vector<ResampleKernel> kernels_of_this_processor() {
  std::vector<ResampleKernel> kernels;
#ifdef WENDREL_RESAMPLE_X86
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", &run_kernel<&resample_avx2>});
  kernels.push_back({"sse2", &run_kernel<&resample_sse2>});
#endif
  kernels.push_back({"scalar", &run_kernel<nullptr>});
  return kernels;
}

}  // namespace

const std::vector<ResampleKernel>& resample_kernels() {
  static const std::vector<ResampleKernel> kernels = kernels_of_this_processor();
  return kernels;
}

Samples resample_to_length(std::span<const float> s, std::size_t new_len) {
  Samples out(new_len);
  resample_into(s, out);
  return out;
}

void resample_into(std::span<const float> s, std::span<float> out) { resample_kernels().front().run(s, out); }

std::size_t pitch_length(std::size_t n, double semitones) {
  if (semitones == 0.0) return 0;
  const double ratio = std::pow(2.0, semitones / 12.0);
  if (!std::isfinite(ratio) || ratio == 0.0)
    throw std::invalid_argument("resample_pitch: " + number_text(semitones) +
                                " semitones give no finite, non-zero pitch ratio");
  return resampled_length(n, ratio, "resample_pitch");
}

std::size_t speed_length(std::size_t n, double multiplier) {
  if (multiplier == 1.0) return 0;
  if (multiplier == 0.0) throw ZeroSpeedError("apply_speed: a speed multiplier of 0 divides the length by zero");
  if (!std::isfinite(multiplier))
    throw std::invalid_argument("apply_speed: the speed multiplier must be a finite number, not " +
                                number_text(multiplier));
  return resampled_length(n, multiplier, "apply_speed");
}

Clip resample_pitch(const Clip& data, double semitones) {
  if (is_none_or_empty(data)) return data;
  const std::size_t len = pitch_length(data->size(), semitones);
  return len == 0 ? data : make_clip(resample_to_length(*data, len));
}

Clip apply_speed(const Clip& data, double multiplier) {
  if (is_none_or_empty(data)) return data;
  const std::size_t len = speed_length(data->size(), multiplier);
  return len == 0 ? data : make_clip(resample_to_length(*data, len));
}

}  // namespace wendrel
