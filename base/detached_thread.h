#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace wendrel {

// Runs body on a new thread that nobody joins, and returns that thread's id.
//
// The thread does not start body until it has been detached. MinGW's winpthreads frees the
// record of a thread that has already ended when it is detached, while that thread's own exit
// callback still clears the record, which by then may belong to the next thread started: that
// thread then loses its argument, its lock or its whole run. A thread that is detached before it
// ends releases its record once, itself. The gate is a mutex and a condition variable, not a
// std::binary_semaphore: without a futex (Windows), GCC 12's libstdc++ builds the semaphore on
// an atomic wait that can miss its wake-up, and the thread would never start. The wait looks
// again every 10 ms too, as the preview's start gate does.
inline std::thread::id start_detached(std::function<void()> body) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  std::thread thread([gate, body = std::move(body)] {
    {
      std::unique_lock lock(gate->mutex);
      while (!gate->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return gate->open; })) {
      }
    }
    body();
  });
  const std::thread::id id = thread.get_id();
  thread.detach();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_one();
  return id;
}

}  // namespace wendrel
