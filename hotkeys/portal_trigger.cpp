/*
 * Turns a hotkey key text into the trigger string offered to the desktop portal and into a default
 * shortcut id. Both go through keys_in_text_order, which validates the whole text once and then
 * parses each "+"-separated piece alone, because a KeySet keeps no order. portal_key_name finds a
 * name by indexing a name table with the key's distance from the start of its range, and uses a
 * switch for the single keys. portal_trigger writes the modifiers in a fixed order ahead of the
 * other keys.
 */
#include "hotkeys/portal_trigger.h"

#include <array>
#include <vector>

namespace wendrel {
namespace {

// Each table is indexed by a key's offset from the first key of its range, so the entries must
// follow the order of the Key enumerators.
constexpr std::array<std::string_view, 10> kKeypadDigits = {"KP_0", "KP_1", "KP_2", "KP_3", "KP_4",
                                                           "KP_5", "KP_6", "KP_7", "KP_8", "KP_9"};
constexpr std::array<std::string_view, 10> kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::array<std::string_view, 26> kLetters = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                                       "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                                       "s", "t", "u", "v", "w", "x", "y", "z"};
constexpr std::array<std::string_view, 24> kFunctionKeys = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// portal_trigger writes modifiers in this order whatever order the text names them in, so
// "alt+ctrl+a" becomes "CTRL+ALT+a".
constexpr std::array<Key, 4> kModifierOrder = {Key::kCtrl, Key::kAlt, Key::kShift, Key::kWindows};

// The position of k within a range that starts at first: with kA through kZ contiguous, kC gives
// 2, which selects "c".
int offset(Key k, Key first) { return static_cast<int>(k) - static_cast<int>(first); }

// The keys of a parsed text in the order the text names them; KeySet keeps no order.
std::vector<Key> keys_in_text_order(std::string_view text) {
  parse_key_text(text);  // rejects the whole text first, with the whole text in the message
  std::vector<Key> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // When plus is npos the length is npos, so the last piece runs to the end of the text;
    // "alt+ctrl+a" is parsed as "alt", "ctrl" and "a".
    KeySet one = parse_key_text(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    // Keys from one piece are pushed in enum order, since the set holds no order of its own.
    for (std::size_t i = 0; i < kKeyCount; ++i)
      if (one.contains(static_cast<Key>(i))) keys.push_back(static_cast<Key>(i));
    if (plus == std::string_view::npos) return keys;
    start = plus + 1;
  }
}

}  // namespace

bool is_modifier_key(Key k) {
  return k == Key::kCtrl || k == Key::kAlt || k == Key::kShift || k == Key::kWindows;
}

std::string_view portal_key_name(Key k) {
  // The ranges are checked before the switch, so the switch only handles single keys.
  if (k >= Key::kA && k <= Key::kZ) return kLetters[static_cast<std::size_t>(offset(k, Key::kA))];
  if (k >= Key::kDigit0 && k <= Key::kDigit9) return kDigits[static_cast<std::size_t>(offset(k, Key::kDigit0))];
  if (k >= Key::kNum0 && k <= Key::kNum9) return kKeypadDigits[static_cast<std::size_t>(offset(k, Key::kNum0))];
  if (k >= Key::kF1 && k <= Key::kF24) return kFunctionKeys[static_cast<std::size_t>(offset(k, Key::kF1))];
  switch (k) {
    case Key::kNumAdd: return "KP_Add";
    case Key::kNumEnter: return "KP_Enter";
    case Key::kNumDivide: return "KP_Divide";
    case Key::kNumMultiply: return "KP_Multiply";
    case Key::kNumSubtract: return "KP_Subtract";
    case Key::kNumDecimal: return "KP_Decimal";
    case Key::kCtrl: return "CTRL";
    case Key::kAlt: return "ALT";
    case Key::kShift: return "SHIFT";
    case Key::kWindows: return "LOGO";
    case Key::kSpace: return "space";
    case Key::kEnter: return "Return";
    case Key::kEscape: return "Escape";
    case Key::kTab: return "Tab";
    case Key::kBackspace: return "BackSpace";
    default: return "";
  }
}

std::optional<std::string> portal_trigger(std::string_view text) {
  const std::vector<Key> keys = keys_in_text_order(text);
  std::string trigger;
  auto append = [&](Key k) {
    if (!trigger.empty()) trigger += '+';
    trigger += portal_key_name(k);
  };
  // The outer loop runs over the fixed modifier order, not the text, so each modifier the text
  // names is appended at its fixed rank.
  for (Key modifier : kModifierOrder)
    for (Key k : keys)
      if (k == modifier) append(k);
  // Tracks whether any non-modifier was written; "ctrl+shift" builds "CTRL+SHIFT" but still yields
  // nullopt.
  bool has_key = false;
  for (Key k : keys) {
    if (is_modifier_key(k)) continue;
    append(k);
    has_key = true;
  }
  if (!has_key) return std::nullopt;
  return trigger;
}

std::string portal_shortcut_id(std::string_view text) {
  std::string id;
  for (Key k : keys_in_text_order(text)) {
    if (!id.empty()) id += '_';
    // Keys are joined with '_' and spaces inside a name also become '_', so both separators end up
    // the same in the id.
    for (char c : key_name(k)) id += c == ' ' ? '_' : c;
  }
  return id;
}

}  // namespace wendrel
