#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/reporter.h"
#include "base/shared_value.h"
#include "config/settings.h"
#include "config/whole_number.h"

namespace wendrel {

// The application data folder with the GUI's files, the bank directory of the active profile and
// the settings read from config.json.
struct Configuration {
  // The folders under APPDATA, created on disk. Throws std::runtime_error (no APPDATA) or
  // std::filesystem::filesystem_error before anything is created.
  explicit Configuration(const std::filesystem::path& appdata);
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  std::filesystem::path appdir;
  std::filesystem::path log_dir;
  std::filesystem::path cfg_path;
  Shared<std::filesystem::path> bank_dir;  // null: none
  Settings settings;
};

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

// Reads config.json into the settings, then runs the profile step.
void load_record_length(Configuration& config, Reporter& reporter);
// Reads active_profile.txt, sets the bank directory and creates it (a failure passes to the caller).
void profile_step(Configuration& config);
// Profile step, configuration, then `rebind_hotkeys`, whose errors pass to the caller.
void reload_config(Configuration& config, Reporter& reporter, const std::function<void()>& rebind_hotkeys);

// Reads the bytes of one configuration document into the settings, key by key in reading order,
// storing each as soon as it is converted. Stops at the first failure and returns its
// description; the settings stored before it keep their new values. Touches no file.
std::optional<std::string> read_config_document(std::string_view bytes, Settings& settings);

// For a host that writes config.json for the user: whether the JSON text `value` is a value the
// engine takes for the setting `key`, by the reader's own conversions. None when it is; else one
// line naming the known keys (an unknown key: the reader would ignore it) or what the setting
// takes. Stricter than the reader on one point: a truth setting takes only true or false, as
// the reader makes any other non-empty value (the string "off" too) true.
std::optional<std::string> check_setting(std::string_view key, std::string_view value);

// The profile number that the bytes of active_profile.txt name, or 1 when they name none.
WholeNumber profile_number_from_text(std::string_view bytes);

}  // namespace wendrel
