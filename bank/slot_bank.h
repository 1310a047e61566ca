#pragma once

#include <filesystem>

#include "base/clip.h"

namespace wendrel {

// The bank directory joined with "slot<s>.wav". Throws std::runtime_error while the bank
// directory is not set.
std::filesystem::path slot_path(long long s);
// Refills all ten slots from their files: each ends loaded with its file time, or empty with
// time 0. Throws std::runtime_error, before any slot changes, while the bank directory is not set.
void load_slots();
// Writes slot s's clip to its file, replacing the old file only once the new one is complete.
// An empty slot, or a number outside 0 ... 9, writes nothing.
void save_slot_to_disk(long long s);

// The clip of slot s; none for an empty slot and for any number outside 0 ... 9.
Clip slot_clip(long long s);

}  // namespace wendrel
