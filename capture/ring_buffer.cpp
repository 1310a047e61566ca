#include "capture/ring_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "capture/capture_backlog.h"
#include "capture/capture_block.h"
#include "capture/recovery_worker.h"
#include "engine/engine_state.h"

namespace wendrel {
namespace {

// 8 192 frames (32 KiB) take a few microseconds to copy: the longest a reader keeps rb_lock, and
// so the longest the callback holds blocks back while a copy runs.
constexpr std::int64_t kCopyChunkFrames = 8192;

// Frames stored by every capture callback of the process, advanced under the storing state's
// rb_lock. A reader compares it before each chunk with its value when the range was fixed. Frames
// stored into another state's ring only make the reader more cautious, never less.
std::atomic<std::uint64_t> g_frames_stored{0};

// Under rb_lock: `frames` frames at write_pos, wrapping at the end of the ring, taken from the
// first of `channels` interleaved channels of src, or silence when src is null. Of more frames
// than the ring holds only the newest stay, as storing them frame by frame would leave them.
void store_frames(CaptureState& c, const float* src, int channels, std::uint64_t frames) noexcept
    WENDREL_NONBLOCKING {
  std::vector<float>* ring = c.ring_buffer.get();
  if (!ring || ring->empty() || frames == 0) return;
  const auto len = static_cast<std::int64_t>(ring->size());
  std::int64_t pos = c.write_pos;
  std::int64_t count = len;
  if (frames > static_cast<std::uint64_t>(len)) {
    const auto skipped = static_cast<std::int64_t>((frames - static_cast<std::uint64_t>(len)) % static_cast<std::uint64_t>(len));
    if (src) src += static_cast<std::uint64_t>(channels) * (frames - static_cast<std::uint64_t>(len));
    pos = (pos + skipped) % len;
  } else {
    count = static_cast<std::int64_t>(frames);
  }
  float* rows = ring->data();
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t run = std::min(count - done, len - pos);
    float* dst = rows + pos;
    if (!src)
      std::fill(dst, dst + run, 0.0f);
    else if (channels == 1)
      std::copy(src + done, src + done + run, dst);
    else
      for (std::int64_t f = 0; f < run; ++f) dst[f] = src[(done + f) * channels];
    done += run;
    pos = (pos + run) % len;
  }
  c.write_pos = pos;
  c.recorded = true;
  g_frames_stored.fetch_add(frames, std::memory_order_relaxed);
}

// Under rb_lock: the frames the callback held back while the lock was busy, before anything newer.
void store_backlog(CaptureState& c) noexcept WENDREL_NONBLOCKING {
  c.backlog->drain([&c](const float* mono, std::size_t count) noexcept { store_frames(c, mono, 1, count); },
                   [&c](std::uint64_t count) noexcept { store_frames(c, nullptr, 1, count); });
}

// The callback's store: it never waits for rb_lock, so a block that finds the lock busy goes to
// the backlog, and the next holder of the lock stores it.
void store_block(EngineState& e, const InputBlock& block) noexcept WENDREL_NONBLOCKING {
  CaptureState& c = e.capture;
  if (!block.samples || block.channels < 1) return;
  if (!c.rb_lock.try_lock()) {
    c.backlog->hold(block.samples, block.channels, block.frames);
    return;
  }
  store_backlog(c);
  store_frames(c, block.samples, block.channels, block.frames);
  c.rb_lock.unlock();
}

// True when this block completes a run of overflows (the count then starts again at 0).
bool count_overflow(EngineState& e, unsigned long status) noexcept WENDREL_NONBLOCKING {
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
  bool recorded = false;
  std::int64_t start = 0;
  std::int64_t n = 0;
  std::uint64_t stored_at_fix = 0;
};

// Under rb_lock.
FixedRange fix_range(CaptureState& c, double seconds) {
  FixedRange r;
  r.ring = c.ring_buffer;
  if (!r.ring) return r;
  r.recorded = c.recorded;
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
  }
  return true;
}

// grab_last, or, with only_recorded, none also for a ring that nothing was stored into.
Clip grab(double seconds, bool only_recorded) {
  if (std::isnan(seconds)) throw std::invalid_argument("seconds must be a number, not NaN");
  CaptureState& c = engine().capture;
  FixedRange range;
  {
    std::lock_guard lock(c.rb_lock);
    store_backlog(c);
    range = fix_range(c, seconds);
  }
  if (!range.ring || (only_recorded && !range.recorded)) return nullptr;
  Samples out(static_cast<std::size_t>(range.n));
  if (copy_in_chunks(c, range, out.data())) return make_clip(std::move(out));

  std::lock_guard lock(c.rb_lock);
  store_backlog(c);
  range = fix_range(c, seconds);
  if (!range.ring || (only_recorded && !range.recorded)) return nullptr;
  out.resize(static_cast<std::size_t>(range.n));
  copy_rows(*range.ring, range.start, range.n, out.data());
  return make_clip(std::move(out));
}

}  // namespace

void capture_block(EngineState& e, const InputBlock& block) noexcept WENDREL_NONBLOCKING {
  if (count_overflow(e, block.status)) {
    e.reporter.rt_line(RtMessage::kOverflowRecovery);
    request_recovery(e);
  }
  store_block(e, block);
}

void audio_callback(const InputBlock& block) noexcept WENDREL_NONBLOCKING { capture_block(engine(), block); }

void audio_callback_off_real_time(const InputBlock& block) {
  EngineState& e = engine();
  if (count_overflow(e, block.status)) {
    e.reporter.line(rt_message_text(RtMessage::kOverflowRecovery));
    ensure_recovery_worker(e);
    request_recovery(e);
  }
  // A second producer beside the stream's callback must not use the backlog, which has room for
  // one: it waits for the lock instead, as any thread but the callback may.
  if (!block.samples || block.channels < 1) return;
  std::lock_guard lock(e.capture.rb_lock);
  store_backlog(e.capture);
  store_frames(e.capture, block.samples, block.channels, block.frames);
}

Clip grab_last(double seconds) { return grab(seconds, false); }

Clip grab_recorded(double seconds) { return grab(seconds, true); }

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
  }
  return make_clip(std::move(out));
}

}  // namespace wendrel
