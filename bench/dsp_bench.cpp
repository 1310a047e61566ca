// The transforms on a ten-second clip, against a plain copy of the same clip for scale.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "bank/slot_file.h"
#include "bank/wav_reader.h"
#include "bank/wav_writer.h"
#include "dsp/transforms.h"

namespace wendrel {
namespace {

// Google Benchmark cases that each build the same sine clip once, outside the timed loop, and then
// time one operation per iteration. A raw memcpy and a copy into a new clip give the scale; fade,
// pitch, speed and reverse transforms, slot WAV encoding and decoding, and a save to a temporary
// file are measured against them. Results pass through DoNotOptimize so that the compiler cannot
// drop the work being timed.
constexpr std::size_t kTenSeconds = 480000;

Clip ten_second_clip() {
  Samples s(kTenSeconds);
  // The phase step is 0.01 radian per sample, so one cycle lasts about 628 samples.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.8 * std::sin(0.01 * static_cast<double>(i)));
  return make_clip(std::move(s));
}

void BM_Memcpy(benchmark::State& state) {
  Clip c = ten_second_clip();
  Samples out(c->size());
  for (auto _ : state) {
    // ClobberMemory after DoNotOptimize forces the copy to be completed on every iteration instead
    // of being hoisted out of the loop.
    std::memcpy(out.data(), c->data(), c->size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_CopyToNewClip(benchmark::State& state) {
  Clip c = ten_second_clip();
  // Times the allocation of the new Samples and the clip together with the copy.
  for (auto _ : state) benchmark::DoNotOptimize(make_clip(Samples(c->begin(), c->end())));
}
BENCHMARK(BM_CopyToNewClip)->Unit(benchmark::kMicrosecond);

void BM_ApplyFade(benchmark::State& state) {
  Clip c = ten_second_clip();
  for (auto _ : state) benchmark::DoNotOptimize(apply_fade(c, 12, 48000));
}
BENCHMARK(BM_ApplyFade)->Unit(benchmark::kMicrosecond);

void BM_ResamplePitch(benchmark::State& state) {
  Clip c = ten_second_clip();
  // The arguments -4 and 4 time a pitch change downward and upward.
  const double semitones = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(resample_pitch(c, semitones));
}
BENCHMARK(BM_ResamplePitch)->Arg(-4)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_ApplySpeed(benchmark::State& state) {
  Clip c = ten_second_clip();
  // The percent argument becomes a multiplier: 150 gives 1.5, 75 gives 0.75.
  const double multiplier = static_cast<double>(state.range(0)) / 100.0;
  for (auto _ : state) benchmark::DoNotOptimize(apply_speed(c, multiplier));
}
BENCHMARK(BM_ApplySpeed)->Arg(150)->Arg(75)->ArgName("percent")->Unit(benchmark::kMicrosecond);

void BM_ReversedClip(benchmark::State& state) {
  Clip c = ten_second_clip();
  for (auto _ : state) benchmark::DoNotOptimize(reversed_clip(c));
}
BENCHMARK(BM_ReversedClip)->Unit(benchmark::kMicrosecond);

void BM_EncodeSlotWav(benchmark::State& state) {
  Clip c = ten_second_clip();
  for (auto _ : state) benchmark::DoNotOptimize(encode_slot_wav(*c));
}
BENCHMARK(BM_EncodeSlotWav)->Unit(benchmark::kMicrosecond);

void BM_DecodeSlotWav(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const auto bytes = encode_slot_wav(*ten_second_clip());
  for (auto _ : state) benchmark::DoNotOptimize(decode_wav(bytes));
}
BENCHMARK(BM_DecodeSlotWav)->Unit(benchmark::kMicrosecond);

// Encoding plus the atomic replace (write, fsync, rename): the disk's flush dominates.
void BM_SaveSlotFile(benchmark::State& state) {
  Clip c = ten_second_clip();
  const auto path = std::filesystem::temp_directory_path() / "wendrel_bench_slot.wav";
  for (auto _ : state) replace_file(path, encode_slot_wav(*c));
  // Removes the temporary file after the run.
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveSlotFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendrel
