#include "capture/capture_ring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "base/audio_format.h"

namespace wendrel {
namespace {

// 8 192 frames (32 KiB) take a few microseconds to copy: the longest a reader holds the rows, and
// so the longest the callback holds blocks back while a copy runs.
constexpr std::int64_t kCopyChunkFrames = 8192;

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

}  // namespace

struct CaptureRing::FixedRange {
  std::shared_ptr<std::vector<float>> ring;  // keeps the ring alive if a reset replaces it
  bool recorded = false;
  std::int64_t start = 0;
  std::int64_t n = 0;
  std::uint64_t stored_at_fix = 0;
};

// `frames` frames at write_pos, wrapping at the end of the ring, taken from the first of
// `channels` interleaved channels of src, or silence when src is null. Of more frames than the
// ring holds only the newest stay, as storing them frame by frame would leave them.
void CaptureRing::store_frames(Rows& r, const float* src, int channels, std::uint64_t frames) noexcept
    WENDREL_NONBLOCKING {
  std::vector<float>* ring = r.ring.get();
  if (!ring || ring->empty() || frames == 0) return;
  const auto len = static_cast<std::int64_t>(ring->size());
  std::int64_t pos = r.write_pos;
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
  r.write_pos = pos;
  r.recorded = true;
  r.frames_stored += frames;
}

// Holding the rows: the frames the callback held back while they were busy, before anything newer.
void CaptureRing::store_backlog(Rows& r) noexcept WENDREL_NONBLOCKING {
  backlog_.drain([&r](const float* mono, std::size_t count) noexcept { store_frames(r, mono, 1, count); },
                 [&r](std::uint64_t count) noexcept {
                   store_frames(r, nullptr, 1, count);
                   r.frames_lost += count;
                 });
}

void CaptureRing::store(const InputBlock& block) noexcept WENDREL_NONBLOCKING {
  if (!block.samples || block.channels < 1) return;
  auto rows = rows_.try_realtime_access();
  if (!rows) {
    backlog_.hold(block.samples, block.channels, block.frames);
    return;
  }
  store_backlog(*rows);
  store_frames(*rows, block.samples, block.channels, block.frames);
}

void CaptureRing::store_waiting(const InputBlock& block) {
  if (!block.samples || block.channels < 1) return;
  auto rows = rows_.access();
  store_backlog(*rows);
  store_frames(*rows, block.samples, block.channels, block.frames);
}

void CaptureRing::reset(std::size_t frames) {
  auto fresh = std::make_shared<std::vector<float>>(frames, 0.0f);
  auto rows = rows_.access();
  rows->ring.swap(fresh);
  rows->write_pos = 0;
  rows->recorded = false;
  backlog_.discard();
}

CaptureRing::FixedRange CaptureRing::fix_range(const Rows& r, double seconds) {
  FixedRange range;
  range.ring = r.ring;
  if (!range.ring) return range;
  range.recorded = r.recorded;
  const auto total = static_cast<std::int64_t>(range.ring->size());
  range.n = frames_for(seconds, total);
  range.start = floor_mod(r.write_pos - range.n, total);
  range.stored_at_fix = r.frames_stored;
  return range;
}

// False when the callback has reached rows of the range that are not copied yet.
bool CaptureRing::copy_in_chunks(const FixedRange& range, float* dst) {
  const auto total = static_cast<std::int64_t>(range.ring->size());
  // Rows the callback may overwrite before it reaches the range's oldest row.
  const std::int64_t slack = total - range.n;
  for (std::int64_t done = 0; done < range.n; done += kCopyChunkFrames) {
    const std::int64_t count = std::min(kCopyChunkFrames, range.n - done);
    auto rows = rows_.access();
    const std::uint64_t stored = rows->frames_stored - range.stored_at_fix;
    if (stored > static_cast<std::uint64_t>(slack + done)) return false;
    copy_rows(*range.ring, (range.start + done) % total, count, dst + done);
  }
  return true;
}

// grab_last, or, with only_recorded, none also for a ring that nothing was stored into.
Clip CaptureRing::grab(double seconds, bool only_recorded) {
  if (std::isnan(seconds)) throw std::invalid_argument("seconds must be a number, not NaN");
  FixedRange range;
  {
    auto rows = rows_.access();
    store_backlog(*rows);
    range = fix_range(*rows, seconds);
  }
  if (!range.ring || (only_recorded && !range.recorded)) return nullptr;
  Samples out(static_cast<std::size_t>(range.n));
  if (copy_in_chunks(range, out.data())) return make_clip(std::move(out));

  auto rows = rows_.access();
  store_backlog(*rows);
  range = fix_range(*rows, seconds);
  if (!range.ring || (only_recorded && !range.recorded)) return nullptr;
  out.resize(static_cast<std::size_t>(range.n));
  copy_rows(*range.ring, range.start, range.n, out.data());
  return make_clip(std::move(out));
}

Clip CaptureRing::grab_last(double seconds) { return grab(seconds, false); }

Clip CaptureRing::grab_recorded(double seconds) { return grab(seconds, true); }

Clip CaptureRing::rows() {
  std::shared_ptr<std::vector<float>> ring = rows_.access()->ring;
  if (!ring) return nullptr;
  const auto total = static_cast<std::int64_t>(ring->size());
  Samples out(ring->size());
  for (std::int64_t done = 0; done < total; done += kCopyChunkFrames) {
    auto held = rows_.access();
    copy_rows(*ring, done, std::min(kCopyChunkFrames, total - done), out.data() + done);
  }
  return make_clip(std::move(out));
}

std::int64_t CaptureRing::write_pos() { return rows_.access()->write_pos; }

std::uint64_t CaptureRing::frames_lost() { return rows_.access()->frames_lost; }

}  // namespace wendrel
