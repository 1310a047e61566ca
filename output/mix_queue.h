#pragma once

#include <cstddef>
#include <vector>

#include "base/clip.h"
#include "base/realtime.h"

namespace wendrel {

// The clips waiting to be mixed into the passthrough output, oldest first. The head entry is the
// clip being played. Shared with the real-time callback as a RealtimeGuarded value, so every
// member runs under an access: the callback's try, or a producer's or reader's wait.
//
// The passthrough callback runs on the device layer's real-time thread, where nothing may be
// allocated or freed. So the mixer sheds played rows by a read position, and a clip it is done
// with stays in place, behind the head, until a producer or a reader collects it with
// take_finished and releases it on its own thread.
class MixQueue {
 public:
  static constexpr std::size_t kMaxEntries = 5;  // entries that survive the trim of each block
  static constexpr std::size_t kMinRows = 10;    // a new head entry shorter than this is dropped
  // A stop ramps what is queued down to silence over 5 ms: cutting a clip off mid-wave would put
  // a click into the game's microphone.
  static constexpr std::size_t kStopFadeFrames = 240;

  // What an entry has left to play.
  struct Pending {
    Clip clip;
    std::size_t offset = 0;
    std::size_t rows() const { return clip ? clip->size() - offset : 0; }
    const float* data() const { return clip->data() + offset; }
  };

  // Producer side. The queue owns the clip from now on; nobody else may hold it.
  void push(Clip clip);
  // Producer side: every entry queued now fades out over kStopFadeFrames in the next blocks and is
  // then dropped; entries pushed later play whole after the fade, as usual. A stop while a fade
  // runs extends it to the new entries and keeps the ramp where it is, so the level never rises.
  void fade_out_queued();
  // Moves the clips the mixer has finished with into `out`, for release after the lock is dropped.
  void take_finished(std::vector<Clip>& out);
  std::vector<Pending> snapshot() const;
  std::size_t size() const noexcept WENDREL_NONBLOCKING { return entries_.size() - head_; }
  // The most entries the queue has held at the end of a mix, for checks of the trim under load.
  std::size_t largest_size_after_mix() const { return largest_after_mix_; }

  // Real-time side, once per block: trims the queue to kMaxEntries, adds the head entry's next
  // rows (at most `frames`) onto `out`, and drops a new head entry shorter than kMinRows. While a
  // stop's fade runs, the entries under it play on with a falling gain instead, one straight after
  // the other, and the first entry after them starts with the block after the fade.
  void mix_into(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING;

 private:
  struct Entry {
    Clip clip;
    std::size_t read_pos = 0;
    std::size_t rows_left() const noexcept WENDREL_NONBLOCKING { return clip ? clip->size() - read_pos : 0; }
  };
  void mix_fading(float* out, std::size_t frames) noexcept WENDREL_NONBLOCKING;
  void drop_short_head() noexcept WENDREL_NONBLOCKING;

  std::vector<Entry> entries_;
  std::size_t head_ = 0;  // entries before head_ are finished
  std::size_t fading_ = 0;      // entries from head_ on that a stop's fade ends; 0: no fade
  std::size_t fade_mixed_ = 0;  // frames of the running fade already mixed
  std::size_t largest_after_mix_ = 0;
};

}  // namespace wendrel
