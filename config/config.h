#pragma once

namespace wendrel {

// Reads config.json into the seven settings, then runs the profile step.
void load_record_length();
// Reads active_profile.txt, sets the bank directory and creates it (a failure passes to the caller).
void profile_step();
// Profile step, configuration, hotkey re-binding.
void reload_config();

}  // namespace wendrel
