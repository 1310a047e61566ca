#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/frame_ring.h"
#include "base/realtime.h"
#include "base/reporter.h"
#include "device/audio_device.h"
#include "output/delay_controller.h"
#include "output/rate_corrector.h"

namespace wendrel {

// What the passthrough has done since its streams were started, for the host and the tests.
struct PassthroughStats {
  // The path's own delay: captured, not yet played (mean of the last 0.1 s); one cycle where the
  // layer runs both ends in one.
  double delay_ms = 0.0;
  double target_ms = 0.0;  // what the controller holds it at: the host's choice, or the automatic one
  std::uint64_t dropped_frames = 0;   // cut to catch up after a stall (either side)
  std::uint64_t inserted_frames = 0;  // silence played while the microphone had nothing
  double correction_ppm = 0.0;        // positive: the microphone is played faster
  std::uint64_t input_overflows = 0;   // input blocks lost: flagged by the device, or no room in the ring
  std::uint64_t input_underflows = 0;  // flagged by the device
  std::uint64_t output_underflows = 0;   // flagged by the device, or the ring ran dry
  std::uint64_t output_overflows = 0;    // flagged by the device
  double worst_input_callback_ms = 0.0;
  double worst_output_callback_ms = 0.0;
};

// The path from the microphone's stream to the virtual microphone's: the input callback stores
// each block in a ring, the output callback plays from it through the rate corrector, steered by
// the delay controller. The two streams run on two clocks and two threads; the ring is their only
// meeting point, and neither side ever waits for the other.
//
// Drops happen at a block boundary with a crossfade of kFadeFrames from the audio that would have
// followed to the audio that now follows: a cut without it is a click in the game's microphone.
class PassthroughPath {
 public:
  static constexpr std::size_t kRingFrames = 1 << 16;  // 1.37 s: more than any stall that is caught up
  static constexpr std::size_t kFadeFrames = 240;      // 5 ms
  // Below a millisecond no device could hold the target: such a value is a mistake of the host's.
  static constexpr double kMinTargetMs = 1.0;
  static constexpr double kMaxTargetMs = 500.0;
  // A captured block older than the target by this much is discarded as it arrives: the backlog a
  // sound server kept while the process was stalled. What is younger is dropped by the controller.
  static constexpr double kStaleSeconds = 0.2;

  PassthroughPath(const Clock& clock, Reporter& reporter);
  PassthroughPath(const PassthroughPath&) = delete;
  PassthroughPath& operator=(const PassthroughPath&) = delete;

  // The delay the host asks for, or none: the lowest that runs without dropouts on these devices.
  // Any thread. Throws std::invalid_argument unless kMinTargetMs <= ms <= kMaxTargetMs. A target
  // below what the devices' bursts allow is held at that floor instead, with a line once.
  void set_target_ms(std::optional<double> ms);
  std::optional<double> requested_target_ms() const;
  // The target in force.
  double target_ms() const noexcept WENDREL_NONBLOCKING { return target_in_force_ms_.load(std::memory_order_relaxed); }

  // Empties the path and its statistics; it then plays silence until the target is filled. Only
  // while neither callback runs (both streams stopped).
  void reset() noexcept;

  // The input stream's callback: the block's channel average goes into the ring.
  void capture(const InputBlock& block) noexcept WENDREL_NONBLOCKING;
  // The output stream's callback: fills `out` with the microphone's next frames.
  void render(float* out, std::size_t frames, unsigned long status) noexcept WENDREL_NONBLOCKING;

  // How long a callback took, for the worst-case figures.
  void note_input_time(double seconds) noexcept WENDREL_NONBLOCKING { raise_to(worst_input_, seconds); }
  void note_output_time(double seconds) noexcept WENDREL_NONBLOCKING { raise_to(worst_output_, seconds); }

  // The one-cycle path's callback (the output side), after a block of `frames`: what the device
  // layer dropped to catch up is counted and reported as the path's own drops are, an underflow it
  // flags in `status` is counted, and the delay is the one cycle (a frame captured during one
  // cycle is heard during the next).
  void note_one_cycle(std::size_t frames, std::size_t dropped, unsigned long status = 0) noexcept WENDREL_NONBLOCKING;

  PassthroughStats stats() const;
  // Steady seconds, the callbacks' time (the engine clock's steady reader).
  double now() const noexcept WENDREL_NONBLOCKING { return clock_.steady_now(); }

 private:
  // The frames that would have followed a cut, faded out against what follows it instead.
  class Splice {
   public:
    // Keeps (the first of) frames that will not be played; consecutive calls continue the tail.
    void cut(const float* dropped, std::size_t n) noexcept WENDREL_NONBLOCKING;
    // A fade in from silence.
    void from_silence() noexcept WENDREL_NONBLOCKING;
    // Blends the frames that follow the cut.
    void join(float* x, std::size_t n) noexcept WENDREL_NONBLOCKING;
    void clear() noexcept WENDREL_NONBLOCKING { len_ = pos_ = 0, collecting_ = false; }

   private:
    std::array<float, kFadeFrames> old_{};
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    bool collecting_ = false;
  };

  static void pull(void* self, float* dst, std::size_t frames) noexcept WENDREL_NONBLOCKING;
  void pull_frames(float* dst, std::size_t frames) noexcept WENDREL_NONBLOCKING;
  void store_chunk(float* mono, std::size_t frames, bool stale, double now) noexcept WENDREL_NONBLOCKING;
  void publish_mark(double now) noexcept WENDREL_NONBLOCKING;
  bool read_mark(std::uint64_t& written, double& time) const noexcept WENDREL_NONBLOCKING;
  double level(double now) const noexcept WENDREL_NONBLOCKING;
  void drop(std::size_t frames) noexcept WENDREL_NONBLOCKING;
  void start_refill() noexcept WENDREL_NONBLOCKING;
  void report_catch_up(double now) noexcept WENDREL_NONBLOCKING;
  void note_disturbances(bool gap) noexcept WENDREL_NONBLOCKING;
  // The host's target in frames (0: automatic), raised to the devices' floor.
  double held_target(std::size_t frames) noexcept WENDREL_NONBLOCKING;
  void fade_in(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING;
  static void raise_to(std::atomic<double>& worst, double v) noexcept WENDREL_NONBLOCKING;

  const Clock& clock_;
  Reporter& reporter_;
  std::atomic<double> requested_ms_{0.0};  // 0: automatic
  std::atomic<double> target_in_force_ms_{0.0};
  FrameRing ring_{kRingFrames};

  // Written by the input side: the ring's written count after its newest block, and when.
  std::atomic<std::uint32_t> mark_seq_{0};
  std::atomic<std::uint64_t> mark_written_{0};
  std::atomic<double> mark_time_{0.0};
  std::atomic<bool> has_mark_{false};

  // Input side only.
  static constexpr std::size_t kChunkFrames = 512;
  std::array<float, kChunkFrames> mono_{};
  Splice input_splice_;
  double age_floor_ = -1.0;  // the device's own latency: the lowest age seen, creeping up

  // Output side only.
  DelayController controller_;
  RateCorrector corrector_;
  Splice output_splice_;
  bool refilling_ = true;
  std::array<float, kFadeFrames> peeked_{};
  std::uint64_t reported_dropped_ = 0;
  double last_report_time_ = -1e9;
  double last_output_drop_ = -1e9;
  double seen_input_drop_ = -1e9;
  double last_render_ = -1.0;
  double last_requested_ = -1.0;  // frames, as last seen by the output side
  double requested_now_ = 0.0;
  bool raise_reported_ = false;
  std::size_t fade_in_done_ = kFadeFrames;

  // Shared figures.
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> inserted_{0};
  std::atomic<std::uint64_t> input_overflows_{0};
  std::atomic<std::uint64_t> input_underflows_{0};
  std::atomic<std::uint64_t> output_underflows_{0};
  std::atomic<std::uint64_t> output_overflows_{0};
  std::atomic<double> mean_level_{0.0};
  std::atomic<double> correction_{0.0};
  std::atomic<double> worst_input_{0.0};
  std::atomic<double> worst_output_{0.0};
  std::atomic<double> last_input_drop_{-1e9};
};

}  // namespace wendrel
