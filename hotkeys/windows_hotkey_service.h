#pragma once

#include <memory>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// Global hotkeys on Windows through a low-level keyboard hook. The hook procedure only hands
// each event to the service's worker thread and passes every key on to the next hook, so
// other applications still receive every key and a slow callback never stalls the keyboard.
class WindowsHotkeyService : public HotkeyService {
 public:
  // Throws HotkeyError when the hook cannot be installed.
  WindowsHotkeyService();
  ~WindowsHotkeyService() override;
  // Throws HotkeyError for a text that cannot be parsed, and when suppress is true.
  void add(const std::string& text, std::function<void()> callback, bool suppress) override;
  void remove(const std::string& text) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel
