#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace wendrel {

// The least and greatest sample of each short run of a clip, kept so that a waveform of any width
// is drawn from the runs alone, without another pass over the clip. Runs are a power of two long,
// at most kLongestRun frames and short enough for a clip to have about kRunsWanted of them, so
// that a short clip keeps its detail while a long one keeps a summary of a sixty-fourth of its
// size.
class PeakSummary {
 public:
  static constexpr std::size_t kLongestRun = 64;
  static constexpr std::size_t kRunsWanted = 4096;
  // The most columns one call draws: far more than any screen has pixels.
  static constexpr std::size_t kMaxColumns = std::size_t{1} << 16;

  PeakSummary() = default;
  // NaN and infinite samples count as silence.
  explicit PeakSummary(std::span<const float> clip);

  std::size_t frames() const { return frames_; }
  // Writes `columns` pairs (least, greatest) into `out` (2 x columns floats): column i covers the
  // frames from i x frames / columns up to the next column's first, at least one frame. A column
  // narrower than a run gets the whole run's range. A clip of no frames gives zeros.
  // Precondition: 1 <= columns <= kMaxColumns, out.size() == 2 x columns.
  void draw(std::size_t columns, std::span<float> out) const;

 private:
  std::size_t frames_ = 0;
  std::size_t run_ = 1;
  std::vector<float> least_;
  std::vector<float> greatest_;
};

}  // namespace wendrel
