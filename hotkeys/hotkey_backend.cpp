#include "hotkeys/hotkey_backend.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "hotkeys/programmatic_hotkey_service.h"

namespace wendrel {

std::shared_ptr<HotkeyService> make_hotkey_service_from_environment() {
  const char* choice = std::getenv("WENDREL_HOTKEY_BACKEND");
  std::string c = choice ? choice : "";
  if (c.empty() || c == "programmatic") return std::make_shared<ProgrammaticHotkeyService>();
  throw std::runtime_error("WENDREL_HOTKEY_BACKEND: unknown hotkey service '" + c + "'");
}

}  // namespace wendrel
