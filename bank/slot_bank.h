#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "bank/measured_clip.h"
#include "base/atomic_shared.h"
#include "base/clip.h"
#include "base/reporter.h"
#include "base/shared_value.h"

namespace wendrel {

inline constexpr int SLOT_COUNT = 10;

// The ten slots: a clip each, replaced whole, and the time of the file it came from or went to.
// Readers take a snapshot and never wait. The files live in the bank directory that the
// configuration names (unset until the profile step has run).
class SlotBank {
 public:
  SlotBank(const Shared<std::filesystem::path>& bank_dir, Reporter& reporter)
      : bank_dir_(bank_dir), reporter_(reporter) {}
  SlotBank(const SlotBank&) = delete;
  SlotBank& operator=(const SlotBank&) = delete;

  // The one rule for slot numbers: 0 ... SLOT_COUNT - 1.
  static constexpr bool is_slot_number(long long s) { return s >= 0 && s < SLOT_COUNT; }

  // The clip of slot s; none for an empty slot and for any number outside the slots.
  Clip get(long long s) const;
  // The clip of slot s with its measure (taken on a thread of its own from the moment the clip is
  // stored); none where get gives none.
  std::shared_ptr<const MeasuredClip> measured(long long s) const;
  // The slot's file time in seconds since the epoch; 0 for an empty slot and any other number.
  double mtime(long long s) const;
  // Replaces the clip of slot s (its file time stays until the next save or load); with `mtime`,
  // the file time too. Numbers outside the slots change nothing.
  void set(long long s, Clip clip);
  void set(long long s, Clip clip, double mtime);

  // The bank directory joined with "slot<s>.wav". Throws std::runtime_error while the bank
  // directory is not set.
  std::filesystem::path path(long long s) const;
  // Refills every slot from its file: each ends loaded with its file time, or empty with time 0.
  // Throws std::runtime_error, before any slot changes, while the bank directory is not set.
  void load();
  // Writes slot s's clip to its file, replacing the old file only once the new one is complete.
  // An empty slot, or a number outside the slots, writes nothing.
  void save(long long s);

 private:
  bool load_slot(int s, const std::filesystem::path& p);

  const Shared<std::filesystem::path>& bank_dir_;
  Reporter& reporter_;
  std::array<AtomicShared<std::shared_ptr<const MeasuredClip>>, SLOT_COUNT> slots_;
  std::array<std::atomic<double>, SLOT_COUNT> mtimes_{};
  // Saves of one slot run one at a time, each writing the clip the slot holds when its turn
  // comes. Overlapping saves (a hotkey capture while the host saves) could otherwise finish in the
  // other order and leave an older clip in the file than in the slot, to come back at next start.
  std::array<std::mutex, SLOT_COUNT> one_save_per_slot_;
};

}  // namespace wendrel
