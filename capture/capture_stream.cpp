/*
 * Opens the microphone's input stream, stores its blocks in the ring and restarts it after a run
 * of input overflows. start_capture resets the ring, starts the recovery worker and opens the
 * stream with capture_block as its callback. Once OverflowRun reports a full run, the callback
 * asks the worker for a restart, and the worker later calls recover_capture_stream. The
 * off-real-time variant may print and start the worker itself.
 */
#include "capture/capture_stream.h"

#include <cstddef>
#include <mutex>
#include <string>

#include "base/audio_format.h"

namespace wendrel {

// An overflow less than OVERFLOW_WINDOW after the previous one extends the run; otherwise the run
// restarts at 1. Reaching OVERFLOW_THRESHOLD resets the count to 0 and reports true once, so each
// further run must build up again.
bool OverflowRun::count_block(unsigned long status, double now) noexcept WENDREL_NONBLOCKING {
  if (!(status & kInputOverflow)) return false;
  const bool in_run = now - timestamp.load(std::memory_order_relaxed) < OVERFLOW_WINDOW;
  const std::int64_t n = in_run ? count.load(std::memory_order_relaxed) + 1 : 1;
  timestamp.store(now, std::memory_order_relaxed);
  if (n >= OVERFLOW_THRESHOLD) {
    count.store(0, std::memory_order_relaxed);
    return true;
  }
  count.store(n, std::memory_order_relaxed);
  return false;
}

bool start_capture(Capture& c, AudioDevice& audio, DeviceIndex mic_idx) {
  std::string failure;
  return start_capture(c, audio, mic_idx, failure);
}

bool start_capture(Capture& c, AudioDevice& audio, DeviceIndex mic_idx, std::string& failure) {
  // Done before the try, so the ring exists even when opening the stream throws.
  c.ring.reset(static_cast<std::size_t>(SAMPLE_RATE * BUFFER_SECONDS));
  try {
    c.recovery.ensure_running();
    InputStreamParams params;
    params.device = mic_idx;
    params.channels = CHANNELS;
    params.sample_rate = SAMPLE_RATE;
    params.frames_per_block = BLOCKSIZE_CAPTURE;
    c.stream.store(audio.open_input(params, block_callback<capture_block, InputBlock>(c)));
  } catch (const std::exception& err) {
    failure = err.what();
    c.reporter.line("[ERROR] Capture creation failed: " + failure);
    // With no stream stored, a later recovery finds nothing to restart and returns.
    c.stream.store(nullptr);
    return false;
  }
  c.reporter.line("[OK] Capture stream created");
  return true;
}

void capture_block(Capture& c, const InputBlock& block) noexcept WENDREL_NONBLOCKING {
  if (c.overflow.count_block(block.status, c.clock.now())) {
    c.reporter.rt_line(RtMessage::kOverflowRecovery);
    c.recovery.request();
  }
  c.ring.store(block);
}

void capture_block_off_real_time(Capture& c, const InputBlock& block) {
  if (c.overflow.count_block(block.status, c.clock.now())) {
    c.reporter.line(rt_message_text(RtMessage::kOverflowRecovery));
    c.recovery.ensure_running();
    c.recovery.request();
  }
  c.ring.store_waiting(block);
}

void recover_capture_stream(Capture& c, double waited) {
  // Sleeps before taking streams_lock, so the delay never holds the lock.
  if (waited < RECOVERY_DELAY) sleep_seconds(RECOVERY_DELAY - waited);
  std::string failure;
  {
    std::lock_guard lock(c.streams_lock);
    StreamHandle stream = c.stream.load();
    if (!stream) return;
    try {
      stream->stop();
      sleep_seconds(0.2);
      stream->start();
      c.reporter.line("[AUTO-RECOVERY] Capture stream restarted successfully");
      return;
    } catch (const std::exception& err) {
      failure = err.what();
    } catch (...) {
      failure = "unknown error";
    }
  }
  // Printed after the lock is released.
  c.reporter.line("[AUTO-RECOVERY] Failed to restart stream: " + failure);
}

}  // namespace wendrel
