#pragma once

#include <filesystem>

namespace wendrel {

// Throws std::runtime_error while the bank directory is not set.
std::filesystem::path slot_path(long long s);
void load_slots();
void save_slot_to_disk(long long s);

}  // namespace wendrel
