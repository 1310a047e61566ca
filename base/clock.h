#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/realtime.h"

namespace wendrel {

// Wall-clock seconds since 1970-01-01, steady seconds for measuring intervals, and the engine's
// fixed pauses; tests replace any of them.
class Clock {
 public:
  using NowFn = double (*)();
  using SleepFn = void (*)(double seconds);
  static double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static double steady_clock_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Called by the capture callback. The system clock is read in user space (the kernel maps its
  // time page into the process), and a test's clock reads an atomic; neither is visible to the
  // compile-time check, so the call is exempt from it and the real-time sanitizer watches it.
  double now() const noexcept WENDREL_NONBLOCKING {
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    return now_fn_.load(std::memory_order_acquire)();
    WENDREL_UNCHECKED_EFFECTS_END
  }
  void set(NowFn fn) { now_fn_.store(fn ? fn : &system_now, std::memory_order_release); }

  // Never steps when the wall clock is set: for intervals that must not stretch or shrink then.
  // Read by the passthrough's callbacks too, exempt from the compile-time check as now() is.
  double steady_now() const noexcept WENDREL_NONBLOCKING {
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    return steady_fn_.load(std::memory_order_acquire)();
    WENDREL_UNCHECKED_EFFECTS_END
  }
  void set_steady(NowFn fn) { steady_fn_.store(fn ? fn : &steady_clock_now, std::memory_order_release); }

  static void real_sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }
  // A pause the engine makes on purpose (not a wait for another thread), so that a stress test
  // can run thousands of them.
  void sleep(double seconds) const { sleep_fn_.load(std::memory_order_acquire)(seconds); }
  void set_sleep(SleepFn fn) { sleep_fn_.store(fn ? fn : &real_sleep, std::memory_order_release); }

 private:
  std::atomic<NowFn> now_fn_{&system_now};
  std::atomic<NowFn> steady_fn_{&steady_clock_now};
  std::atomic<SleepFn> sleep_fn_{&real_sleep};
};

inline void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace wendrel
