#pragma once

#include <atomic>

namespace wendrel {

// A flag that stays set until cleared; set, clear and test from any thread, never blocking.
class Event {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  void clear() noexcept { flag_.store(false, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace wendrel
