#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clip.h"
#include "base/realtime.h"
#include "capture/capture_backlog.h"
#include "device/audio_device.h"

namespace wendrel {

// The newest seconds of the microphone: a ring of rows that the capture callback fills and the
// hotkey actions grab from. The rows are a RealtimeGuarded value, so the callback's store is a
// try that never waits: a block that finds them held waits in the backlog, and the next holder
// stores it first, in order.
class CaptureRing {
 public:
  // The callback's store (real-time thread). Stores the block's first channel at write_pos,
  // wrapping at the end of the ring; a block longer than the ring leaves its newest frames, as
  // storing it frame by frame would. Never allocates, prints, waits or makes a system call.
  void store(const InputBlock& block) noexcept WENDREL_NONBLOCKING;
  // The same store for a block handed over by an ordinary thread (the host): it waits for the
  // rows instead of using the backlog, which has room for one producer only.
  void store_waiting(const InputBlock& block);

  // A fresh zeroed ring of `frames` rows (write_pos 0); frames still held back are dropped. The old
  // ring is freed after the rows are released (or later, by a grab that still copies from it).
  void reset(std::size_t frames);

  // The newest `seconds` of captured audio, oldest first, as a new clip that shares nothing with
  // the ring; none while no ring exists. The frame count is seconds x SAMPLE_RATE truncated toward
  // zero and capped at the ring's length, so +infinity takes the whole ring. A negative count (any
  // negative `seconds`, -infinity included) gives an empty clip; NaN throws std::invalid_argument.
  //
  // The range is fixed holding the rows, and the rows are then copied oldest first in short
  // chunks, each under its own hold, so the callback holds blocks back for one chunk at most. The
  // callback writes from the fixed write_pos on, that is into the oldest rows of the range first;
  // before each chunk the frames stored since the range was fixed show whether the callback has
  // reached that chunk. If it has (only when this thread stalls for most of the ring's length),
  // the range is fixed again and copied whole under one hold. Frames the callback held back are
  // stored before the range is fixed, so the clip ends with the newest frame the callback has
  // received.
  Clip grab_last(double seconds);

  // grab_last for a capture into a slot: also none while nothing has been stored into the ring
  // since it was made (no capture stream has delivered a frame yet), whose zeros are no recording.
  // Silence the microphone delivered is one.
  Clip grab_recorded(double seconds);

  // The ring's rows in storage order (row 0 first), or none; copied in short chunks like
  // grab_last, without the consistency check: a view of the ring for inspection.
  Clip rows();

  std::int64_t write_pos();
  // Frames of the capture stream the backlog had no room for, ever (resets keep counting): they
  // were stored as silence at the rows their time gave them. Counted once the silence is stored,
  // which a grab does before it fixes its range, so a clip holds no lost frame not counted yet.
  std::uint64_t frames_lost();
  // True while a thread holds the rows (for observers).
  bool busy() { return rows_.busy(); }
  // Holds the rows as a reader does, for as long as the result lives: the callback's blocks then
  // wait in the backlog (for tests of a busy ring).
  [[nodiscard]] auto hold() { return rows_.access(); }

 private:
  struct Rows {
    std::shared_ptr<std::vector<float>> ring;  // null: no ring yet
    std::int64_t write_pos = 0;
    // Whether any frame has been stored into this ring since it was made; a ring nothing was ever
    // stored into holds no recording, only its initial zeros.
    bool recorded = false;
    // Frames ever stored; a reader compares it before each chunk with its value at the fix.
    std::uint64_t frames_stored = 0;
    std::uint64_t frames_lost = 0;
  };
  struct FixedRange;

  static void store_frames(Rows& r, const float* src, int channels, std::uint64_t frames) noexcept
      WENDREL_NONBLOCKING;
  void store_backlog(Rows& r) noexcept WENDREL_NONBLOCKING;
  static FixedRange fix_range(const Rows& r, double seconds);
  Clip grab(double seconds, bool only_recorded);
  bool copy_in_chunks(const FixedRange& range, float* dst);

  RealtimeGuarded<Rows> rows_;
  CaptureBacklog backlog_;
};

}  // namespace wendrel
