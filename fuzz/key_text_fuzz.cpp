// Key texts come from the user's hotkey configuration: any bytes must parse or fail cleanly,
// and a text that parses must name the same keys when written back with canonical names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hotkeys/hotkey_service.h"
#include "hotkeys/key_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wendrel::KeySet keys;
  try {
    keys = wendrel::parse_key_text(text);
  } catch (const wendrel::HotkeyError&) {
    return 0;
  }
  if (keys.empty()) std::abort();
  std::string canonical;
  for (std::size_t i = 0; i < wendrel::kKeyCount; ++i) {
    auto k = static_cast<wendrel::Key>(i);
    if (!keys.contains(k)) continue;
    if (!canonical.empty()) canonical += '+';
    canonical += wendrel::key_name(k);
  }
  if (!(wendrel::parse_key_text(canonical) == keys)) std::abort();
  return 0;
}
