#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/atomic_shared.h"

namespace wendrel {

// A whole value that other threads read while it is replaced: one atomic store of an
// immutable value, never edited in place.
template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(std::shared_ptr<const T> v) : value_(std::move(v)) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> v) { value_.store(std::move(v), std::memory_order_release); }
  void store_value(T v) { store(std::make_shared<const T>(std::move(v))); }

 private:
  AtomicShared<std::shared_ptr<const T>> value_;
};

// A list or map that threads read as snapshots and change by replacing the snapshot.
template <class T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<const T>()) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(T v) { value_.store(std::make_shared<const T>(std::move(v)), std::memory_order_release); }
  // Read-copy-update under the writers' mutex; readers never wait.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(writers_);
    T copy = *load();
    change(copy);
    store(std::move(copy));
  }

 private:
  std::mutex writers_;
  AtomicShared<std::shared_ptr<const T>> value_;
};

}  // namespace wendrel
