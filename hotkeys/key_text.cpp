/*
 * Turns hotkey texts into KeySets through one name table, built on first use. Each name is
 * normalized and then looked up linearly. key_name returns the first entry for a key, so the
 * table's order decides which name is canonical and which names are only accepted as aliases.
 */
#include "hotkeys/key_text.h"

#include <array>
#include <cctype>
#include <vector>

#include "hotkeys/hotkey_service.h"

namespace wendrel {
namespace {

struct NamedKey {
  std::string name;  // lower case, single spaces
  Key key;
};

// The first entry of a key is its canonical name; later entries are aliases.
std::vector<NamedKey> make_name_table() {
  std::vector<NamedKey> t;
  // 'a' to 'z' map to letter_key(0) to letter_key(25).
  for (int i = 0; i < 26; ++i) t.push_back({std::string(1, static_cast<char>('a' + i)), letter_key(i)});
  for (int d = 0; d <= 9; ++d) t.push_back({std::to_string(d), digit_key(d)});
  for (int d = 0; d <= 9; ++d) t.push_back({"num " + std::to_string(d), keypad_digit_key(d)});
  t.push_back({"num add", Key::kNumAdd});
  t.push_back({"num enter", Key::kNumEnter});
  t.push_back({"num divide", Key::kNumDivide});
  t.push_back({"num multiply", Key::kNumMultiply});
  t.push_back({"num subtract", Key::kNumSubtract});
  t.push_back({"num decimal", Key::kNumDecimal});
  // "f1" to "f24"; function_key subtracts one, so "f1" is kF1.
  for (int n = 1; n <= 24; ++n) t.push_back({"f" + std::to_string(n), function_key(n)});
  t.push_back({"ctrl", Key::kCtrl});
  // Placed after "ctrl", so key_name(kCtrl) gives "ctrl".
  t.push_back({"control", Key::kCtrl});
  t.push_back({"alt", Key::kAlt});
  t.push_back({"shift", Key::kShift});
  t.push_back({"windows", Key::kWindows});
  // "win", "super" and "cmd" follow "windows", which therefore stays the canonical name.
  t.push_back({"win", Key::kWindows});
  t.push_back({"super", Key::kWindows});
  t.push_back({"cmd", Key::kWindows});
  t.push_back({"space", Key::kSpace});
  t.push_back({"enter", Key::kEnter});
  t.push_back({"return", Key::kEnter});
  t.push_back({"esc", Key::kEscape});
  t.push_back({"escape", Key::kEscape});
  t.push_back({"tab", Key::kTab});
  t.push_back({"backspace", Key::kBackspace});
  return t;
}

const std::vector<NamedKey>& name_table() {
  // A function-local static, so the table is built once, and the language makes concurrent first
  // calls wait for it.
  static const std::vector<NamedKey> table = make_name_table();
  return table;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "  Num   ADD " -> "num add": the GUI's texts differ from ours only in case and spacing.
std::string normalize_name(std::string_view raw) {
  std::string out;
  bool pending_space = false;
  for (char c : raw) {
    if (is_space(c)) {
      // Runs of white space become one space; leading space is dropped, and trailing space never
      // gets written, since the space is only added before a following character.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

[[noreturn]] void reject(std::string_view text, const std::string& why) {
  throw HotkeyError("cannot use hotkey '" + std::string(text) + "': " + why);
}

Key lookup_key(std::string_view text, const std::string& name) {
  for (const NamedKey& entry : name_table())
    if (entry.name == name) return entry.key;
  reject(text, "unknown key name '" + name + "'");
}

}  // namespace

std::string_view key_name(Key k) {
  for (const NamedKey& entry : name_table())
    if (entry.key == k) return entry.name;
  // Reached for kCount or any value missing from the table.
  return "?";
}

KeySet parse_key_text(std::string_view text) {
  KeySet keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // npos as the length takes the rest of the text. In "ctrl++a" the middle piece is empty, and
    // "ctrl+" ends with an empty piece; both are rejected below.
    std::string name = normalize_name(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (name.empty()) reject(text, "empty key name");
    Key k = lookup_key(text, name);
    // "ctrl+control" is rejected as key 'ctrl' given twice, since both names give one Key.
    if (keys.contains(k)) reject(text, "key '" + std::string(key_name(k)) + "' given twice");
    keys.insert(k);
    if (plus == std::string_view::npos) return keys;
    start = plus + 1;
  }
}

}  // namespace wendrel
