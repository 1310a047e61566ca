/*
 * Runs posted jobs in order on one detached thread started by the first post, and turns failing
 * hotkey callbacks into report lines. Worker and thread share State through a shared pointer, so
 * the thread outlives the worker and still runs jobs queued before the destructor set stopping.
 * run_and_wait blocks until its job has run; ServiceReports falls back to stderr when no reporter
 * takes a line.
 */
#include "hotkeys/callback_worker.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>


namespace wendrel {

struct CallbackWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool stopping = false;
  std::thread::id thread_id;
};

// Pops one job under the mutex and runs it unlocked, so posts are not held up; returns only when
// stopping is set and the queue is empty.
void CallbackWorker::serve(const std::shared_ptr<State>& s) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(s->mutex);
      s->wake.wait(lock, [&] { return !s->jobs.empty() || s->stopping; });
      if (s->jobs.empty()) return;
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job that breaks its promise must still not end delivery.
    }
  }
}

CallbackWorker::CallbackWorker() : state_(std::make_shared<State>()) {}

// Only signals; the detached thread keeps its own share of State and exits once the queue is
// drained.
CallbackWorker::~CallbackWorker() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void CallbackWorker::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
  std::thread t([s = state_] { serve(s); });
  // Set under the mutex that serve must take first, so a job's on_worker_thread already sees it.
  state_->thread_id = t.get_id();
  state_->started = true;
  t.detach();
}

void CallbackWorker::post(std::function<void()> job) {
  start();
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  state_->wake.notify_one();
}

void CallbackWorker::run_and_wait(std::function<void()> job) {
  // Posting from a job and then waiting would block the only thread that could run it.
  if (on_worker_thread()) {
    job();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  post([job = std::move(job), done] {
    // Caught so that done is still set; otherwise the caller would wait forever.
    try {
      job();
    } catch (...) {
    }
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

bool CallbackWorker::on_worker_thread() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && state_->thread_id == std::this_thread::get_id();
}

void ServiceReports::line(const std::string& text) noexcept {
  try {
    if (Reporter* r = reporter_.load(std::memory_order_acquire)) {
      r->line(text);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

void run_hotkey_callback(const std::function<void()>& callback,
                         const std::function<void(const std::string&)>& report) noexcept {
  std::string failure;
  try {
    callback();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  try {
    report("[ERROR] Hotkey callback failed: " + failure);
  } catch (...) {
    std::fprintf(stderr, "[ERROR] Hotkey callback failed: %s\n", failure.c_str());
  }
}

void run_hotkey_callback(const std::function<void()>& callback, ServiceReports& reports) noexcept {
  run_hotkey_callback(callback, [&reports](const std::string& line) { reports.line(line); });
}

}  // namespace wendrel
