#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/realtime.h"

namespace wendrel {

// Wall-clock seconds since 1970-01-01, replaceable by tests.
class Clock {
 public:
  using NowFn = double (*)();
  static double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

 private:
  std::atomic<NowFn> now_fn_{&system_now};
};

// Seconds of a clock that never jumps (not the wall clock), from an arbitrary origin, replaceable
// by tests that simulate time. Read by the passthrough's callbacks, exempt from the compile-time
// check for the same reason as Clock::now.
class SteadyClock {
 public:
  using NowFn = double (*)();
  static double system_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double now() const noexcept WENDREL_NONBLOCKING {
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    return now_fn_.load(std::memory_order_acquire)();
    WENDREL_UNCHECKED_EFFECTS_END
  }
  void set(NowFn fn) { now_fn_.store(fn ? fn : &system_now, std::memory_order_release); }

 private:
  std::atomic<NowFn> now_fn_{&system_now};
};

inline void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace wendrel
