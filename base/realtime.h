#pragma once

#include <atomic>
#include <thread>
#include <utility>

// Marks a function that runs on an audio callback's real-time thread, and everything it calls.
// Clang checks the whole call tree at compile time (-Wfunction-effects: no allocation, lock,
// system call or call into code it cannot see), and -fsanitize=realtime checks it again at run
// time. Other compilers ignore it.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define WENDREL_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef WENDREL_NONBLOCKING
#define WENDREL_NONBLOCKING
#endif

// Brackets one call of a real-time path that the compile-time check cannot see into and that has
// been checked by hand (say why at the use); the real-time sanitizer still checks it at run time.
#if defined(__clang__) && defined(__has_warning)
#if __has_warning("-Wfunction-effects")
#define WENDREL_UNCHECKED_EFFECTS_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")
#define WENDREL_UNCHECKED_EFFECTS_END _Pragma("clang diagnostic pop")
#endif
#endif
#ifndef WENDREL_UNCHECKED_EFFECTS_BEGIN
#define WENDREL_UNCHECKED_EFFECTS_BEGIN
#define WENDREL_UNCHECKED_EFFECTS_END
#endif

namespace wendrel {

// A mutex that a real-time callback shares with ordinary threads. The callback only ever tries
// it, and neither trying nor unlocking enters the kernel: unlocking a std::mutex wakes sleeping
// waiters with a system call, and a real-time thread must make none. Ordinary threads wait by
// yielding, which costs nothing because every holder keeps it for a few queue operations or one
// short copy.
class RealtimeMutex {
 public:
  RealtimeMutex() = default;
  RealtimeMutex(const RealtimeMutex&) = delete;
  RealtimeMutex& operator=(const RealtimeMutex&) = delete;

  bool try_lock() noexcept WENDREL_NONBLOCKING {
    // The plain load first keeps a contended flag's cache line shared while it is held.
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept WENDREL_NONBLOCKING { locked_.store(false, std::memory_order_release); }
  // Never from a real-time thread.
  void lock() noexcept {
    while (!try_lock()) std::this_thread::yield();
  }

 private:
  std::atomic<bool> locked_{false};
};

// Which thread holds an access: a real-time callback, which may never wait, or an ordinary thread.
enum class ThreadRole { kRealtime, kOrdinary };

// A value that a real-time callback shares with ordinary threads, reachable only through a
// ScopedAccess, so that no code can touch it without holding it. The role is in the access's
// type: a real-time access is a try that never waits (it comes back empty while another thread
// holds the value, and the callback goes on without it for that block); an ordinary access waits
// by yielding, which is short because every holder keeps the value for a few operations or one
// short copy.
template <class T>
class RealtimeGuarded {
 public:
  template <ThreadRole role>
  class ScopedAccess {
   public:
    ScopedAccess(const ScopedAccess&) = delete;
    ScopedAccess& operator=(const ScopedAccess&) = delete;
    ~ScopedAccess() WENDREL_NONBLOCKING {
      if (owner_) owner_->mutex_.unlock();
    }
    explicit operator bool() const noexcept WENDREL_NONBLOCKING { return owner_ != nullptr; }
    T& operator*() const noexcept WENDREL_NONBLOCKING { return owner_->value_; }
    T* operator->() const noexcept WENDREL_NONBLOCKING { return &owner_->value_; }

   private:
    friend class RealtimeGuarded;
    explicit ScopedAccess(RealtimeGuarded* owner) noexcept WENDREL_NONBLOCKING : owner_(owner) {}
    RealtimeGuarded* owner_;
  };

  template <class... Args>
  explicit RealtimeGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RealtimeGuarded(const RealtimeGuarded&) = delete;
  RealtimeGuarded& operator=(const RealtimeGuarded&) = delete;

  // Real-time threads: wait-free. Empty while another thread holds the value.
  ScopedAccess<ThreadRole::kRealtime> try_realtime_access() noexcept WENDREL_NONBLOCKING {
    return ScopedAccess<ThreadRole::kRealtime>(mutex_.try_lock() ? this : nullptr);
  }
  // Ordinary threads: waits until the value is free. Never from a real-time thread.
  ScopedAccess<ThreadRole::kOrdinary> access() noexcept {
    mutex_.lock();
    return ScopedAccess<ThreadRole::kOrdinary>(this);
  }
  // True while some thread holds the value; for observers, as the answer may change at once.
  bool busy() noexcept {
    if (!mutex_.try_lock()) return true;
    mutex_.unlock();
    return false;
  }

 private:
  RealtimeMutex mutex_;
  T value_;
};

}  // namespace wendrel
