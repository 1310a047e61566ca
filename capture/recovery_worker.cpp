#include "capture/recovery_worker.h"

#include <thread>

#include "base/clock.h"
#include "base/detached_thread.h"
#include "capture/capture_stream.h"

namespace wendrel {
namespace {

// The capture callback only counts a request and wakes no one: a wake-up is a system call on
// Linux, and on Windows GCC 12's std::atomic::notify takes a lock and can even be lost. Looking
// every 50 ms adds little to the restart's own half-second delay, and an idle engine's process
// wakes 20 times a second for it rather than 100.
constexpr double kRequestPoll = 0.05;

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
    try {
      recover_capture_stream(owner_);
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
  requests_.fetch_add(1, std::memory_order_release);
}

void RecoveryWorker::retire() { retired_.store(true, std::memory_order_release); }

}  // namespace wendrel
