#include "bank/measured_clip.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "base/audio_format.h"
#include "base/detached_thread.h"

namespace wendrel {

std::shared_ptr<const MeasuredClip> MeasuredClip::start(Clip clip) {
  auto measured = std::make_shared<const MeasuredClip>(std::move(clip));
  try {
    start_detached([measured] { measured->take_measure(); });
  } catch (const std::system_error&) {
    // No thread to be had: measured here, which costs the caller its few milliseconds.
    measured->take_measure();
  }
  return measured;
}

void MeasuredClip::take_measure() const {
  ClipMeasure measure{{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()}, {}};
  try {
    measure.loudness = measure_loudness(*clip_, SAMPLE_RATE);
    measure.peaks = PeakSummary(*clip_);
  } catch (const std::bad_alloc&) {
    // Kept unmeasured: plays get no gain and the waveform is flat, which beats a slot that waits.
  }
  {
    std::lock_guard lock(mutex_);
    measure_.emplace(std::move(measure));
  }
  measured_.notify_all();
}

const ClipMeasure& MeasuredClip::measure() const {
  std::unique_lock lock(mutex_);
  // Looks again every 10 ms: MinGW's thread emulation was seen to lose a notify under Wine.
  while (!measured_.wait_for(lock, std::chrono::milliseconds(10), [&] { return measure_.has_value(); })) {
  }
  return *measure_;
}

}  // namespace wendrel
