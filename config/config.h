#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/whole_number.h"

namespace wendrel {

struct Settings;

// The GUI writes a few hundred bytes to each file. The caps keep a mistaken target (a log, a disk
// image, a device) from filling memory or stalling a reload; they are far above anything the GUI
// writes, and the profile file holds one number.
inline constexpr std::uintmax_t kMaxConfigBytes = std::uintmax_t{1} << 20;
inline constexpr std::uintmax_t kMaxActiveProfileBytes = 4096;

// Playback scales every sample by replay_volume / 100 and the passthrough by mic_volume, in 32-bit
// float, where a gain beyond about 3.4e38 is infinite and turns silence into NaN (0 x inf). A
// volume that is not finite or whose size passes 1e36 (room left for the dual play's own gain) is
// refused like a value that cannot be converted. The module's setters use the same bound, so the
// file and the host agree on what a volume is.
inline constexpr double kMaxVolumeMagnitude = 1e36;

// Reads config.json into the seven settings, then runs the profile step.
void load_record_length();
// Reads active_profile.txt, sets the bank directory and creates it (a failure passes to the caller).
void profile_step();
// Profile step, configuration, hotkey re-binding.
void reload_config();

// The hotkey re-binding that reload_config ends with. Until one is set, reload_config re-binds
// nothing. Its errors pass to reload_config's caller.
void set_reload_hotkeys(std::function<void()> rebind);

// Reads the bytes of one configuration document into the settings, key by key in reading order,
// storing each as soon as it is converted. Stops at the first failure and returns its
// description; the settings stored before it keep their new values. Touches no file.
std::optional<std::string> read_config_document(std::string_view bytes, Settings& settings);

// The profile number that the bytes of active_profile.txt name, or 1 when they name none.
WholeNumber profile_number_from_text(std::string_view bytes);

}  // namespace wendrel
