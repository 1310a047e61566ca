#include "capture/ring_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capture/capture_block.h"
#include "capture/recovery_worker.h"
#include "engine/engine_state.h"

namespace wendrel {
namespace {

// 8 192 frames (32 KiB) take a few microseconds to copy: the longest the callback waits on a
// reader of the ring.
constexpr std::int64_t kCopyChunkFrames = 8192;

// Frames stored by every capture callback of the process, advanced under the storing state's
// rb_lock. A reader compares it before each chunk with its value when the range was fixed. Frames
// stored into another state's ring only make the reader more cautious, never less.
std::atomic<std::uint64_t> g_frames_stored{0};

// Capture callbacks blocked on rb_lock right now. A reader that copies chunk after chunk steps
// aside between chunks while one waits: a mutex lets the thread that just unlocked take it again
// before the woken waiter runs, and back-to-back chunks could otherwise keep the callback out
// for many of them.
std::atomic<int> g_callbacks_waiting{0};

void let_waiting_callback_in() {
  while (g_callbacks_waiting.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
}

std::unique_lock<std::mutex> lock_for_callback(std::mutex& rb_lock) noexcept {
  std::unique_lock lock(rb_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    g_callbacks_waiting.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    g_callbacks_waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  return lock;
}

void copy_first_channel(const float* src, int channels, std::int64_t frames, float* dst) noexcept {
  if (channels == 1) {
    std::copy(src, src + frames, dst);
    return;
  }
  for (std::int64_t f = 0; f < frames; ++f) dst[f] = src[f * channels];
}

void store_block(EngineState& e, const InputBlock& block) noexcept {
  const std::unique_lock lock = lock_for_callback(e.capture.rb_lock);
  std::vector<float>* ring = e.capture.ring_buffer.get();
  if (!ring || ring->empty() || !block.samples || block.channels < 1) return;
  const auto len = static_cast<std::int64_t>(ring->size());
  const int channels = block.channels;
  const float* src = block.samples;
  auto frames = static_cast<std::int64_t>(block.frames);
  std::int64_t pos = e.capture.write_pos;
  if (frames > len) {
    // Only the newest `len` frames would survive a frame-by-frame store.
    const std::int64_t skipped = frames - len;
    src += skipped * channels;
    pos = (pos + skipped) % len;
    frames = len;
  }
  const std::int64_t first = std::min(frames, len - pos);
  copy_first_channel(src, channels, first, ring->data() + pos);
  copy_first_channel(src + first * channels, channels, frames - first, ring->data());
  e.capture.write_pos = (pos + frames) % len;
  g_frames_stored.fetch_add(block.frames, std::memory_order_relaxed);
}

// True when this block completes a run of overflows (the count then starts again at 0).
bool count_overflow(EngineState& e, unsigned long status) noexcept {
  if (!(status & kInputOverflow)) return false;
  CaptureState& c = e.capture;
  const double now = e.clock.now();
  const bool in_run = now - c.overflow_timestamp.load(std::memory_order_relaxed) < OVERFLOW_WINDOW;
  const std::int64_t count = in_run ? c.overflow_count.load(std::memory_order_relaxed) + 1 : 1;
  c.overflow_timestamp.store(now, std::memory_order_relaxed);
  if (count >= OVERFLOW_THRESHOLD) {
    c.overflow_count.store(0, std::memory_order_relaxed);
    return true;
  }
  c.overflow_count.store(count, std::memory_order_relaxed);
  return false;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return ((a % b) + b) % b; }

// seconds x SAMPLE_RATE truncated toward zero, capped at the ring; negative counts read nothing.
std::int64_t frames_for(double seconds, std::int64_t total) {
  const double frames = std::trunc(seconds * SAMPLE_RATE);
  if (!(frames > 0)) return 0;
  if (frames >= static_cast<double>(total)) return total;
  return static_cast<std::int64_t>(frames);
}

// Rows [start, start + count) modulo the ring's length into dst.
void copy_rows(const std::vector<float>& ring, std::int64_t start, std::int64_t count, float* dst) {
  const auto total = static_cast<std::int64_t>(ring.size());
  const std::int64_t first = std::min(count, total - start);
  std::copy_n(ring.data() + start, first, dst);
  std::copy_n(ring.data(), count - first, dst + first);
}

struct FixedRange {
  std::shared_ptr<std::vector<float>> ring;  // keeps the ring alive if start_capture replaces it
  std::int64_t start = 0;
  std::int64_t n = 0;
  std::uint64_t stored_at_fix = 0;
};

// Under rb_lock.
FixedRange fix_range(CaptureState& c, double seconds) {
  FixedRange r;
  r.ring = c.ring_buffer;
  if (!r.ring) return r;
  const auto total = static_cast<std::int64_t>(r.ring->size());
  r.n = frames_for(seconds, total);
  r.start = floor_mod(c.write_pos - r.n, total);
  r.stored_at_fix = g_frames_stored.load(std::memory_order_relaxed);
  return r;
}

// False when the callback has reached rows of the range that are not copied yet.
bool copy_in_chunks(CaptureState& c, const FixedRange& r, float* dst) {
  const auto total = static_cast<std::int64_t>(r.ring->size());
  // Rows the callback may overwrite before it reaches the range's oldest row.
  const std::int64_t slack = total - r.n;
  for (std::int64_t done = 0; done < r.n; done += kCopyChunkFrames) {
    const std::int64_t count = std::min(kCopyChunkFrames, r.n - done);
    {
      std::lock_guard lock(c.rb_lock);
      const std::uint64_t stored = g_frames_stored.load(std::memory_order_relaxed) - r.stored_at_fix;
      if (stored > static_cast<std::uint64_t>(slack + done)) return false;
      copy_rows(*r.ring, (r.start + done) % total, count, dst + done);
    }
    let_waiting_callback_in();
  }
  return true;
}

}  // namespace

void capture_block(EngineState& e, const InputBlock& block) noexcept {
  if (count_overflow(e, block.status)) {
    e.reporter.rt_line(RtMessage::kOverflowRecovery);
    request_recovery(e);
  }
  store_block(e, block);
}

void audio_callback(const InputBlock& block) noexcept { capture_block(engine(), block); }

void audio_callback_off_real_time(const InputBlock& block) {
  EngineState& e = engine();
  if (count_overflow(e, block.status)) {
    e.reporter.line(rt_message_text(RtMessage::kOverflowRecovery));
    ensure_recovery_worker(e);
    request_recovery(e);
  }
  store_block(e, block);
}

Clip grab_last(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("seconds must be a number, not NaN");
  CaptureState& c = engine().capture;
  FixedRange range;
  {
    std::lock_guard lock(c.rb_lock);
    range = fix_range(c, seconds);
  }
  if (!range.ring) return nullptr;
  Samples out(static_cast<std::size_t>(range.n));
  if (copy_in_chunks(c, range, out.data())) return make_clip(std::move(out));

  std::lock_guard lock(c.rb_lock);
  range = fix_range(c, seconds);
  out.resize(static_cast<std::size_t>(range.n));
  copy_rows(*range.ring, range.start, range.n, out.data());
  return make_clip(std::move(out));
}

Clip ring_buffer_rows() {
  CaptureState& c = engine().capture;
  std::shared_ptr<std::vector<float>> ring;
  {
    std::lock_guard lock(c.rb_lock);
    ring = c.ring_buffer;
  }
  if (!ring) return nullptr;
  const auto total = static_cast<std::int64_t>(ring->size());
  Samples out(ring->size());
  for (std::int64_t done = 0; done < total; done += kCopyChunkFrames) {
    {
      std::lock_guard lock(c.rb_lock);
      copy_rows(*ring, done, std::min(kCopyChunkFrames, total - done), out.data() + done);
    }
    let_waiting_callback_in();
  }
  return make_clip(std::move(out));
}

}  // namespace wendrel
