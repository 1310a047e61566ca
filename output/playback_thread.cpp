#include "output/playback_thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/detached_thread.h"
#include "output/failure_trace.h"
#include "output/python_style.h"

namespace wendrel {
namespace {

std::atomic<unsigned long long> g_thread_counter{0};

std::string thread_name(std::string_view target) {
  return python_thread_name(g_thread_counter.fetch_add(1) + 1, target);
}

// Where an uncaught failure of a background thread goes: standard error, as the host's own threads
// report theirs, never through the engine's event lines.
void report_uncaught(const std::string& thread, const std::exception_ptr& failure) {
  const std::string text = python_thread_failure_report(thread, failure_trace(failure));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

PlaybackThread::PlaybackThread(std::string_view target) : name_(thread_name(target)) {}

void PlaybackThread::start(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  try {
    start_detached([self = shared_from_this(), body = std::move(body)] {
      try {
        CallFrame frame(self->name_.c_str());
        body();
      } catch (...) {
        report_uncaught(self->name_, std::current_exception());
      }
      self->finish();
    });
  } catch (...) {
    std::lock_guard lock(mutex_);
    started_ = false;
    throw;
  }
}

void PlaybackThread::finish() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

bool PlaybackThread::is_alive() const {
  std::lock_guard lock(mutex_);
  return started_ && !ended_;
}

bool PlaybackThread::join(std::optional<double> timeout) const {
  std::unique_lock lock(mutex_);
  if (!started_) return false;
  // Beyond a year the wait is as good as unbounded, and the duration stays representable.
  if (!timeout || *timeout > 3.2e7) {
    ended_cv_.wait(lock, [&] { return ended_; });
    return true;
  }
  const double seconds = *timeout > 0 ? *timeout : 0.0;
  return ended_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
}

}  // namespace wendrel
