#include "output/passthrough.h"

#include <exception>
#include <string>

#include "base/audio_format.h"
#include "output/failure_trace.h"
#include "output/mix_queue.h"
#include "output/sample_math.h"

namespace wendrel {
namespace {

constexpr unsigned long kPassthroughBlock = 128;

DuplexStreamParams passthrough_params(DeviceIndex mic_idx, DeviceIndex vmic_idx) {
  DuplexStreamParams p;
  p.input_device = mic_idx;
  p.output_device = vmic_idx;
  p.sample_rate = SAMPLE_RATE;
  p.input_channels = 1;
  p.output_channels = 1;
  p.frames_per_block = kPassthroughBlock;
  return p;
}

// The microphone part of the block: each frame's channel average, times the gain.
void write_microphone(const DuplexBlock& block, float gain) noexcept WENDREL_NONBLOCKING {
  const unsigned long frames = block.frames;
  if (!block.input) {
    for (unsigned long f = 0; f < frames; ++f) block.output[f] = 0.0f;
    return;
  }
  if (block.in_channels <= 1) {
    for (unsigned long f = 0; f < frames; ++f) block.output[f] = block.input[f] * gain;
    return;
  }
  const auto channels = static_cast<unsigned long>(block.in_channels);
  const auto divisor = static_cast<float>(block.in_channels);
  for (unsigned long f = 0; f < frames; ++f) {
    const float* frame = block.input + f * channels;
    float sum = 0.0f;
    for (unsigned long c = 0; c < channels; ++c) sum += frame[c];
    block.output[f] = (sum / divisor) * gain;
  }
}

}  // namespace

bool start_passthrough(Output& out, bool enabled, DeviceIndex mic_idx, DeviceIndex vmic_idx) {
  if (!enabled) {
    out.reporter.line("[INFO] Passthrough disabled");
    return false;
  }
  DuplexStreamParams params = passthrough_params(mic_idx, vmic_idx);

  // Exclusive mode exists only under WASAPI; everywhere else its refusal is the normal case and
  // not worth a line.
  try {
    params.output_settings = out.audio->make_exclusive_settings();
    StreamHandle stream = out.audio->open_duplex(params, block_callback<passthrough_block, DuplexBlock>(out));
    out.passthrough.store(std::move(stream));
    out.reporter.line("[OK] Passthrough enabled (WASAPI)");
    return true;
  } catch (...) {
  }

  params.output_settings.reset();
  try {
    StreamHandle stream = out.audio->open_duplex(params, block_callback<passthrough_block, DuplexBlock>(out));
    out.passthrough.store(std::move(stream));
    out.reporter.line("[OK] Passthrough enabled");
    return true;
  } catch (...) {
    out.reporter.line("[ERROR] Passthrough failed: " + failure_text(std::current_exception()));
    out.passthrough.store(nullptr);
    return false;
  }
}

void passthrough_block(Output& out, const DuplexBlock& block) noexcept WENDREL_NONBLOCKING {
  write_microphone(block, gain_as_float(out.mic_volume.load(std::memory_order_relaxed)));

  // A producer holds the queue for one append at most, but the callback never waits on a thread
  // that may be descheduled: a busy block carries the microphone alone, and the queue is mixed
  // from where it stood with the next block.
  if (auto queue = out.playback_queue.try_realtime_access()) queue->mix_into(block.output, block.frames);
  // The game must never get a NaN or an infinity, whatever the microphone or its volume gave.
  for (unsigned long f = 0; f < block.frames; ++f) block.output[f] = finite_or_silence(block.output[f]);
}

}  // namespace wendrel
