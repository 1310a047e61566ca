#pragma once

#include <chrono>
#include <thread>

namespace wendrel::testing {

// Polls until pred holds or the timeout passes; the result says which.
template <class Pred>
bool eventually(Pred pred, double timeout_seconds = 5.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace wendrel::testing
