// The passthrough's two callbacks per 128-frame block (the microphone's block in, the virtual
// microphone's out, through the path's ring and rate corrector): with nothing queued, while mixing, and its worst
// case while previews and dual plays are started in a loop on other threads.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "output/mix_queue.h"
#include "engine/engine_start.h"
#include "engine/slot_actions.h"
#include "output/passthrough.h"
#include "output/playback.h"

namespace wendrel {
namespace {

constexpr int kVmic = 1;
constexpr int kHead = 2;
constexpr unsigned long kFrames = 128;

EngineState& fresh_engine() {
  auto device = std::make_shared<AudioDeviceDouble>();
  device->set_play_time_scale(0.0);
  EngineState& e = reset_engine_state_for_tests(std::filesystem::temp_directory_path() / "wendrel_output_bench",
                                                device, nullptr);
  e.output.vmic_out_idx.store(kVmic);
  e.output.head_out_idx.store(kHead);
  start_passthrough(e, 0, kVmic);
  e.reporter.take_all();
  return e;
}

struct Block {
  std::vector<float> in = std::vector<float>(kFrames, 0.1f);
  std::vector<float> out = std::vector<float>(kFrames);
};

void passthrough_block(Output& out, Block& b) {
  passthrough_input_block(out, InputBlock{b.in.data(), 1, kFrames, 0});
  passthrough_output_block(out, OutputBlock{b.out.data(), kFrames, 0});
}

void BM_PassthroughEmptyQueue(benchmark::State& state) {
  EngineState& e = fresh_engine();
  Block b;
  for (auto _ : state) {
    passthrough_block(e.output, b);
    benchmark::DoNotOptimize(b.out.data());
  }
}
BENCHMARK(BM_PassthroughEmptyQueue);

void BM_PassthroughMixing(benchmark::State& state) {
  EngineState& e = fresh_engine();
  constexpr std::size_t kBlocksPerClip = 4096;
  const Clip clip = make_clip(Samples(kFrames * kBlocksPerClip, 0.2f));
  Block b;
  std::size_t blocks = 0;
  for (auto _ : state) {
    if (blocks++ % kBlocksPerClip == 0) {
      state.PauseTiming();
      play_audio_safe(e.output, clip, kVmic);
      state.ResumeTiming();
    }
    passthrough_block(e.output, b);
    benchmark::DoNotOptimize(b.out.data());
  }
}
BENCHMARK(BM_PassthroughMixing);

// The device layer runs its callbacks on a real-time thread; without that priority the figures
// would show the scheduler's time slices, not the callback.
bool make_this_thread_real_time() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void restore_normal_priority() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

// Each block timed alone; the counters give the slowest block and the 99.9th percentile. The
// device double keeps every clip played on it, thousands a second here: the clips are short and
// the run lasts a fixed time, so memory stays small whatever a block costs.
void BM_PassthroughUnderPlaybackLoad(benchmark::State& state) {
  EngineState& e = fresh_engine();
  e.bank.set(3, make_clip(Samples(4800, 0.3f)));
  const Clip clip = make_clip(Samples(4800, 0.2f));
  std::atomic<bool> running{true};
  std::atomic<long> requests{0};
  std::thread previews([&] {
    while (running) {
      local_play(e, 3);
      ++requests;
    }
  });
  std::thread dual_plays([&] {
    while (running) {
      start_dual_play(e, clip, kVmic, kHead);
      ++requests;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const bool real_time = make_this_thread_real_time();
  Block b;
  std::vector<float> times;
  times.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    passthrough_block(e.output, b);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b.out.data());
    times.push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
  }
  if (real_time) restore_normal_priority();
  running = false;
  previews.join();
  dual_plays.join();
  e.reporter.take_all();

  std::sort(times.begin(), times.end());
  state.counters["max_us"] = times.back();
  state.counters["p999_us"] = times[static_cast<std::size_t>(static_cast<double>(times.size() - 1) * 0.999)];
  state.counters["median_us"] = times[times.size() / 2];
  state.counters["real_time_priority"] = real_time ? 1 : 0;
  state.counters["play_requests"] = static_cast<double>(requests.load());
}
BENCHMARK(BM_PassthroughUnderPlaybackLoad)->MinTime(5.0);

// The callback's own time per block, each block timed alone: with an empty queue (the
// microphone alone) and while it mixes a queued clip. Counters: median, 99.9th percentile, worst.
void BM_PassthroughPerBlock(benchmark::State& state) {
  EngineState& e = fresh_engine();
  const bool mixing = state.range(0) == 1;
  constexpr std::size_t kBlocksPerClip = 4096;
  const Clip clip = make_clip(Samples(kFrames * kBlocksPerClip, 0.2f));
  Block b;
  bench::BlockTimes times(static_cast<std::size_t>(state.max_iterations));
  std::size_t blocks = 0;
  {
    bench::RealTimePriority priority;
    state.counters["realtime"] = priority.granted;
    for (auto _ : state) {
      if (mixing && blocks++ % kBlocksPerClip == 0) play_audio_safe(e.output, clip, kVmic);
      times.time([&] { passthrough_block(e.output, b); });
      benchmark::DoNotOptimize(b.out.data());
    }
  }
  times.report(state);
}
BENCHMARK(BM_PassthroughPerBlock)->Arg(0)->Arg(1)->ArgName("mixing")->Iterations(1000000)->UseRealTime();

}  // namespace
}  // namespace wendrel
