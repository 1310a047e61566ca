#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clip.h"
#include "dsp/loudness.h"
#include "dsp/peak_summary.h"

namespace wendrel {

// What the engine keeps of a slot's clip besides its samples: its loudness and a summary of its
// peaks for the GUI's waveform.
struct ClipMeasure {
  Loudness loudness;
  PeakSummary peaks;
};

// A slot's clip with its measure, which a thread of its own takes once the clip is stored, so that
// neither a capture nor a load waits for it (about 20 ms for ten seconds). Immutable once
// measured; readers that need the measure wait for it.
class MeasuredClip {
 public:
  // Starts the measuring and returns at once. The clip is not none.
  static std::shared_ptr<const MeasuredClip> start(Clip clip);

  const Clip& clip() const { return clip_; }
  // Blocks until the measure is taken. A measure that failed (no memory) is NaN loudness: no gain.
  const ClipMeasure& measure() const;

  explicit MeasuredClip(Clip clip) : clip_(std::move(clip)) {}

 private:
  void take_measure() const;

  const Clip clip_;
  mutable std::mutex mutex_;
  mutable std::condition_variable measured_;
  mutable std::optional<ClipMeasure> measure_;  // under mutex_ until set, read-only after
};

}  // namespace wendrel
