#include "output/passthrough.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/audio_format.h"
#include "output/failure_trace.h"
#include "output/mix_queue.h"
#include "output/sample_math.h"

namespace wendrel {
namespace {

// The output block sets how finely the ring is drawn from, so it stays small. The microphone is
// taken in the device's own periods: a fixed block holds back the part of each burst that does not
// fill it, up to a block's worth that arrives a burst late. A sound server's bursts (15 ms of a
// monitor fed at 30 ms) then come in two or three blocks of 256 in turn, and the ring must hold
// the larger swing: 36 ms microphone to virtual microphone, against 26 ms in the device's periods.
constexpr unsigned long kPassthroughOutputBlock = 128;
constexpr unsigned long kPassthroughInputBlock = kDevicePeriod;

// The two streams of the passthrough, created stopped; `settings` asks for exclusive mode on the
// output side.
StreamHandle open_passthrough_streams(Output& out, DeviceIndex mic_idx, DeviceIndex vmic_idx,
                                      std::optional<ExclusiveModeSettings> settings) {
  InputStreamParams in;
  in.device = mic_idx;
  in.channels = 1;
  in.sample_rate = SAMPLE_RATE;
  in.frames_per_block = kPassthroughInputBlock;
  in.low_latency = true;
  OutputStreamParams o;
  o.device = vmic_idx;
  o.sample_rate = SAMPLE_RATE;
  o.channels = 1;
  o.frames_per_block = kPassthroughOutputBlock;
  o.settings = settings;
  StreamHandle output = out.audio->open_output(o, block_callback<passthrough_output_block, OutputBlock>(out));
  StreamHandle input = out.audio->open_input(in, block_callback<passthrough_input_block, InputBlock>(out));
  return std::make_shared<PassthroughStreams>(std::move(input), std::move(output), out.path);
}

// Where the layer runs both ends in one cycle of one clock, nothing piles up between them and
// nothing drifts: the path's ring and rate correction would only add their delay. One duplex
// stream, created stopped.
StreamHandle open_one_cycle_passthrough(Output& out, DeviceIndex mic_idx, DeviceIndex vmic_idx) {
  DuplexStreamParams d;
  d.input_device = mic_idx;
  d.output_device = vmic_idx;
  d.sample_rate = SAMPLE_RATE;
  d.input_channels = 1;
  d.output_channels = 1;
  d.frames_per_block = kPassthroughOutputBlock;
  StreamHandle duplex = out.audio->open_duplex(d, block_callback<passthrough_duplex_block, DuplexBlock>(out));
  return std::make_shared<PassthroughStreams>(duplex, duplex, out.path);
}

}  // namespace

void PassthroughStreams::start() {
  if (!input_->active() && !output_->active()) path_.reset();
  output_->start();
  if (input_ != output_) input_->start();
}

void PassthroughStreams::stop() {
  input_->stop();
  if (input_ != output_) output_->stop();
}

void PassthroughStreams::close() {
  input_->close();
  if (input_ != output_) output_->close();
}

bool PassthroughStreams::active() const { return input_->active() && output_->active(); }

bool PassthroughStreams::failed() const { return input_->failed() || output_->failed(); }

StreamPriority PassthroughStreams::priority() const {
  StreamPriority in = input_->priority();
  const StreamPriority out = output_->priority();
  in.priority = weaker_priority(in.priority, out.priority);
  in.threads.insert(in.threads.end(), out.threads.begin(), out.threads.end());
  return in;
}

bool start_passthrough(Output& out, bool enabled, DeviceIndex mic_idx, DeviceIndex vmic_idx) {
  if (!enabled) {
    out.reporter.line("[INFO] Passthrough disabled");
    return false;
  }
  if (out.audio->duplex_in_one_cycle(mic_idx, vmic_idx)) {
    try {
      out.passthrough.store(open_one_cycle_passthrough(out, mic_idx, vmic_idx));
      out.reporter.line("[OK] Passthrough enabled");
      return true;
    } catch (...) {
      // The two streams below say why if they fail too.
    }
  }
  // Exclusive mode exists only under WASAPI; everywhere else its refusal is the normal case and
  // not worth a line.
  try {
    out.passthrough.store(open_passthrough_streams(out, mic_idx, vmic_idx, out.audio->make_exclusive_settings()));
    out.reporter.line("[OK] Passthrough enabled (WASAPI)");
    return true;
  } catch (...) {
  }
  try {
    out.passthrough.store(open_passthrough_streams(out, mic_idx, vmic_idx, std::nullopt));
    out.reporter.line("[OK] Passthrough enabled");
    return true;
  } catch (...) {
    out.reporter.line("[ERROR] Passthrough failed: " + failure_text(std::current_exception()));
    out.passthrough.store(nullptr);
    return false;
  }
}

namespace {

// The microphone's block times mic_volume, plus the head clip of the queue when it is free.
void mix_and_finish(Output& out, float* output, unsigned long frames) noexcept WENDREL_NONBLOCKING {
  const float gain = gain_as_float(out.mic_volume.load(std::memory_order_relaxed));
  for (unsigned long f = 0; f < frames; ++f) output[f] *= gain;

  // A producer holds the queue for one append at most, but the callback never waits on a thread
  // that may be descheduled: a busy block carries the microphone alone, and the queue is mixed
  // from where it stood with the next block.
  if (auto queue = out.playback_queue.try_realtime_access()) queue->mix_into(output, frames);
  // The game must never get a NaN or an infinity, whatever the microphone or its volume gave.
  for (unsigned long f = 0; f < frames; ++f) output[f] = finite_or_silence(output[f]);
}

}  // namespace

void passthrough_input_block(Output& out, const InputBlock& block) noexcept WENDREL_NONBLOCKING {
  const double start = out.path.now();
  out.path.capture(block);
  out.path.note_input_time(out.path.now() - start);
}

void passthrough_output_block(Output& out, const OutputBlock& block) noexcept WENDREL_NONBLOCKING {
  const double start = out.path.now();
  out.path.render(block.output, block.frames, block.status);
  mix_and_finish(out, block.output, block.frames);
  out.path.note_output_time(out.path.now() - start);
}

void passthrough_duplex_block(Output& out, const DuplexBlock& block) noexcept WENDREL_NONBLOCKING {
  const double start = out.path.now();
  const float scale = 1.0f / static_cast<float>(block.in_channels);
  for (unsigned long f = 0; f < block.frames; ++f) {
    float sum = 0.0f;
    for (int c = 0; c < block.in_channels; ++c)
      sum += block.input[f * static_cast<unsigned long>(block.in_channels) + static_cast<unsigned long>(c)];
    block.output[f] = sum * scale;
  }
  mix_and_finish(out, block.output, block.frames);
  out.path.note_one_cycle(block.frames, block.dropped_frames, block.status);
  out.path.note_output_time(out.path.now() - start);
}


}  // namespace wendrel
