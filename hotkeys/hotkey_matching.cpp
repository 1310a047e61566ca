/*
 * HotkeyBindings keeps each added text with its parsed keys and callback in a mutex-guarded
 * vector; its lookups copy the matching callbacks out under the lock, so the caller runs them
 * after the lock is released. KeyboardTracker has no lock of its own and is to be used from one
 * thread.
 */
#include "hotkeys/hotkey_matching.h"

#include <algorithm>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

void HotkeyBindings::add(const std::string& text, std::function<void()> callback) {
  // Parsing happens before locking; a text that fails throws and adds nothing. Adding the same
  // text twice keeps two bindings, and both fire.
  KeySet keys = parse_key_text(text);
  std::lock_guard lock(mutex_);
  bindings_.push_back({text, keys, std::move(callback)});
}

void HotkeyBindings::remove(const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.text == text; });
  if (it == bindings_.end()) throw HotkeyError("hotkey '" + text + "' is not bound");
  bindings_.erase(it);
}

std::vector<std::function<void()>> HotkeyBindings::bound_to(const KeySet& keys) const {
  std::vector<std::function<void()>> out;
  std::lock_guard lock(mutex_);
  for (const Binding& b : bindings_)
    if (b.keys == keys) out.push_back(b.callback);
  return out;
}

// Extra held keys do not prevent a match: with ctrl, shift and a down, pressing a completes
// "ctrl+a", while bound_to needs the sets to be equal. Pressing shift there completes nothing,
// since shift is not in that binding.
std::vector<std::function<void()>> HotkeyBindings::completed_by(Key pressed, const KeySet& down) const {
  std::vector<std::function<void()>> out;
  std::lock_guard lock(mutex_);
  for (const Binding& b : bindings_)
    if (b.keys.contains(pressed) && b.keys.is_subset_of(down)) out.push_back(b.callback);
  return out;
}

bool KeyboardTracker::press(std::uint32_t code, Key key) {
  // Each code is held at most once, so a repeat leaves held_ unchanged.
  for (const auto& [held_code, held_key] : held_)
    if (held_code == code) return false;
  held_.emplace_back(code, key);
  return true;
}

void KeyboardTracker::release(std::uint32_t code) {
  std::erase_if(held_, [&](const auto& h) { return h.first == code; });
}

KeySet KeyboardTracker::down() const {
  KeySet keys;
  // Two codes of one key set one bit; releasing one code leaves the key down while the other is
  // held.
  for (const auto& h : held_) keys.insert(h.second);
  return keys;
}

}  // namespace wendrel
