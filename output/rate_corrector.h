#pragma once

#include <cstddef>
#include <memory>

#include "base/realtime.h"

namespace wendrel {

// Plays a stream of frames a little faster or slower than it comes, so that a consumer whose
// clock differs from the producer's by a few hundred ppm neither runs dry nor falls behind. Pulls
// its input through `pull`, which must always deliver exactly the frames asked for (the caller
// pads with silence when it has none).
//
// Built on libsamplerate's SRC_SINC_FASTEST through its callback interface, which suits a
// consumer that is asked for a fixed number of output frames: the converter state is made once,
// by the constructor, and converting allocates nothing. Where libsamplerate is not built in, a
// linear interpolator stands in behind the same interface.
class RateCorrector {
 public:
  using Pull = void (*)(void* context, float* dst, std::size_t frames) noexcept WENDREL_NONBLOCKING;
  static constexpr std::size_t kPullFrames = 32;  // the input it asks for at a time
  // The largest correction a caller may ask for.
  static constexpr double kMaxCorrection = 0.01;

  RateCorrector(Pull pull, void* context);
  ~RateCorrector();
  RateCorrector(const RateCorrector&) = delete;
  RateCorrector& operator=(const RateCorrector&) = delete;

  // Writes `frames` output frames, taking about frames x (1 + correction) input frames: a positive
  // correction plays faster. Real-time thread.
  void process(float* out, std::size_t frames, double correction) noexcept WENDREL_NONBLOCKING;

  // Forgets the input seen so far. Only while no thread is in process().
  void reset() noexcept;

  // "sinc" (libsamplerate) or "linear" (the stand-in).
  static const char* method() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wendrel
