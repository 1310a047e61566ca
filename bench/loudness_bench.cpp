// What the slots' loudness costs: the measure taken once per stored clip (loudness with its gates,
// true peak, and the peak summary), and one waveform of the GUI's drawn from the summary, beside a
// pass over the clip that the summary saves. The table gives each as a multiple of a memcpy of the
// clip (dsp_bench's BM_Memcpy).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/audio_format.h"
#include "dsp/loudness.h"
#include "dsp/peak_summary.h"

namespace wendrel {
namespace {

// Ten seconds of noise under a syllable-like envelope: the gates have work to do.
const std::vector<float>& ten_seconds_of_speechlike() {
  static const std::vector<float> clip = [] {
    std::vector<float> c(static_cast<std::size_t>(SAMPLE_RATE) * 10);
    std::mt19937 rng(29);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (std::size_t i = 0; i < c.size(); ++i) {
      const double envelope = std::max(0.0, std::sin(2.0 * 3.141592653589793 * 4.0 * static_cast<double>(i) / SAMPLE_RATE));
      c[i] = static_cast<float>(envelope) * noise(rng);
    }
    return c;
  }();
  return clip;
}

void BM_MeasureLoudnessTenSeconds(benchmark::State& state) {
  const std::vector<float>& clip = ten_seconds_of_speechlike();
  for (auto _ : state) benchmark::DoNotOptimize(measure_loudness(clip, SAMPLE_RATE));
}
BENCHMARK(BM_MeasureLoudnessTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureSlotTenSeconds(benchmark::State& state) {
  const std::vector<float>& clip = ten_seconds_of_speechlike();
  for (auto _ : state) {
    benchmark::DoNotOptimize(measure_loudness(clip, SAMPLE_RATE));
    PeakSummary peaks(clip);
    benchmark::DoNotOptimize(peaks);
  }
}
BENCHMARK(BM_MeasureSlotTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlotPeaks(benchmark::State& state) {
  const PeakSummary peaks(ten_seconds_of_speechlike());
  const auto columns = static_cast<std::size_t>(state.range(0));
  std::vector<float> out(2 * columns);
  for (auto _ : state) {
    peaks.draw(columns, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SlotPeaks)->Arg(200)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// The same columns straight from the clip: what each call would cost without the summary.
void BM_PeaksByPassOverClip(benchmark::State& state) {
  const std::vector<float>& clip = ten_seconds_of_speechlike();
  const auto columns = static_cast<std::size_t>(state.range(0));
  std::vector<float> out(2 * columns);
  for (auto _ : state) {
    for (std::size_t c = 0; c < columns; ++c) {
      const auto [lo, hi] = std::minmax_element(clip.begin() + static_cast<std::ptrdiff_t>(c * clip.size() / columns),
                                                clip.begin() + static_cast<std::ptrdiff_t>((c + 1) * clip.size() / columns));
      out[2 * c] = *lo;
      out[2 * c + 1] = *hi;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PeaksByPassOverClip)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendrel
