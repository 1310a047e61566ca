#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// The thread on which a hotkey service runs its callbacks, one job after the other. The thread
// is started on demand and never joined: a host that exits with the service still alive neither
// waits for it nor has it touch freed memory (it owns what it uses).
class CallbackWorker {
 public:
  CallbackWorker();
  ~CallbackWorker();  // the thread ends after the jobs queued so far
  CallbackWorker(const CallbackWorker&) = delete;
  CallbackWorker& operator=(const CallbackWorker&) = delete;

  // Starts the thread if it is not running yet. Throws std::system_error when it cannot start.
  void start();
  // Queues a job; jobs must not throw.
  void post(std::function<void()> job);
  // Runs the job on the worker and returns once it has run. Called from a job itself, it runs
  // the job at once instead of waiting for itself.
  void run_and_wait(std::function<void()> job);
  bool on_worker_thread() const;

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Runs one hotkey callback. What it throws is reported as an "[ERROR] Hotkey callback failed: "
// line, so that delivery goes on.
void run_hotkey_callback(const std::function<void()>& callback, ServiceReports& reports) noexcept;
void run_hotkey_callback(const std::function<void()>& callback,
                         const std::function<void(const std::string&)>& report) noexcept;

}  // namespace wendrel
