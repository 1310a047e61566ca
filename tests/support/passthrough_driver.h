#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "device/double/audio_device_double.h"
#include "output/passthrough.h"

namespace wendrel::testing {

// Drives the passthrough's two streams through the device double, block by block: a block of the
// microphone into its input stream, then a block of the virtual microphone out of its output
// stream.
class PassthroughDriver {
 public:
  static constexpr unsigned long kBlock = 128;
  // Blocks after which a steady microphone comes out steady: the path has filled to its default
  // target, faded in, and the rate corrector's filter holds nothing but the microphone.
  static constexpr int kSettleBlocks = 16;

  PassthroughDriver(std::shared_ptr<AudioDeviceDouble> device, const StreamHandle& passthrough)
      : device_(std::move(device)) {
    auto* streams = dynamic_cast<PassthroughStreams*>(passthrough.get());
    if (!streams) throw std::invalid_argument("not a passthrough");
    input_ = streams->input();
    output_ = streams->output();
  }

  const StreamHandle& input() const { return input_; }
  const StreamHandle& output() const { return output_; }

  void feed(const std::vector<float>& mic, int channels = 1, double age = 0.0) {
    device_->drive_input(input_, mic.data(), channels, mic.size() / static_cast<std::size_t>(channels), 0, age);
  }
  std::vector<float> take(unsigned long frames = kBlock) {
    std::vector<float> out(frames, -99.0f);
    device_->drive_output(output_, out.data(), frames);
    return out;
  }
  std::vector<float> block(const std::vector<float>& mic, int channels = 1) {
    feed(mic, channels);
    return take(static_cast<unsigned long>(mic.size() / static_cast<std::size_t>(channels)));
  }
  // Runs the path with a steady microphone until its output is steady.
  void settle(const std::vector<float>& mic, int channels = 1) {
    for (int b = 0; b < kSettleBlocks; ++b) block(mic, channels);
  }

 private:
  std::shared_ptr<AudioDeviceDouble> device_;
  StreamHandle input_;
  StreamHandle output_;
};

}  // namespace wendrel::testing
