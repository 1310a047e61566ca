// The capture callback per 512-frame block, grab_last, and how long the callback waits on
// the rows while another thread copies out of the ring.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "capture/capture_stream.h"
#include "capture/capture_ring.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "hotkeys/programmatic_hotkey_service.h"

namespace wendrel {
namespace {

void fresh_engine_with_ring() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "wendrel_capture_bench";
  reset_engine_state_for_tests(dir, std::make_shared<AudioDeviceDouble>(), std::make_shared<ProgrammaticHotkeyService>());
  start_capture(engine().capture, *engine().audio, std::nullopt);
  engine().reporter.take_all();
}

void BM_CaptureCallback(benchmark::State& state) {
  fresh_engine_with_ring();
  const int channels = static_cast<int>(state.range(0));
  std::vector<float> block(BLOCKSIZE_CAPTURE * static_cast<std::size_t>(channels), 0.25f);
  const InputBlock input{block.data(), channels, BLOCKSIZE_CAPTURE, 0};
  for (auto _ : state) {
    capture_block(engine().capture, input);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BLOCKSIZE_CAPTURE);
}
BENCHMARK(BM_CaptureCallback)->Arg(1)->Arg(2)->ArgName("channels");

void BM_GrabLast(benchmark::State& state) {
  fresh_engine_with_ring();
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(engine().capture.ring.grab_last(seconds));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(seconds * SAMPLE_RATE * sizeof(float)));
}
BENCHMARK(BM_GrabLast)->Arg(3)->Arg(10)->ArgName("seconds")->Unit(benchmark::kMicrosecond);

// One callback per iteration while a second thread copies the ring without pause: either through
// grab_last(10.0) (short chunks, each holding the rows) or, for comparison, as one copy of the whole ring
// under the lock; without a reader for the noise floor of the machine. The counters give the callback's longest and mean time, lock wait included.
void BM_CallbackWhileRingIsCopied(benchmark::State& state) {
  fresh_engine_with_ring();
  const auto reader_kind = state.range(0);  // 0: grab_last, 1: whole copy under the lock, 2: no reader
  const bool whole_copy_under_lock = reader_kind == 1;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    CaptureRing& ring = engine().capture.ring;
    std::vector<float> copy(ring.hold()->ring->size());
    while (reader_kind != 2 && !done.load(std::memory_order_relaxed)) {
      if (whole_copy_under_lock) {
        auto rows = ring.hold();
        std::copy(rows->ring->begin(), rows->ring->end(), copy.begin());
      } else {
        benchmark::DoNotOptimize(engine().capture.ring.grab_last(10.0));
      }
    }
  });
  // The device layer's callback thread asks for real-time scheduling; so does this one (when allowed),
  // so that the figures show lock waits rather than the machine's other load.
  sched_param fifo{};
  fifo.sched_priority = 50;
  sched_param previous{};
  int previous_policy = 0;
  pthread_getschedparam(pthread_self(), &previous_policy, &previous);
  state.counters["realtime"] = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  std::vector<float> block(BLOCKSIZE_CAPTURE, 0.25f);
  const InputBlock input{block.data(), 1, BLOCKSIZE_CAPTURE, 0};
  double worst = 0, total = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    capture_block(engine().capture, input);
    const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    worst = std::max(worst, took);
    total += took;
  }
  pthread_setschedparam(pthread_self(), previous_policy, &previous);
  done = true;
  reader.join();
  state.counters["worst_us"] = worst;
  state.counters["mean_us"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CallbackWhileRingIsCopied)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("reader")
    ->Iterations(200000)
    ->UseRealTime();

// The callback's own time per block, each block timed alone: alone, and while a second thread
// takes grab_last(10.0) without pause (the callback then finds the rows held now and then and
// holds its block back for the next one). Blocks come every 100 us, a hundred times the real
// rate but slow enough that, as in real use, a held block waits for one chunk copy, not for
// dozens of blocks to pile up. Counters: median, 99.9th percentile, worst.
void BM_CaptureCallbackPerBlock(benchmark::State& state) {
  fresh_engine_with_ring();
  const bool concurrent_grabs = state.range(0) == 1;
  std::atomic<bool> done{false};
  std::atomic<long> grabs{0};
  std::thread reader([&] {
    while (concurrent_grabs && !done.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(engine().capture.ring.grab_last(10.0));
      ++grabs;
    }
  });
  std::vector<float> block(BLOCKSIZE_CAPTURE, 0.25f);
  const InputBlock input{block.data(), 1, BLOCKSIZE_CAPTURE, 0};
  bench::BlockTimes times(static_cast<std::size_t>(state.max_iterations));
  {
    bench::RealTimePriority priority;
    state.counters["realtime"] = priority.granted;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
      next += std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < next) {
      }
      times.time([&] { capture_block(engine().capture, input); });
    }
  }
  done = true;
  reader.join();
  times.report(state);
  state.counters["grabs"] = static_cast<double>(grabs.load());
}
BENCHMARK(BM_CaptureCallbackPerBlock)->Arg(0)->Arg(1)->ArgName("concurrent_grab_last")->Iterations(30000)->UseRealTime();

}  // namespace
}  // namespace wendrel
