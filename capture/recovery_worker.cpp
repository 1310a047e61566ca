#include "capture/recovery_worker.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wendrel {
namespace {

struct RecoveryWorker {
  explicit RecoveryWorker(EngineState& e) : owner(e) {}
  EngineState& owner;
  std::atomic<unsigned> requests{0};  // restarts asked for and not begun yet
};

// The worker of the current engine state, observed by the capture callback without a lock. The
// worker's thread owns it; a worker replaced by a later engine state (tests only) stays alive,
// idle, with its thread.
std::atomic<RecoveryWorker*> g_worker{nullptr};
std::mutex g_worker_creation;

// The capture callback only counts a request and wakes no one: a wake-up is a system call on
// Linux, and on Windows GCC 12's std::atomic::notify takes a lock and can even be lost. Looking
// every 10 ms costs nothing next to the restart's own half-second delay.
constexpr double kRequestPoll = 0.01;

void serve(RecoveryWorker& w) {
  for (;;) {
    const unsigned pending = w.requests.load(std::memory_order_acquire);
    if (pending == 0) {
      sleep_seconds(kRequestPoll);
      continue;
    }
    w.requests.fetch_sub(1, std::memory_order_acq_rel);
    try {
      recover_capture_stream(w.owner);
    } catch (...) {
      // A failure to print must not end the worker: later runs of overflows still need it.
    }
  }
}

}  // namespace

void ensure_recovery_worker(EngineState& e) {
  std::lock_guard lock(g_worker_creation);
  RecoveryWorker* current = g_worker.load(std::memory_order_acquire);
  if (current && &current->owner == &e) return;
  auto worker = std::make_shared<RecoveryWorker>(e);
  RecoveryWorker* observed = worker.get();
  std::thread([worker = std::move(worker)] { serve(*worker); }).detach();
  g_worker.store(observed, std::memory_order_release);
}

void request_recovery(EngineState& e) noexcept {
  RecoveryWorker* w = g_worker.load(std::memory_order_acquire);
  if (!w || &w->owner != &e) return;
  w->requests.fetch_add(1, std::memory_order_release);
}

void recover_capture_stream(EngineState& e) {
  sleep_seconds(RECOVERY_DELAY);
  std::string failure;
  {
    std::lock_guard lock(e.streams.streams_lock);
    StreamHandle stream = e.streams.capture.load();
    if (!stream) return;
    try {
      stream->stop();
      sleep_seconds(0.2);
      stream->start();
      e.reporter.line("[AUTO-RECOVERY] Capture stream restarted successfully");
      return;
    } catch (const std::exception& err) {
      failure = err.what();
    } catch (...) {
      failure = "unknown error";
    }
  }
  e.reporter.line("[AUTO-RECOVERY] Failed to restart stream: " + failure);
}

}  // namespace wendrel
