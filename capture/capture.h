#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/atomic_shared.h"
#include "base/clock.h"
#include "base/realtime.h"
#include "base/reporter.h"
#include "capture/capture_ring.h"
#include "capture/recovery_worker.h"
#include "device/audio_device.h"

namespace wendrel {

inline constexpr double BUFFER_SECONDS = 10.0;
// A run of this many input overflows, each within OVERFLOW_WINDOW seconds of the one before,
// restarts the capture stream after RECOVERY_DELAY seconds.
inline constexpr int OVERFLOW_THRESHOLD = 10;
inline constexpr int OVERFLOW_WINDOW = 5;
inline constexpr double RECOVERY_DELAY = 0.5;

// The current run of input overflows. Owned by the capture callback; atomics so that other
// threads may read it.
struct OverflowRun {
  std::atomic<std::int64_t> count{0};
  std::atomic<double> timestamp{0.0};

  // Counts a block's overflow; true when this block completes a run (the count then starts
  // again at 0).
  bool count_block(unsigned long status, double now) noexcept WENDREL_NONBLOCKING;
};

// The capture subsystem's state: the ring, the overflow run, the stream and its recovery. The
// engine makes it once and never destroys it, so the stream's callback and the recovery worker
// may use it until the process ends.
struct Capture {
  // streams_lock orders a restart of the stream against the engine's stop and close of it.
  Capture(std::mutex& streams_lock, const Clock& clock, Reporter& reporter)
      : streams_lock(streams_lock), clock(clock), reporter(reporter), recovery(*this) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  CaptureRing ring;
  OverflowRun overflow;
  AtomicShared<StreamHandle> stream;
  std::mutex& streams_lock;
  const Clock& clock;
  Reporter& reporter;
  RecoveryWorker recovery;
};

}  // namespace wendrel
