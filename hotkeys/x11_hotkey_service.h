#pragma once

#include <memory>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// Global hotkeys on an X server. The RECORD extension lets the service watch every key press
// and release without grabbing, so other applications still receive every key; for the same
// reason keys cannot be suppressed.
class X11HotkeyService : public HotkeyService {
 public:
  // Connects to the named display, or to $DISPLAY when the name is empty. Throws HotkeyError
  // when the display cannot be reached or lacks the RECORD extension.
  explicit X11HotkeyService(const std::string& display_name = "");
  // Stops watching and closes both connections. The engine itself never destroys its service.
  ~X11HotkeyService() override;
  // Throws HotkeyError for a text that cannot be parsed, and when suppress is true.
  void add(const std::string& text, std::function<void()> callback, bool suppress) override;
  void remove(const std::string& text) override;
  // "lost the X display '<name>'" once the server has gone away.
  std::string failure() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel
