#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace wendrel {

class HotkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a hotkey does, for a service that shows the hotkeys to the user (the desktop's shortcut
// settings): an id that stays the same from run to run, and a description in plain words.
struct HotkeyLabel {
  std::string id;
  std::string description;
};

// A global keyboard hook. Callbacks run on a thread of the service, never inside an OS hook
// procedure; an exception thrown by a callback is reported and the service keeps delivering.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Throws HotkeyError when the text cannot be parsed into keys. With suppress false the
  // keys still reach the other applications.
  virtual void add(const std::string& text, std::function<void()> callback, bool suppress) = 0;
  // As add, with the label; a service that shows nothing to the user ignores it.
  virtual void add_labelled(const std::string& text, const HotkeyLabel&, std::function<void()> callback,
                            bool suppress) {
    add(text, std::move(callback), suppress);
  }
  // Throws HotkeyError for a text the service does not hold.
  virtual void remove(const std::string& text) = 0;
  // Empty while the service works; otherwise why it no longer delivers any hotkey (its display
  // is gone, say). Adding and removing still succeed then, but nothing fires any more.
  virtual std::string failure() const { return {}; }
};

}  // namespace wendrel
