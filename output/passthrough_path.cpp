#include "output/passthrough_path.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/audio_format.h"
#include "output/sample_math.h"

namespace wendrel {
namespace {

constexpr double kRate = SAMPLE_RATE;
// The level is the ring's count plus what the microphone has captured since its newest block
// arrived, by the steady clock: without it the level would jump by a block at each arrival and
// the controller would chase the blocks' phase. Not beyond this gap: a microphone that stopped
// delivering has captured nothing.
constexpr double kMaxInterpolationSeconds = 0.05;
// After a cut, the line waits this long for the catch-up to finish, so one event is one line.
constexpr double kReportSettleSeconds = 0.25;
constexpr double kReportIntervalSeconds = 1.0;
// A catch-up smaller than this is a late callback on a busy machine, routine and inaudible beyond
// its crossfade: it is counted in the statistics but gets no line of its own.
constexpr double kReportMinSeconds = 0.05;
// The age a device reports for its freshest blocks is its own latency, not a backlog; the floor
// it is measured from creeps up this fast, so a device whose latency grows is followed.
constexpr double kAgeFloorCreep = 0.001;
// Output callbacks this far apart mean the virtual microphone played silence in between: the
// process stood still, or the stream was away. No device's period comes near it.
constexpr double kOutputGapSeconds = 0.05;

}  // namespace

void PassthroughPath::Splice::cut(const float* dropped, std::size_t n) noexcept WENDREL_NONBLOCKING {
  if (!collecting_) {
    len_ = pos_ = 0;
    collecting_ = true;
  }
  const std::size_t take = std::min(n, old_.size() - len_);
  std::copy_n(dropped, take, old_.begin() + static_cast<std::ptrdiff_t>(len_));
  len_ += take;
}

void PassthroughPath::Splice::from_silence() noexcept WENDREL_NONBLOCKING {
  old_.fill(0.0f);
  len_ = old_.size();
  pos_ = 0;
  collecting_ = false;
}

void PassthroughPath::Splice::join(float* x, std::size_t n) noexcept WENDREL_NONBLOCKING {
  collecting_ = false;
  const float steps = static_cast<float>(len_ + 1);
  for (std::size_t i = 0; i < n && pos_ < len_; ++i, ++pos_) {
    const float w = static_cast<float>(pos_ + 1) / steps;
    x[i] = old_[pos_] * (1.0f - w) + x[i] * w;
  }
}

PassthroughPath::PassthroughPath(const Clock& clock, Reporter& reporter)
    : clock_(clock), reporter_(reporter), controller_(kRate), corrector_(&PassthroughPath::pull, this) {}

void PassthroughPath::set_target_ms(std::optional<double> ms) {
  if (ms && !(*ms >= kMinTargetMs && *ms <= kMaxTargetMs))
    throw std::invalid_argument("the passthrough's target delay must be from " +
                                std::to_string(static_cast<int>(kMinTargetMs)) + " to " +
                                std::to_string(static_cast<int>(kMaxTargetMs)) + " ms, or None");
  requested_ms_.store(ms.value_or(0.0), std::memory_order_relaxed);
}

std::optional<double> PassthroughPath::requested_target_ms() const {
  const double ms = requested_ms_.load(std::memory_order_relaxed);
  return ms > 0.0 ? std::optional<double>(ms) : std::nullopt;
}

void PassthroughPath::reset() noexcept {
  ring_.clear();
  has_mark_.store(false);
  age_floor_ = -1.0;
  input_splice_.clear();
  controller_.reset();
  corrector_.reset();
  output_splice_.clear();
  refilling_ = true;
  reported_dropped_ = 0;
  last_report_time_ = -1e9;
  last_output_drop_ = -1e9;
  last_input_drop_.store(-1e9);
  seen_input_drop_ = -1e9;
  last_render_ = -1.0;
  last_requested_ = -1.0;
  requested_now_ = 0.0;
  raise_reported_ = false;
  fade_in_done_ = kFadeFrames;
  for (auto* counter : {&dropped_, &inserted_, &input_overflows_, &input_underflows_, &output_underflows_,
                        &output_overflows_})
    counter->store(0);
  for (auto* figure : {&mean_level_, &correction_, &worst_input_, &worst_output_}) figure->store(0.0);
}

// --- input side ---------------------------------------------------------------------------------

void PassthroughPath::capture(const InputBlock& block) noexcept WENDREL_NONBLOCKING {
  if (block.status & kInputOverflow) input_overflows_.fetch_add(1, std::memory_order_relaxed);
  if (block.status & kInputUnderflow) input_underflows_.fetch_add(1, std::memory_order_relaxed);
  const double now = clock_.steady_now();
  const double block_seconds = static_cast<double>(block.frames) / kRate;
  if (age_floor_ < 0.0 || block.age < age_floor_)
    age_floor_ = block.age;
  else
    age_floor_ += kAgeFloorCreep * block_seconds;
  const bool stale = block.age - age_floor_ > kStaleSeconds + target_ms() / 1000.0;

  const auto channels = static_cast<std::size_t>(std::max(block.channels, 1));
  const float divisor = static_cast<float>(channels);
  for (std::size_t done = 0; done < block.frames;) {
    const std::size_t n = std::min<std::size_t>(kChunkFrames, block.frames - done);
    const float* src = block.samples + done * channels;
    for (std::size_t f = 0; f < n; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += src[f * channels + c];
      // A NaN would stay in the rate corrector's filter for good.
      mono_[f] = block.channels > 0 ? finite_or_silence(sum / divisor) : 0.0f;
    }
    store_chunk(mono_.data(), n, stale, now);
    done += n;
  }
  publish_mark(now);
}

void PassthroughPath::store_chunk(float* mono, std::size_t frames, bool stale, double now) noexcept
    WENDREL_NONBLOCKING {
  if (stale || ring_.space() < frames) {
    if (!stale) input_overflows_.fetch_add(1, std::memory_order_relaxed);
    input_splice_.cut(mono, frames);
    dropped_.fetch_add(frames, std::memory_order_relaxed);
    last_input_drop_.store(now, std::memory_order_relaxed);
    return;
  }
  input_splice_.join(mono, frames);
  ring_.write(mono, frames);
}

// A sequence lock: the output side reads the pair again when the input side was writing it.
void PassthroughPath::publish_mark(double now) noexcept WENDREL_NONBLOCKING {
  const std::uint32_t seq = mark_seq_.load(std::memory_order_relaxed);
  mark_seq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  mark_written_.store(ring_.written(), std::memory_order_relaxed);
  mark_time_.store(now, std::memory_order_relaxed);
  mark_seq_.store(seq + 2, std::memory_order_release);
  has_mark_.store(true, std::memory_order_release);
}

bool PassthroughPath::read_mark(std::uint64_t& written, double& time) const noexcept WENDREL_NONBLOCKING {
  if (!has_mark_.load(std::memory_order_acquire)) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint32_t before = mark_seq_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    written = mark_written_.load(std::memory_order_relaxed);
    time = mark_time_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (mark_seq_.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

// --- output side --------------------------------------------------------------------------------

double PassthroughPath::level(double now) const noexcept WENDREL_NONBLOCKING {
  std::uint64_t written = 0;
  double time = 0.0;
  if (!read_mark(written, time)) return static_cast<double>(ring_.available());
  const double since = std::clamp(now - time, 0.0, kMaxInterpolationSeconds);
  return static_cast<double>(written) - static_cast<double>(ring_.taken()) + since * kRate;
}

void PassthroughPath::render(float* out, std::size_t frames, unsigned long status) noexcept WENDREL_NONBLOCKING {
  if (status & kOutputUnderflow) output_underflows_.fetch_add(1, std::memory_order_relaxed);
  if (status & kOutputOverflow) output_overflows_.fetch_add(1, std::memory_order_relaxed);
  const double now = clock_.steady_now();
  const bool gap = (status & kOutputUnderflow) || (last_render_ >= 0.0 && now - last_render_ > kOutputGapSeconds);
  last_render_ = now;
  requested_now_ = requested_ms_.load(std::memory_order_relaxed) / 1000.0 * kRate;
  note_disturbances(gap);
  const double requested = held_target(frames);
  const double target = controller_.target(requested);
  target_in_force_ms_.store(target / kRate * 1000.0, std::memory_order_relaxed);
  const bool was_refilling = refilling_;
  if (refilling_) {
    controller_.note_refilling(frames);
    if (static_cast<double>(ring_.available()) >= target) {
      refilling_ = false;
      output_splice_.from_silence();
      controller_.restart_window();
      controller_.note_refilled();
    }
  } else {
    const DelayController::Decision d = controller_.on_block(level(now), static_cast<double>(ring_.available()), requested, frames);
    if (d.drop > 0) {
      drop(d.drop);
      last_output_drop_ = now;
    } else if (d.refill) {
      start_refill();
    }
    mean_level_.store(controller_.mean_level(), std::memory_order_relaxed);
  }
  report_catch_up(now);
  corrector_.process(out, frames, controller_.correction());
  fade_in(out, frames);
  if (!was_refilling && !refilling_) controller_.note_left(static_cast<double>(ring_.available()));
  correction_.store(controller_.correction(), std::memory_order_relaxed);
}

void PassthroughPath::note_disturbances(bool gap) noexcept WENDREL_NONBLOCKING {
  // The device played silence while the path stood still: what follows starts from silence, or
  // the game hears the level jump.
  if (gap) fade_in_done_ = 0;
  const double input_drop = last_input_drop_.load(std::memory_order_relaxed);
  if (gap || input_drop != seen_input_drop_ || requested_now_ != last_requested_) controller_.note_disturbance();
  if (requested_now_ != last_requested_) raise_reported_ = false;
  seen_input_drop_ = input_drop;
  last_requested_ = requested_now_;
}

double PassthroughPath::held_target(std::size_t frames) noexcept WENDREL_NONBLOCKING {
  if (requested_now_ <= 0.0) return 0.0;
  // Below the devices' swing the ring runs dry at every burst; the host's wish cannot be met, and
  // holding it anyway would be a dropout every few milliseconds.
  const double floor = std::max(controller_.floor(), static_cast<double>(frames));
  if (requested_now_ >= floor) return requested_now_;
  if (!raise_reported_ && controller_.floor() > 0.0) {
    reporter_.rt_line(RtMessage::kPassthroughTargetRaised, static_cast<std::int64_t>(std::ceil(floor / kRate * 1000.0)));
    raise_reported_ = true;
  }
  return floor;
}

void PassthroughPath::fade_in(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING {
  const float steps = static_cast<float>(kFadeFrames + 1);
  for (std::size_t i = 0; i < frames && fade_in_done_ < kFadeFrames; ++i, ++fade_in_done_)
    out[i] *= static_cast<float>(fade_in_done_ + 1) / steps;
}

void PassthroughPath::drop(std::size_t frames) noexcept WENDREL_NONBLOCKING {
  const std::size_t n = std::min(frames, ring_.available());
  if (n == 0) return;
  output_splice_.clear();
  output_splice_.cut(peeked_.data(), ring_.peek(peeked_.data(), peeked_.size()));
  ring_.skip(n);
  dropped_.fetch_add(n, std::memory_order_relaxed);
}

void PassthroughPath::start_refill() noexcept WENDREL_NONBLOCKING {
  // The next frames play as the fade out into the silence.
  output_splice_.clear();
  output_splice_.cut(peeked_.data(), ring_.read(peeked_.data(), peeked_.size()));
  refilling_ = true;
}

void PassthroughPath::pull(void* self, float* dst, std::size_t frames) noexcept WENDREL_NONBLOCKING {
  static_cast<PassthroughPath*>(self)->pull_frames(dst, frames);
}

void PassthroughPath::pull_frames(float* dst, std::size_t frames) noexcept WENDREL_NONBLOCKING {
  std::size_t got = 0;
  if (!refilling_) {
    got = ring_.read(dst, frames);
    if (got < frames) {
      // Ran dry: what there is fades out, and the path refills to its target before it plays on.
      for (std::size_t i = 0; i < got; ++i) dst[i] *= static_cast<float>(got - i) / static_cast<float>(got + 1);
      output_splice_.clear();
      output_underflows_.fetch_add(1, std::memory_order_relaxed);
      controller_.note_dry(requested_now_);
      refilling_ = true;
    }
  }
  std::fill(dst + got, dst + frames, 0.0f);
  output_splice_.join(dst, frames);
  inserted_.fetch_add(frames - got, std::memory_order_relaxed);
}

void PassthroughPath::note_one_cycle(std::size_t frames, std::size_t dropped, unsigned long status) noexcept
    WENDREL_NONBLOCKING {
  if (status & kOutputUnderflow) output_underflows_.fetch_add(1, std::memory_order_relaxed);
  const double now = clock_.steady_now();
  mean_level_.store(static_cast<double>(frames), std::memory_order_relaxed);
  if (dropped) {
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
    last_output_drop_ = now;
  }
  report_catch_up(now);
}

void PassthroughPath::report_catch_up(double now) noexcept WENDREL_NONBLOCKING {
  const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == reported_dropped_) return;
  const double last_drop = std::max(last_output_drop_, last_input_drop_.load(std::memory_order_relaxed));
  if (now - last_drop < kReportSettleSeconds || now - last_report_time_ < kReportIntervalSeconds) return;
  if (static_cast<double>(dropped - reported_dropped_) < kReportMinSeconds * kRate) {
    reported_dropped_ = dropped;
    return;
  }
  const auto ms = static_cast<std::int64_t>(std::lround(static_cast<double>(dropped - reported_dropped_) / kRate * 1000.0));
  reporter_.rt_line(RtMessage::kPassthroughCaughtUp, ms);
  reported_dropped_ = dropped;
  last_report_time_ = now;
}

void PassthroughPath::raise_to(std::atomic<double>& worst, double v) noexcept WENDREL_NONBLOCKING {
  double seen = worst.load(std::memory_order_relaxed);
  while (v > seen && !worst.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

PassthroughStats PassthroughPath::stats() const {
  PassthroughStats s;
  s.delay_ms = mean_level_.load() / kRate * 1000.0;
  s.target_ms = target_ms();
  s.dropped_frames = dropped_.load();
  s.inserted_frames = inserted_.load();
  s.correction_ppm = correction_.load() * 1e6;
  s.input_overflows = input_overflows_.load();
  s.input_underflows = input_underflows_.load();
  s.output_underflows = output_underflows_.load();
  s.output_overflows = output_overflows_.load();
  s.worst_input_callback_ms = worst_input_.load() * 1000.0;
  s.worst_output_callback_ms = worst_output_.load() * 1000.0;
  return s;
}

}  // namespace wendrel
