#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "device/audio_device.h"

namespace wendrel {

// A call that did not return within its deadline. Whatever it was working on must never be
// touched again: the thread that made the call is still inside it.
class CallOverran : public DeviceError {
 public:
  using DeviceError::DeviceError;
};

// Runs calls one at a time on a thread of its own, each within a deadline. A driver call that can
// block forever (PortAudio 19.6's ALSA start and stop on a vanished device) then costs its caller
// no more than the deadline: a watchdog sees the call overrun, reports it, leaves that thread in
// it, and a fresh thread serves the calls that follow. Nothing runs until the first call.
//
// The object's state lives on for as long as any of its threads does, so it may be destroyed
// while a thread is stuck in a call.
class CallThread {
 public:
  using Seconds = std::chrono::duration<double>;

  CallThread();
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Runs call() and returns its result or rethrows its error; throws CallOverran, with `what` in
  // its text, when it runs past `deadline`. Made on the thread itself, the call runs in place.
  // The call is moved into the task and must own what it touches (captures by value): after an
  // overrun it may still end later, when its caller is long gone. On an overrun `overran` runs
  // first, on the watchdog's thread.
  template <class F>
  std::invoke_result_t<F&> run(Seconds deadline, const char* what, F&& call, std::function<void()> overran = {});

  // Queues call() and waits at most `wait` for it to end: true when it ended (its error, if
  // any, is dropped), false when it still waits or runs. On an overrun `overran` runs on the
  // watchdog's thread.
  bool post(Seconds deadline, std::function<void()> call, Seconds wait, std::function<void()> overran = {});

  // Queues call() to run once `delay` has passed, after the calls queued by then, and returns at
  // once, even on the thread itself. A call still waiting when the object goes never runs.
  void post_later(Seconds delay, Seconds deadline, std::function<void()> call);

  // True on the thread that runs the calls.
  bool on_this_thread() const;

  // Calls that overran since the start (for tests and reports).
  int overruns() const;

 private:
  struct Task;
  struct State;

  static void serve(std::shared_ptr<State> state, std::uint64_t number);
  static void watch(std::shared_ptr<State> state);
  static void overrun(const std::shared_ptr<State>& state, const std::shared_ptr<Task>& task,
                      std::unique_lock<std::mutex>& lock);
  static void fail_all(std::deque<std::shared_ptr<Task>>& tasks, const char* why);
  std::shared_ptr<Task> queue(Seconds deadline, std::function<void()> call, std::function<void()> overran,
                              Seconds delay = Seconds{0});
  // Waits for the task; rethrows its error, throws CallOverran.
  void wait(Task& task, const char* what);

  std::shared_ptr<State> state_;
};

template <class F>
std::invoke_result_t<F&> CallThread::run(Seconds deadline, const char* what, F&& call, std::function<void()> overran) {
  using Result = std::invoke_result_t<F&>;
  if (on_this_thread()) return call();
  auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(call));
  if constexpr (std::is_void_v<Result>) {
    auto task = queue(deadline, [owned] { (*owned)(); }, std::move(overran));
    wait(*task, what);
  } else {
    auto result = std::make_shared<std::optional<Result>>();
    auto task = queue(deadline, [owned, result] { result->emplace((*owned)()); }, std::move(overran));
    wait(*task, what);
    return std::move(**result);
  }
}

}  // namespace wendrel
