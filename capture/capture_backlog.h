#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/audio_format.h"
#include "base/realtime.h"

namespace wendrel {

// Frames of the capture stream that the callback could not store because another thread held the
// ring's rows. The callback never waits for them: it holds the block here instead, and whoever
// holds the rows next (the callback with its next block, or a reader of the ring) stores the held
// frames before anything newer, so the ring still receives every frame in order and write_pos
// advances by each of them.
//
// One producer, the capture callback (the device layer calls it for one block at a time), and one
// consumer at a time, the holder of the rows. Should readers keep the lock for longer than the
// backlog lasts (a second of audio), the frames that do not fit are lost; they are stored as
// silence, so that every later frame still lands at the row its time gives it.
class CaptureBacklog {
 public:
  static constexpr std::size_t kCapacityFrames = SAMPLE_RATE;  // one second

  // Left uninitialised: the pages are touched only if the backlog is ever used.
  CaptureBacklog() : frames_(std::make_unique_for_overwrite<float[]>(kCapacityFrames)) {}

  // Producer: keeps the block's first channel.
  void hold(const float* samples, int channels, std::size_t frames) noexcept WENDREL_NONBLOCKING {
    // Once frames are lost, everything after them is lost too until a consumer has stored the
    // gap: a frame held now would otherwise be stored ahead of the silence that precedes it.
    if (lost_.load(std::memory_order_acquire) > 0) {
      lost_.fetch_add(frames, std::memory_order_release);
      return;
    }
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if (kCapacityFrames - (head - tail) < frames) {
      lost_.fetch_add(frames, std::memory_order_release);
      return;
    }
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t f = 0; f < frames; ++f) frames_[(head + f) % kCapacityFrames] = samples[f * stride];
    head_.store(head + frames, std::memory_order_release);
  }

  // Consumer, holding the rows: passes the held frames, oldest first, in runs to
  // store_frames(const float* mono, std::size_t count), then the lost ones to
  // store_silence(std::uint64_t count), and empties the backlog.
  template <class StoreFrames, class StoreSilence>
  void drain(StoreFrames&& store_frames, StoreSilence&& store_silence) noexcept WENDREL_NONBLOCKING {
    // Lost before head: while frames are lost the producer holds nothing, so every frame held
    // before the loss is visible once the loss is.
    const std::uint64_t lost = lost_.load(std::memory_order_acquire);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (tail != head) {
      const std::size_t at = tail % kCapacityFrames;
      const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, kCapacityFrames - at));
      store_frames(frames_.get() + at, run);
      tail += run;
    }
    tail_.store(tail, std::memory_order_release);
    if (lost > 0) {
      store_silence(lost);
      lost_.fetch_sub(lost, std::memory_order_release);
    }
  }

  // Consumer, holding the rows: forgets what is held (the ring it was meant for has been replaced).
  void discard() noexcept {
    drain([](const float*, std::size_t) noexcept {}, [](std::uint64_t) noexcept {});
  }

 private:
  std::unique_ptr<float[]> frames_;
  std::atomic<std::uint64_t> head_{0};  // frames ever held; written by the producer
  std::atomic<std::uint64_t> tail_{0};  // frames ever taken out; written by the consumer
  std::atomic<std::uint64_t> lost_{0};  // frames lost after the held ones, not yet stored as silence
};

}  // namespace wendrel
