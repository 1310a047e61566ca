#pragma once

// Per-block timing for the callback benchmarks: every block is timed alone, and the run reports
// the median, the 99.9th percentile and the worst block as counters (microseconds).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace wendrel::bench {

class BlockTimes {
 public:
  explicit BlockTimes(std::size_t expected) { us_.reserve(expected); }

  template <class F>
  void time(F&& block) {
    const auto t0 = std::chrono::steady_clock::now();
    block();
    const auto t1 = std::chrono::steady_clock::now();
    us_.push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
  }

  void report(benchmark::State& state) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    state.counters["median_us"] = us_[us_.size() / 2];
    state.counters["p999_us"] = us_[static_cast<std::size_t>(static_cast<double>(us_.size() - 1) * 0.999)];
    state.counters["max_us"] = us_.back();
  }

 private:
  std::vector<float> us_;
};

// The device layer runs its callbacks on a real-time thread; without that priority the worst
// blocks would show the scheduler's time slices, not the callback. Restores the old priority on
// destruction. `granted` tells whether the system allowed it (root or CAP_SYS_NICE).
class RealTimePriority {
 public:
  RealTimePriority() {
    pthread_getschedparam(pthread_self(), &old_policy_, &old_param_);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  ~RealTimePriority() {
    if (granted) pthread_setschedparam(pthread_self(), old_policy_, &old_param_);
  }
  RealTimePriority(const RealTimePriority&) = delete;
  RealTimePriority& operator=(const RealTimePriority&) = delete;

  bool granted = false;

 private:
  int old_policy_ = 0;
  sched_param old_param_{};
};

}  // namespace wendrel::bench
