#include "output/mix_queue.h"

#include <algorithm>
#include <iterator>

namespace wendrel {

void MixQueue::push(Clip clip) { entries_.push_back({std::move(clip), 0}); }

void MixQueue::take_finished(std::vector<Clip>& out) {
  if (head_ == 0) return;
  const auto finished_end = entries_.begin() + static_cast<std::ptrdiff_t>(head_);
  out.reserve(out.size() + head_);
  for (auto it = entries_.begin(); it != finished_end; ++it) out.push_back(std::move(it->clip));
  entries_.erase(entries_.begin(), finished_end);
  head_ = 0;
}

void MixQueue::fade_out_queued() {
  if (fading_ == 0) fade_mixed_ = 0;
  fading_ = size();
}

std::vector<MixQueue::Pending> MixQueue::snapshot() const {
  std::vector<Pending> out;
  out.reserve(size());
  for (std::size_t i = head_; i < entries_.size(); ++i) out.push_back({entries_[i].clip, entries_[i].read_pos});
  return out;
}

void MixQueue::mix_into(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING {
  // The oldest entries go first, the one being played among them.
  if (size() > kMaxEntries) {
    const std::size_t trimmed = size() - kMaxEntries;
    head_ += trimmed;
    fading_ -= std::min(fading_, trimmed);
  }
  if (fading_ > 0) {
    mix_fading(out, frames);
  } else if (head_ < entries_.size()) {
    Entry& head = entries_[head_];
    const std::size_t rows = head.rows_left();
    const std::size_t mixed = std::min(rows, frames);
    if (mixed > 0) {
      const float* src = head.clip->data() + head.read_pos;
      for (std::size_t f = 0; f < mixed; ++f) out[f] += src[f];
    }
    if (rows >= frames)
      head.read_pos += frames;
    else
      ++head_;  // used up inside this block; the next entry starts with the next block
    drop_short_head();
  }
  largest_after_mix_ = std::max(largest_after_mix_, size());
}

void MixQueue::mix_fading(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING {
  // One gain step per frame, from just under 1 down to 0 at the fade's last frame, so that no
  // step is larger than the ramp's slope. An entry that ends under the fade hands the ramp to the
  // next one within the block: a gap would be a click of its own.
  constexpr float kStep = 1.0f / static_cast<float>(kStopFadeFrames);
  std::size_t f = 0;
  while (fading_ > 0 && f < frames && fade_mixed_ < kStopFadeFrames) {
    Entry& head = entries_[head_];
    const std::size_t n = std::min(std::min(head.rows_left(), frames - f), kStopFadeFrames - fade_mixed_);
    if (n > 0) {
      const float* src = head.clip->data() + head.read_pos;
      for (std::size_t i = 0; i < n; ++i)
        out[f + i] += src[i] * static_cast<float>(kStopFadeFrames - 1 - (fade_mixed_ + i)) * kStep;
      head.read_pos += n;
      f += n;
      fade_mixed_ += n;
    }
    if (head.rows_left() == 0) {
      ++head_;
      --fading_;
    }
  }
  if (fade_mixed_ < kStopFadeFrames && fading_ > 0) return;
  head_ += fading_;
  fading_ = 0;
  fade_mixed_ = 0;
  drop_short_head();
}

void MixQueue::drop_short_head() noexcept WENDREL_NONBLOCKING {
  if (head_ < entries_.size() && entries_[head_].rows_left() < kMinRows) ++head_;
}
}  // namespace wendrel
