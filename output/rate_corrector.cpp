#include "output/rate_corrector.h"

#include <algorithm>
#include <array>
#include <new>

#ifdef WENDREL_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

namespace wendrel {

#ifdef WENDREL_HAVE_SAMPLERATE

struct RateCorrector::State {
  Pull pull;
  void* context;
  SRC_STATE* src = nullptr;
  // libsamplerate keeps reading from the block its callback handed over until it has used all of
  // it, so the block lives here, and is refilled only when asked again.
  std::array<float, kPullFrames> input{};

  static long deliver(void* self, float** data) noexcept WENDREL_NONBLOCKING {
    auto& s = *static_cast<State*>(self);
    s.pull(s.context, s.input.data(), s.input.size());
    *data = s.input.data();
    return static_cast<long>(s.input.size());
  }
};

RateCorrector::RateCorrector(Pull pull, void* context) : state_(std::make_unique<State>()) {
  state_->pull = pull;
  state_->context = context;
  int error = 0;
  state_->src = src_callback_new(&State::deliver, SRC_SINC_FASTEST, 1, &error, state_.get());
  if (!state_->src) throw std::bad_alloc();
}

RateCorrector::~RateCorrector() {
  if (state_ && state_->src) src_delete(state_->src);
}

void RateCorrector::process(float* out, std::size_t frames, double correction) noexcept WENDREL_NONBLOCKING {
  const double c = std::clamp(correction, -kMaxCorrection, kMaxCorrection);
  // libsamplerate's ratio is output over input. Its callback interface reads its input through
  // State::deliver only and allocates nothing after src_callback_new (checked in its source, and
  // by the real-time sanitizer, which sees into it at run time); the compile-time check cannot.
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  long done = src_callback_read(state_->src, 1.0 / (1.0 + c), static_cast<long>(frames), out);
  WENDREL_UNCHECKED_EFFECTS_END
  // It returns fewer frames only on an error, which a fixed mono float state never meets; the
  // block is still filled entirely.
  if (done < 0) done = 0;
  std::fill(out + done, out + frames, 0.0f);
}

void RateCorrector::reset() noexcept { src_reset(state_->src); }

const char* RateCorrector::method() noexcept { return "sinc"; }

#else

// Linear interpolation between the two input frames around each output position. Only a
// stand-in: as the position slides through the frames its smoothing of high frequencies varies.
struct RateCorrector::State {
  Pull pull;
  void* context;
  std::array<float, kPullFrames> input{};
  std::size_t next = kPullFrames;  // index of the next unread frame of `input`
  float previous = 0.0f;           // the frame before `current`
  float current = 0.0f;
  double phase = 0.0;  // position between previous (0) and current (1)

  float take() noexcept WENDREL_NONBLOCKING {
    if (next == input.size()) {
      pull(context, input.data(), input.size());
      next = 0;
    }
    return input[next++];
  }
};

RateCorrector::RateCorrector(Pull pull, void* context) : state_(std::make_unique<State>()) {
  state_->pull = pull;
  state_->context = context;
}

RateCorrector::~RateCorrector() = default;

void RateCorrector::process(float* out, std::size_t frames, double correction) noexcept WENDREL_NONBLOCKING {
  State& s = *state_;
  const double step = 1.0 + std::clamp(correction, -kMaxCorrection, kMaxCorrection);
  for (std::size_t i = 0; i < frames; ++i) {
    s.phase += step;
    while (s.phase >= 1.0) {
      s.previous = s.current;
      s.current = s.take();
      s.phase -= 1.0;
    }
    out[i] = s.previous + static_cast<float>(s.phase) * (s.current - s.previous);
  }
}

void RateCorrector::reset() noexcept {
  State& s = *state_;
  s.next = s.input.size();
  s.previous = s.current = 0.0f;
  s.phase = 0.0;
}

const char* RateCorrector::method() noexcept { return "linear"; }

#endif

}  // namespace wendrel
