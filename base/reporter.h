#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/realtime.h"

namespace wendrel {

// Lines that a real-time callback may post: fixed texts, so posting never allocates.
enum class RtMessage : std::uint8_t {
  kOverflowRecovery,      // "[AUTO-RECOVERY] Detected audio overflow - restarting capture stream..."
  kPassthroughCaughtUp,   // "[WARN] Passthrough fell behind by <value> ms - caught up"
  kPassthroughTargetRaised,  // "[WARN] Passthrough target raised to <value> ms: ..."
};
// The line of a message; `value` fills the messages that carry a number.
std::string rt_message_text(RtMessage m, std::int64_t value = 0);

// Every line the engine prints goes through here, in event order, from any thread. The host
// binding drains the lines to wherever Python's print() would write them.
class Reporter {
 public:
  // Any thread except a real-time callback.
  void line(std::string text);
  // Real-time safe: no allocation, no lock, no system call. Drops the line if the small
  // buffer is full (it holds far more than one block period can produce).
  void rt_line(RtMessage m, std::int64_t value = 0) noexcept WENDREL_NONBLOCKING;

  // Hands every pending line, oldest first, to write. Lines posted while draining are kept
  // for the next drain. One drain at a time.
  void drain(const std::function<void(const std::string&)>& write);
  // Waits until a line is pending or the timeout passes (real-time lines are noticed by polling).
  void wait_for_lines(double timeout_seconds);
  bool pending();

  // Drains into a vector: every pending line, oldest first.
  std::vector<std::string> take_all();

 private:
  struct Entry {
    std::uint64_t seq;
    std::string text;
  };
  struct RtEntry {
    std::uint64_t seq;
    RtMessage message;
    std::int64_t value;
  };
  static constexpr std::size_t kRtCapacity = 64;

  std::atomic<std::uint64_t> next_seq_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::mutex drain_mutex_;

  // Single-producer ring; consumers are serialised by drain_mutex_. Each stream's callbacks run one
  // at a time, and the streams that post (capture, the passthrough's output side) post rarely, but
  // two of them may post at once: rt_post_ keeps the producers apart without waiting (a post that
  // finds it taken is dropped, as one that finds the ring full).
  std::array<RtEntry, kRtCapacity> rt_ring_{};
  std::atomic<std::size_t> rt_head_{0};
  std::atomic<std::size_t> rt_tail_{0};
  std::atomic<bool> rt_post_{false};
};

}  // namespace wendrel
