#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/key_text.h"

namespace wendrel {

// The hotkeys a service holds, in the order they were added. Shared between the thread that
// adds and removes and the thread that matches key presses.
class HotkeyBindings {
 public:
  // Throws HotkeyError when the text cannot be parsed.
  void add(const std::string& text, std::function<void()> callback);
  // Removes the oldest registration of exactly this text. Throws HotkeyError when none is held.
  void remove(const std::string& text);
  // Callbacks of the bindings whose keys are exactly these, in binding order.
  std::vector<std::function<void()>> bound_to(const KeySet& keys) const;
  // Callbacks of the bindings completed by pressing `pressed` while `down` (which includes it)
  // is held, in binding order.
  std::vector<std::function<void()>> completed_by(Key pressed, const KeySet& down) const;

 private:
  struct Binding {
    std::string text;
    KeySet keys;
    std::function<void()> callback;
  };
  mutable std::mutex mutex_;
  std::vector<Binding> bindings_;
};

// Which keys are held, from a keyboard's press and release events of its own key codes. Two
// codes may give one key (left and right Control); the key is held while either is.
class KeyboardTracker {
 public:
  // True for a fresh press, false when the code is already held (auto-repeat).
  bool press(std::uint32_t code, Key key);
  void release(std::uint32_t code);
  KeySet down() const;

 private:
  std::vector<std::pair<std::uint32_t, Key>> held_;
};

}  // namespace wendrel
