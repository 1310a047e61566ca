#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hotkeys/key_text.h"

namespace wendrel {

// The key as the XDG shortcuts syntax names it: a modifier (CTRL, ALT, SHIFT, LOGO) or an
// xkbcommon keysym name ("KP_Add", "KP_3", "a", "3", "F10", "Return").
std::string_view portal_key_name(Key k);
bool is_modifier_key(Key k);

// The preferred trigger that the desktop portal is offered for a key text: the modifiers first,
// in the order CTRL, ALT, SHIFT, LOGO, then the other keys in the order the text names them,
// joined by "+" ("num add+num 3" -> "KP_Add+KP_3", "alt+ctrl+a" -> "CTRL+ALT+a"). The syntax
// knows one key after the modifiers; a chord of two ordinary keys, which the engine's defaults
// use, is written key after key, and the desktop takes it as a proposal that the user confirms
// or changes. Nullopt for a text of modifiers alone, which no trigger can express. Throws
// HotkeyError when the text cannot be parsed.
std::optional<std::string> portal_trigger(std::string_view text);

// The shortcut id of a hotkey added without one: the canonical key names in text order, spaces
// and "+" as "_" ("Num Add + num 3" -> "num_add_num_3"). Throws HotkeyError like portal_trigger.
std::string portal_shortcut_id(std::string_view text);

}  // namespace wendrel
