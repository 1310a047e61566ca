/*
 * Builds the least-and-greatest table once, in the constructor, and answers every draw from that
 * table alone. Each column maps to a range of frames, and that range maps to the runs that cover
 * it.
 */
#include "dsp/peak_summary.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace wendrel {

PeakSummary::PeakSummary(std::span<const float> clip) : frames_(clip.size()) {
  while (run_ < kLongestRun && frames_ / (run_ * 2) >= kRunsWanted) run_ *= 2;
  const std::size_t runs = (frames_ + run_ - 1) / run_;
  least_.resize(runs);
  greatest_.resize(runs);
  // NaN and infinity by their exponent bits, which unlike std::isfinite lets the loop vectorise.
  const auto clean = [](float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : v;
  };
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t end = std::min(frames_, (r + 1) * run_);
    // r * run_ is below frames_ for every r below runs, so each run has at least its first frame.
    float lo = clean(clip[r * run_]), hi = lo;
    for (std::size_t i = r * run_ + 1; i < end; ++i) {
      const float v = clean(clip[i]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    least_[r] = lo;
    greatest_[r] = hi;
  }
}

void PeakSummary::draw(std::size_t columns, std::span<float> out) const {
  if (frames_ == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  // In 64 bits: frames x columns stays far below 2^64 for any clip that fits in memory.
  const auto total = static_cast<std::uint64_t>(frames_);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::uint64_t first = c * total / columns;
    // With more columns than frames, a column's range can be empty. For 3 frames and 5 columns,
    // column 0 gets first 0 and end 1 instead of 0.
    const std::uint64_t end = std::max((c + 1) * total / columns, first + 1);
    const std::size_t first_run = static_cast<std::size_t>(first) / run_;
    // end - 1 is the column's last frame, so the runs from first_run to last_run cover every frame
    // of it.
    const std::size_t last_run = static_cast<std::size_t>(end - 1) / run_;
    float lo = least_[first_run], hi = greatest_[first_run];
    for (std::size_t r = first_run + 1; r <= last_run; ++r) {
      lo = std::min(lo, least_[r]);
      hi = std::max(hi, greatest_[r]);
    }
    out[2 * c] = lo;
    out[2 * c + 1] = hi;
  }
}

}  // namespace wendrel
