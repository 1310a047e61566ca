#pragma once

#include "base/realtime.h"
#include "device/audio_device.h"
#include "output/output.h"

namespace wendrel {

// Opens the passthrough from the microphone to the virtual microphone, created stopped: WASAPI
// exclusive mode for the output first, shared mode with low latency next. With `enabled` false
// (the setting mic_passthrough) it only says so. False (after its line) when no stream exists.
bool start_passthrough(Output& out, bool enabled, DeviceIndex mic_idx, DeviceIndex vmic_idx);

// The passthrough as one stream for the engine and the host: an input stream on the microphone
// and an output stream on the virtual microphone, each on its own device clock, joined by the
// path; or one duplex stream given as both, where the layer runs the two ends in one cycle. Starting it empties the path first (when both are stopped), then starts the output, so
// the virtual microphone plays (silence, then the microphone) from the moment the microphone
// delivers.
class PassthroughStreams : public AudioStream {
 public:
  PassthroughStreams(StreamHandle input, StreamHandle output, PassthroughPath& path)
      : input_(std::move(input)), output_(std::move(output)), path_(path) {}
  void start() override;
  void stop() override;
  void close() override;
  bool active() const override;
  bool failed() const override;
  StreamPriority priority() const override;

  const StreamHandle& input() const { return input_; }
  const StreamHandle& output() const { return output_; }

 private:
  StreamHandle input_;
  StreamHandle output_;
  PassthroughPath& path_;
};

// The input stream's per-block callback (real-time thread): the microphone into the path.
void passthrough_input_block(Output& out, const InputBlock& block) noexcept WENDREL_NONBLOCKING;

// The output stream's per-block callback (real-time thread): the microphone from the path times
// mic_volume, plus the head clip of the mixing queue when the queue is free.
void passthrough_output_block(Output& out, const OutputBlock& block) noexcept WENDREL_NONBLOCKING;

// The one callback of a passthrough whose two ends run in one cycle (the layer's
// duplex_in_one_cycle): the microphone's block, channels averaged, times mic_volume, plus the head
// clip, straight out. Nothing is held between them, so the path's ring and rate corrector stay out.
void passthrough_duplex_block(Output& out, const DuplexBlock& block) noexcept WENDREL_NONBLOCKING;

}  // namespace wendrel
