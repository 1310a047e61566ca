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

std::vector<MixQueue::Pending> MixQueue::snapshot() const {
  std::vector<Pending> out;
  out.reserve(size());
  for (std::size_t i = head_; i < entries_.size(); ++i) out.push_back({entries_[i].clip, entries_[i].read_pos});
  return out;
}

void MixQueue::mix_into(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING {
  // The oldest entries go first, the one being played among them.
  if (size() > kMaxEntries) head_ = entries_.size() - kMaxEntries;
  if (head_ == entries_.size()) return;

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

  if (head_ < entries_.size() && entries_[head_].rows_left() < kMinRows) ++head_;
  largest_after_mix_ = std::max(largest_after_mix_, size());
}

}  // namespace wendrel
