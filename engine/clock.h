/*
 * Keeps the time source in an atomic pointer, so a test can swap it while other threads call
 * now().
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace wendrel {

// Wall-clock seconds since 1970-01-01, replaceable by tests.
class Clock {
 public:
  using NowFn = double (*)();
  static double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  double now() const { return now_fn_.load(std::memory_order_acquire)(); }
  // A null function brings back system_now, so now() never calls through null.
  void set(NowFn fn) { now_fn_.store(fn ? fn : &system_now, std::memory_order_release); }

 private:
  std::atomic<NowFn> now_fn_{&system_now};
};

inline void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace wendrel
