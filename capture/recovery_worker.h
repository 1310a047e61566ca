#pragma once

#include <atomic>
#include <mutex>

#include "base/realtime.h"

namespace wendrel {

struct Capture;

// The thread that runs the overflow restarts of one capture state, one after the other. It is
// detached and never joined, and touches only its capture state, which is never destroyed.
class RecoveryWorker {
 public:
  explicit RecoveryWorker(Capture& owner) : owner_(owner) {}
  RecoveryWorker(const RecoveryWorker&) = delete;
  RecoveryWorker& operator=(const RecoveryWorker&) = delete;

  // Starts the thread unless it runs. Any thread but a real-time one.
  void ensure_running();
  // Real-time safe: a read of the steady clock and two atomic stores, no system call. Each request is
  // one restart. While the thread does not run (before the first start_capture, or once retired)
  // the request is dropped.
  void request() noexcept WENDREL_NONBLOCKING;
  // The state is replaced (tests only): the thread ends once it has no request left.
  void retire();

 private:
  void serve();

  Capture& owner_;
  std::mutex start_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> retired_{false};
  std::atomic<unsigned> requests_{0};  // restarts asked for and not begun yet
  std::atomic<double> requested_at_{0.0};  // steady seconds of the latest request
};

}  // namespace wendrel
