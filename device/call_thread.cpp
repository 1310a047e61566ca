#include "device/call_thread.h"

#include "base/detached_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wendrel {

using SteadyClock = std::chrono::steady_clock;

struct CallThread::Task {
  std::function<void()> call;
  SteadyClock::duration deadline;
  std::function<void()> overran_hook;

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool overran = false;
  std::exception_ptr error;

  void end(bool by_overrun, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      overran = by_overrun;
      error = std::move(e);
    }
    ended_cv.notify_all();
  }
};

struct CallThread::State {
  std::mutex mutex;
  std::condition_variable work;    // a task was queued, or the object goes
  std::condition_variable change;  // a task began that the watchdog must look at, or the object goes
  std::deque<std::shared_ptr<Task>> tasks;
  std::vector<std::pair<SteadyClock::time_point, std::shared_ptr<Task>>> later;  // queued once due
  // What the watchdog sleeps until; a task due before it wakes the watchdog as it begins. Any other
  // beginning or end wakes no one: an idle engine's control thread looks at its streams ten times
  // a second, and each wake of a thread costs about as much as the look.
  SteadyClock::time_point watched_until = SteadyClock::time_point::max();
  std::shared_ptr<Task> running;
  SteadyClock::time_point running_since;
  std::uint64_t worker = 0;  // the serving worker's number; a worker left in a call has an older one
  std::thread::id worker_id;
  bool started = false;
  bool closing = false;
  int overruns = 0;
};

namespace {

// Moves the delayed tasks that are due (they are kept earliest first) to the end of the queue;
// returns when the next one is due (max when none waits).
template <class State>
SteadyClock::time_point queue_due(State& state) {
  const auto now = SteadyClock::now();
  auto due = state.later.begin();
  for (; due != state.later.end() && due->first <= now; ++due) state.tasks.push_back(std::move(due->second));
  state.later.erase(state.later.begin(), due);
  return state.later.empty() ? SteadyClock::time_point::max() : state.later.front().first;
}

}  // namespace

// Every thread holds the state, so a worker left in a call never reads freed memory.
void CallThread::serve(std::shared_ptr<State> state, std::uint64_t number) {
  for (;;) {
    std::shared_ptr<Task> task;
    bool wake_watchdog = false;
    {
      std::unique_lock lock(state->mutex);
      for (;;) {
        if (state->closing || state->worker != number) return;
        const auto next = queue_due(*state);
        if (!state->tasks.empty()) break;
        if (next == SteadyClock::time_point::max()) {
          state->work.wait(lock);
        } else {
          state->work.wait_until(lock, next);
        }
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
      state->running = task;
      state->running_since = SteadyClock::now();
      wake_watchdog = state->running_since + task->deadline < state->watched_until;
    }
    if (wake_watchdog) state->change.notify_all();
    std::exception_ptr error;
    try {
      task->call();
    } catch (...) {
      error = std::current_exception();
    }
    // What the call owned goes now, on this thread, before its caller learns of the end: a
    // caller that then drops its last own reference finds the release done.
    task->call = nullptr;
    std::function<void()> hook;
    {
      std::lock_guard lock(state->mutex);
      // A worker the watchdog gave up on leaves quietly: its task was reported as overrun and
      // another worker serves the queue.
      if (state->worker != number) return;
      state->running.reset();
      // The watchdog may hold the task until it next wakes; the hook is no longer its to run.
      hook = std::move(task->overran_hook);
    }
    hook = nullptr;
    task->end(false, std::move(error));
  }
}

void CallThread::watch(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (!state->closing) {
    if (!state->running) {
      state->watched_until = SteadyClock::time_point::max();
      state->change.wait(lock);
      continue;
    }
    std::shared_ptr<Task> task = state->running;
    const auto due = state->running_since + task->deadline;
    state->watched_until = due;
    // Not woken when the task ends: it wakes at the due time, finds another task or none running,
    // and watches that one.
    const bool ended_in_time =
        state->change.wait_until(lock, due, [&] { return state->closing || state->running != task; });
    if (!ended_in_time) overrun(state, task, lock);
    // The last reference to a task may own what its call worked on, whose release can make calls
    // of its own (a PortAudio session posts its Pa_Terminate): never under the lock.
    lock.unlock();
    task.reset();
    lock.lock();
  }
}

// Precondition: `lock` holds the state's mutex; it is held again on return.
void CallThread::overrun(const std::shared_ptr<State>& state, const std::shared_ptr<Task>& task,
                         std::unique_lock<std::mutex>& lock) {
  // The worker is left in the call, and a new one takes the queue.
  state->running.reset();
  ++state->overruns;
  const std::uint64_t next = ++state->worker;
  std::deque<std::shared_ptr<Task>> stranded;
  try {
    state->worker_id = start_detached([state, next] { serve(state, next); });
  } catch (...) {
    // No thread to serve the queue: what waits in it fails rather than waiting forever.
    state->closing = true;
    stranded = std::move(state->tasks);
  }
  lock.unlock();
  state->work.notify_all();
  fail_all(stranded, "the device thread could not be replaced");
  if (task->overran_hook) {
    try {
      task->overran_hook();
    } catch (...) {
    }
  }
  task->end(true, nullptr);
  lock.lock();
}

void CallThread::fail_all(std::deque<std::shared_ptr<Task>>& tasks, const char* why) {
  for (auto& task : tasks) task->end(false, std::make_exception_ptr(DeviceError(why)));
  tasks.clear();
}

CallThread::CallThread() : state_(std::make_shared<State>()) {}

CallThread::~CallThread() {
  std::deque<std::shared_ptr<Task>> waiting;
  std::vector<std::pair<SteadyClock::time_point, std::shared_ptr<Task>>> later;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    waiting = std::move(state_->tasks);
    later = std::move(state_->later);
  }
  state_->work.notify_all();
  state_->change.notify_all();
  fail_all(waiting, "the device thread has ended");
}

std::shared_ptr<CallThread::Task> CallThread::queue(Seconds deadline, std::function<void()> call,
                                                    std::function<void()> overran, Seconds delay) {
  auto task = std::make_shared<Task>();
  task->call = std::move(call);
  task->deadline = std::chrono::duration_cast<SteadyClock::duration>(deadline);
  task->overran_hook = std::move(overran);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) throw DeviceError("the device thread has ended");
    if (!state_->started) {
      state_->worker_id = start_detached([state = state_, number = state_->worker] { serve(state, number); });
      start_detached([state = state_] { watch(state); });
      state_->started = true;
    }
    if (delay > Seconds{0}) {
      const auto at = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(delay);
      const auto after = std::upper_bound(state_->later.begin(), state_->later.end(), at,
                                          [](const auto& t, const auto& entry) { return t < entry.first; });
      state_->later.emplace(after, at, task);
    } else {
      state_->tasks.push_back(task);
    }
  }
  state_->work.notify_all();
  return task;
}

void CallThread::wait(Task& task, const char* what) {
  std::unique_lock lock(task.mutex);
  task.ended_cv.wait(lock, [&] { return task.ended; });
  if (task.overran) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(task.deadline).count());
    throw CallOverran(std::string(what) + ": the audio driver did not answer within " + seconds + " s");
  }
  if (task.error) {
    // Taken out of the task, so the error is released on this thread once the caller is done
    // with it, and never by the watchdog dropping the task while the caller still reads it.
    std::exception_ptr error = std::move(task.error);
    lock.unlock();
    std::rethrow_exception(error);
  }
}

bool CallThread::post(Seconds deadline, std::function<void()> call, Seconds wait, std::function<void()> overran) {
  if (on_this_thread()) {
    try {
      call();
    } catch (...) {
    }
    return true;
  }
  auto task = queue(deadline, std::move(call), std::move(overran));
  std::unique_lock lock(task->mutex);
  return task->ended_cv.wait_for(lock, wait, [&] { return task->ended; });
}

void CallThread::post_later(Seconds delay, Seconds deadline, std::function<void()> call) {
  queue(deadline, std::move(call), {}, delay);
}

bool CallThread::on_this_thread() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && state_->worker_id == std::this_thread::get_id();
}

int CallThread::overruns() const {
  std::lock_guard lock(state_->mutex);
  return state_->overruns;
}

}  // namespace wendrel
