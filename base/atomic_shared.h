#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/realtime.h"

namespace wendrel {

// A shared_ptr that threads load, store and exchange at once, in place of
// std::atomic<std::shared_ptr<...>>: the libstdc++ of GCC 12 ends a load by releasing its
// internal lock with a relaxed store, which orders the read of the pointer before nothing, so a
// later store races with it (a data race by the memory model, and the thread sanitizer reports
// it). Here a short lock with acquire and release ordering guards the pointer; the value a store
// replaces is released after the lock. Not for real-time threads: a reader may yield.
template <class Ptr>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(Ptr value) : value_(std::move(value)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  Ptr load(std::memory_order = std::memory_order_seq_cst) const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(Ptr value, std::memory_order order = std::memory_order_seq_cst) { exchange(std::move(value), order); }
  Ptr exchange(Ptr value, std::memory_order = std::memory_order_seq_cst) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    return value;
  }

 private:
  mutable RealtimeMutex mutex_;
  Ptr value_;
};

}  // namespace wendrel
