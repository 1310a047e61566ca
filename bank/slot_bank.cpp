#include "bank/slot_bank.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bank/file_attributes.h"
#include "bank/slot_file.h"
#include "bank/wav_reader.h"
#include "bank/wav_writer.h"
#include "engine/engine_state.h"

namespace wendrel {
namespace {

bool is_slot_number(long long s) { return s >= 0 && s < SLOT_COUNT; }

void set_slot(int s, Clip clip, double mtime) {
  SlotBank& bank = engine().bank;
  bank.slots[s].store(std::move(clip));
  bank.slot_mtimes[s].store(mtime);
}

// True when the slot was loaded; false when its file is missing. Throws on any other failure.
bool load_slot(int s, const std::filesystem::path& p) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(p, ec);
  if (ec) throw std::system_error(ec, "cannot look for " + p.string());
  if (!exists) {
    set_slot(s, nullptr, 0.0);
    return false;
  }
  Clip clip = make_clip(decode_wav(read_file_bytes(p, kMaxSlotFileBytes)));
  const double mtime = file_mtime_seconds(p);
  set_slot(s, std::move(clip), mtime);
  return true;
}

}  // namespace

std::filesystem::path slot_path(long long s) {
  const auto dir = engine().bank_dir.load();
  if (!dir) throw std::runtime_error("the bank directory is not set: load the configuration first (reload_config)");
  return *dir / ("slot" + std::to_string(s) + ".wav");
}

Clip slot_clip(long long s) { return is_slot_number(s) ? engine().bank.slots[s].load() : nullptr; }

void load_slots() {
  // Every path first, so that an unset bank directory fails the call before any slot changes.
  std::array<std::filesystem::path, SLOT_COUNT> paths;
  for (int s = 0; s < SLOT_COUNT; ++s) paths[s] = slot_path(s);

  int loaded = 0;
  for (int s = 0; s < SLOT_COUNT; ++s) {
    try {
      if (load_slot(s, paths[s])) ++loaded;
    } catch (const std::exception& e) {
      engine().reporter.line("Load error slot " + std::to_string(s) + ": " + e.what());
      set_slot(s, nullptr, 0.0);
    }
  }
  engine().reporter.line("Loaded " + std::to_string(loaded) + " slot(s)");
}

void save_slot_to_disk(long long s) {
  if (!is_slot_number(s)) return;
  // Saves of one slot run one at a time, each writing the clip the slot holds when its turn comes.
  // Overlapping saves (a hotkey capture while the host saves) could otherwise finish in the other
  // order and leave an older clip in the file than in the slot, to come back at the next start.
  static std::array<std::mutex, SLOT_COUNT> one_save_per_slot;
  std::lock_guard turn(one_save_per_slot[static_cast<std::size_t>(s)]);
  const Clip clip = slot_clip(s);
  if (!clip) return;
  try {
    const std::filesystem::path p = slot_path(s);
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) reset_file_attributes(p);
    replace_file(p, encode_slot_wav(*clip));
    engine().bank.slot_mtimes[s].store(file_mtime_seconds(p));
    engine().reporter.line("Saved slot " + std::to_string(s));
  } catch (const std::exception& e) {
    engine().reporter.line(std::string("Save error: ") + e.what());
  }
}

}  // namespace wendrel
