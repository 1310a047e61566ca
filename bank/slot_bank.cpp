/*
 * Keeps the ten slots' clips and file times, and moves them between memory and the bank
 * directory's WAV files. Each stored clip goes through MeasuredClip::start, so its measuring
 * begins as soon as set runs. get, measured and mtime each read their slot with one atomic load
 * and never wait for a writer. load resolves every path before it touches a slot, then loads each
 * file on its own, reports any failure and empties that slot. save runs one at a time per slot,
 * writes through replace_file and records the new file's time.
 */
#include "bank/slot_bank.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "bank/file_attributes.h"
#include "bank/slot_file.h"
#include "bank/wav_reader.h"
#include "bank/wav_writer.h"

namespace wendrel {

namespace {

// A null clip stays null, so an emptied slot holds no MeasuredClip and starts no measuring.
std::shared_ptr<const MeasuredClip> measured_or_none(Clip clip) {
  return clip ? MeasuredClip::start(std::move(clip)) : nullptr;
}

}  // namespace

Clip SlotBank::get(long long s) const {
  const std::shared_ptr<const MeasuredClip> m = measured(s);
  return m ? m->clip() : nullptr;
}

std::shared_ptr<const MeasuredClip> SlotBank::measured(long long s) const {
  return is_slot_number(s) ? slots_[static_cast<std::size_t>(s)].load() : nullptr;
}

double SlotBank::mtime(long long s) const {
  return is_slot_number(s) ? mtimes_[static_cast<std::size_t>(s)].load() : 0.0;
}

void SlotBank::set(long long s, Clip clip) {
  if (is_slot_number(s)) slots_[static_cast<std::size_t>(s)].store(measured_or_none(std::move(clip)));
}

// The clip and the time are two separate stores, so a reader between them can see the new clip
// with the old time.
void SlotBank::set(long long s, Clip clip, double mtime) {
  if (!is_slot_number(s)) return;
  slots_[static_cast<std::size_t>(s)].store(measured_or_none(std::move(clip)));
  mtimes_[static_cast<std::size_t>(s)].store(mtime);
}

std::filesystem::path SlotBank::path(long long s) const {
  const auto dir = bank_dir_.load();
  if (!dir) throw std::runtime_error("the bank directory is not set: load the configuration first (reload_config)");
  return *dir / ("slot" + std::to_string(s) + ".wav");
}

// True when the slot was loaded; false when its file is missing. Throws on any other failure.
bool SlotBank::load_slot(int s, const std::filesystem::path& p) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(p, ec);
  if (ec) throw std::system_error(ec, "cannot look for " + p.string());
  if (!exists) {
    set(s, nullptr, 0.0);
    return false;
  }
  // A read or decode failure throws here, before set, so the slot keeps its old clip until load's
  // handler empties it.
  Clip clip = make_clip(decode_wav(read_file_bytes(p, kMaxSlotFileBytes)));
  const double file_time = file_mtime_seconds(p);
  set(s, std::move(clip), file_time);
  return true;
}

void SlotBank::load() {
  // Every path first, so that an unset bank directory fails the call before any slot changes.
  std::array<std::filesystem::path, SLOT_COUNT> paths;
  for (int s = 0; s < SLOT_COUNT; ++s) paths[static_cast<std::size_t>(s)] = path(s);

  int loaded = 0;
  for (int s = 0; s < SLOT_COUNT; ++s) {
    try {
      if (load_slot(s, paths[static_cast<std::size_t>(s)])) ++loaded;
    } catch (const std::exception& e) {
      reporter_.line("Load error slot " + std::to_string(s) + ": " + e.what());
      set(s, nullptr, 0.0);
    }
  }
  reporter_.line("Loaded " + std::to_string(loaded) + " slot(s)");
}

void SlotBank::save(long long s) {
  if (!is_slot_number(s)) return;
  const auto slot = static_cast<std::size_t>(s);
  std::lock_guard turn(one_save_per_slot_[slot]);
  const Clip clip = get(s);
  if (!clip) return;
  try {
    const std::filesystem::path p = path(s);
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) reset_file_attributes(p);
    replace_file(p, encode_slot_wav(*clip));
    // The time is read back from the written file, not from the clock, so mtime matches what a
    // later load of that file reports.
    mtimes_[slot].store(file_mtime_seconds(p));
    reporter_.line("Saved slot " + std::to_string(s));
  } catch (const std::exception& e) {
    reporter_.line(std::string("Save error: ") + e.what());
  }
}

}  // namespace wendrel
