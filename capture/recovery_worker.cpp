#include "capture/recovery_worker.h"

#include <thread>

#include "base/clock.h"
#include "base/detached_thread.h"
#include "capture/capture_stream.h"

namespace wendrel {
namespace {

// The capture callback only counts a request and wakes no one: a wake-up is a system call on
// Linux, and on Windows GCC 12's std::atomic::notify takes a lock and can even be lost. The restart
// waits half a second after the request anyway, counted from the request's own time, so looking
// four times a second delays it not at all, and an idle engine's process wakes only that often
// for it.
constexpr double kRequestPoll = 0.25;

}  // namespace

void RecoveryWorker::serve() {
  for (;;) {
    if (requests_.load(std::memory_order_acquire) == 0) {
      if (retired_.load(std::memory_order_acquire)) {
        running_.store(false, std::memory_order_release);
        return;
      }
      sleep_seconds(kRequestPoll);
      continue;
    }
    requests_.fetch_sub(1, std::memory_order_acq_rel);
    const double waited = Clock::steady_clock_now() - requested_at_.load(std::memory_order_acquire);
    try {
      recover_capture_stream(owner_, waited);
    } catch (...) {
      // A failure to print must not end the worker: later runs of overflows still need it.
    }
  }
}

void RecoveryWorker::ensure_running() {
  std::lock_guard lock(start_mutex_);
  if (running_.load(std::memory_order_acquire) || retired_.load(std::memory_order_acquire)) return;
  // Published before the thread starts, so that requests count from now on.
  running_.store(true, std::memory_order_release);
  try {
    start_detached([this] { serve(); });
  } catch (...) {
    running_.store(false, std::memory_order_release);
    throw;
  }
}

void RecoveryWorker::request() noexcept WENDREL_NONBLOCKING {
  if (!running_.load(std::memory_order_acquire) || retired_.load(std::memory_order_acquire)) return;
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  // Read in user space, as the capture callback's own clock is.
  requested_at_.store(Clock::steady_clock_now(), std::memory_order_release);
  WENDREL_UNCHECKED_EFFECTS_END
  requests_.fetch_add(1, std::memory_order_release);
}

void RecoveryWorker::retire() { retired_.store(true, std::memory_order_release); }

}  // namespace wendrel
