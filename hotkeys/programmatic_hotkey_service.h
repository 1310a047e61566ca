#pragma once

#include <memory>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// A hotkey service without a keyboard: tests and headless hosts press combinations by text.
class ProgrammaticHotkeyService : public HotkeyService {
 public:
  ProgrammaticHotkeyService();
  ~ProgrammaticHotkeyService() override;
  void add(const std::string& text, std::function<void()> callback, bool suppress) override;
  void remove(const std::string& text) override;
  // Runs every callback bound to exactly the keys of the text, in binding order, on the
  // service's thread, and returns once they have run. Throws HotkeyError for a text that
  // cannot be parsed.
  void press(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel
