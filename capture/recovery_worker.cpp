#include "capture/recovery_worker.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

struct RecoveryWorker {
  explicit RecoveryWorker(EngineState& e) : owner(e) {}
  EngineState& owner;
  std::atomic<unsigned> requests{0};  // restarts asked for and not begun yet
};

// The worker of the current engine state, observed by the capture callback without a lock. A
// worker replaced by a later engine state (tests only) ends its thread once it has no request
// left, and stays in g_workers, since a callback may still hold it. Each thread owns its worker
// too: g_workers is destroyed at process exit while detached threads still run.
std::atomic<RecoveryWorker*> g_worker{nullptr};
std::mutex g_worker_creation;
std::vector<std::shared_ptr<RecoveryWorker>> g_workers;  // guarded by g_worker_creation

// The capture callback only counts a request and wakes no one: a wake-up is a system call on
// Linux, and on Windows GCC 12's std::atomic::notify takes a lock and can even be lost. Looking
// every 10 ms costs nothing next to the restart's own half-second delay.
constexpr double kRequestPoll = 0.01;

void serve(RecoveryWorker& w) {
  for (;;) {
    if (w.requests.load(std::memory_order_acquire) == 0) {
      if (g_worker.load(std::memory_order_acquire) != &w) return;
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
  auto worker = g_workers.emplace_back(std::make_shared<RecoveryWorker>(e));
  // Published before the thread starts: a worker that is not the current one ends at once.
  g_worker.store(worker.get(), std::memory_order_release);
  try {
    std::thread([worker] { serve(*worker); }).detach();
  } catch (...) {
    g_worker.store(nullptr, std::memory_order_release);
    throw;
  }
}

void request_recovery(EngineState& e) noexcept WENDREL_NONBLOCKING {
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
