#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/realtime.h"

namespace wendrel {

// Mono frames handed from one real-time thread to another: one producer, one consumer, neither
// ever waits. The counters of frames written and read only grow (64 bits never wrap in practice),
// so their difference is the exact number of frames in the ring, which is what a delay controller
// steers by. Storage is made once, by the constructor; nothing after it allocates.
class FrameRing {
 public:
  // Room for at least `min_frames`, rounded up to a power of two.
  explicit FrameRing(std::size_t min_frames)
      : capacity_(std::bit_ceil(std::max<std::size_t>(min_frames, 2))),
        mask_(capacity_ - 1),
        frames_(std::make_unique<float[]>(capacity_)) {}
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  std::size_t capacity() const noexcept WENDREL_NONBLOCKING { return capacity_; }

  // Producer. Stores all `count` frames, or none when they do not fit: a block is kept whole or
  // lost whole, so the consumer never meets a gap inside one.
  bool write(const float* src, std::size_t count) noexcept WENDREL_NONBLOCKING {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    if (capacity_ - (w - read_.load(std::memory_order_acquire)) < count) return false;
    for (std::size_t i = 0; i < count; ++i) frames_[(w + i) & mask_] = src[i];
    written_.store(w + count, std::memory_order_release);
    return true;
  }

  // Producer: room left.
  std::size_t space() const noexcept WENDREL_NONBLOCKING {
    return capacity_ -
           static_cast<std::size_t>(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }

  // Consumer: frames waiting.
  std::size_t available() const noexcept WENDREL_NONBLOCKING {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
  }
  // Consumer: copies the oldest min(count, available) frames without taking them; returns how many.
  std::size_t peek(float* dst, std::size_t count) const noexcept WENDREL_NONBLOCKING {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(count, available());
    for (std::size_t i = 0; i < n; ++i) dst[i] = frames_[(r + i) & mask_];
    return n;
  }
  // Consumer: takes the oldest min(count, available) frames; returns how many.
  std::size_t read(float* dst, std::size_t count) noexcept WENDREL_NONBLOCKING {
    const std::size_t n = peek(dst, count);
    read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    return n;
  }
  // Consumer: drops the oldest min(count, available) frames; returns how many.
  std::size_t skip(std::size_t count) noexcept WENDREL_NONBLOCKING {
    const std::size_t n = std::min(count, available());
    read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    return n;
  }

  // Frames ever written and ever taken (read or skipped). Either side, and observers.
  std::uint64_t written() const noexcept WENDREL_NONBLOCKING { return written_.load(std::memory_order_acquire); }
  std::uint64_t taken() const noexcept WENDREL_NONBLOCKING { return read_.load(std::memory_order_acquire); }

  // Empties the ring. Only while neither side runs (both streams stopped).
  void clear() noexcept { read_.store(written_.load()); }

 private:
  std::size_t capacity_;
  std::size_t mask_;
  std::unique_ptr<float[]> frames_;
  // Apart, so that the two threads do not share the cache line they each write.
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace wendrel
