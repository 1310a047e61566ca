/*
 * Keeps two queues whose entries share one sequence counter: ordinary lines go into a
 * mutex-guarded vector, and real-time lines go into a fixed ring of codes and numbers with no
 * text. drain empties both, merges them by sequence number and writes the texts oldest first.
 */
#include "base/reporter.h"

#include <algorithm>
#include <chrono>

namespace wendrel {

// Text is built only here, called from drain, so the real-time side never allocates a string.
std::string rt_message_text(RtMessage m, std::int64_t value) {
  switch (m) {
    case RtMessage::kOverflowRecovery:
      return "[AUTO-RECOVERY] Detected audio overflow - restarting capture stream...";
    case RtMessage::kPassthroughCaughtUp:
      return "[WARN] Passthrough fell behind by " + std::to_string(value) + " ms - caught up";
    case RtMessage::kPassthroughTargetRaised:
      return "[WARN] Passthrough target raised to " + std::to_string(value) +
             " ms: the devices move audio in larger periods than the target asked for";
  }
  return "";
}

void Reporter::line(std::string text) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back({next_seq_.fetch_add(1), std::move(text)});
  }
  cv_.notify_all();
}

void Reporter::rt_line(RtMessage m, std::int64_t value) noexcept WENDREL_NONBLOCKING {
  // Taken by another posting thread means the line is dropped rather than waited for.
  if (rt_post_.exchange(true, std::memory_order_acquire)) return;
  const std::size_t head = rt_head_.load(std::memory_order_relaxed);
  // head minus tail is the count of unread entries; for example head 70 and tail 6 gives 64, a
  // full ring, so the line is dropped.
  if (head - rt_tail_.load(std::memory_order_acquire) < kRtCapacity) {
    rt_ring_[head % kRtCapacity] = {next_seq_.fetch_add(1), m, value};
    // The release store publishes the entry only after it is fully written.
    rt_head_.store(head + 1, std::memory_order_release);
  }
  rt_post_.store(false, std::memory_order_release);
}

void Reporter::drain(const std::function<void(const std::string&)>& write) {
  std::lock_guard drain_lock(drain_mutex_);
  std::vector<Entry> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(entries_);
  }
  // Entries published after this snapshot stay for the next drain.
  const std::size_t head = rt_head_.load(std::memory_order_acquire);
  for (std::size_t t = rt_tail_.load(std::memory_order_relaxed); t != head; ++t) {
    const RtEntry& e = rt_ring_[t % kRtCapacity];
    batch.push_back({e.seq, rt_message_text(e.message, e.value)});
  }
  // Slots are freed for producers only after they have been copied out.
  rt_tail_.store(head, std::memory_order_release);
  // Sequence numbers are unique, so a plain sort keeps the event order.
  std::sort(batch.begin(), batch.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  // Called with drain_mutex_ held, so write must not drain again.
  for (const Entry& e : batch) write(e.text);
}

bool Reporter::pending() {
  {
    std::lock_guard lock(mutex_);
    if (!entries_.empty()) return true;
  }
  return rt_head_.load(std::memory_order_acquire) != rt_tail_.load(std::memory_order_acquire);
}

void Reporter::wait_for_lines(double timeout_seconds) {
  std::unique_lock lock(mutex_);
  // Real-time posts never notify cv_, so they are seen only at the timeout or at another wake-up.
  cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    return !entries_.empty() || rt_head_.load(std::memory_order_acquire) != rt_tail_.load(std::memory_order_acquire);
  });
}

std::vector<std::string> Reporter::take_all() {
  std::vector<std::string> out;
  drain([&](const std::string& s) { out.push_back(s); });
  return out;
}

}  // namespace wendrel
