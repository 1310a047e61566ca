#include "capture/capture_stream.h"

#include <cstddef>
#include <mutex>
#include <string>

#include "capture/capture_backlog.h"
#include "capture/capture_block.h"
#include "capture/recovery_worker.h"
#include "engine/engine_state.h"

namespace wendrel {
namespace {

void make_fresh_ring(CaptureState& c) {
  const auto buf_frames = static_cast<std::size_t>(SAMPLE_RATE * BUFFER_SECONDS);
  auto fresh = std::make_shared<std::vector<float>>(buf_frames, 0.0f);
  // The old ring is freed when `fresh` goes out of scope, after the lock is released (or later,
  // by a grab_last that still copies from it).
  std::lock_guard lock(c.rb_lock);
  c.ring_buffer.swap(fresh);
  c.write_pos = 0;
  c.recorded = false;
  c.backlog->discard();
}

}  // namespace

bool start_capture(DeviceIndex mic_idx) {
  std::string failure;
  return start_capture(mic_idx, failure);
}

bool start_capture(DeviceIndex mic_idx, std::string& failure) {
  EngineState& e = engine();
  make_fresh_ring(e.capture);
  try {
    ensure_recovery_worker(e);
    InputStreamParams params;
    params.device = mic_idx;
    params.channels = CHANNELS;
    params.sample_rate = SAMPLE_RATE;
    params.frames_per_block = BLOCKSIZE_CAPTURE;
    e.streams.capture.store(e.audio->open_input(params, [&e](const InputBlock& block) noexcept WENDREL_NONBLOCKING {
      capture_block(e, block);
    }));
  } catch (const std::exception& err) {
    failure = err.what();
    e.reporter.line("[ERROR] Capture creation failed: " + failure);
    e.streams.capture.store(nullptr);
    return false;
  }
  e.reporter.line("[OK] Capture stream created");
  return true;
}

void trigger_recovery() { recover_capture_stream(engine()); }

}  // namespace wendrel
