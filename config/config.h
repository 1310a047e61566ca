#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/whole_number.h"

namespace wendrel {

struct Settings;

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
