#pragma once

#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>

namespace wendrel {

// Runs body on a new thread that nobody joins, and returns that thread's id.
//
// The thread does not start body until it has been detached. MinGW's winpthreads frees the
// record of a thread that has already ended when it is detached, while that thread's own exit
// callback still clears the record, which by then may belong to the next thread started: that
// thread then loses its argument, its lock or its whole run. A thread that is detached before it
// ends releases its record once, itself.
inline std::thread::id start_detached(std::function<void()> body) {
  auto detached = std::make_shared<std::binary_semaphore>(0);
  std::thread thread([detached, body = std::move(body)] {
    detached->acquire();
    body();
  });
  const std::thread::id id = thread.get_id();
  thread.detach();
  detached->release();
  return id;
}

}  // namespace wendrel
