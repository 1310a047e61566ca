// Any bytes as the content of config.json (and, the same bytes, of active_profile.txt).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/python_number_text.h"
#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  wendrel::Settings settings;
  if (auto error = wendrel::read_config_document(bytes, settings)) {
    // The description becomes a printed line: it must be non-empty, bounded and valid UTF-8.
    const std::string line = wendrel::printable_description(*error);
    if (error->empty() || line.size() > 400 || !wendrel::is_valid_utf8(line)) __builtin_trap();
  }
  if (!wendrel::is_valid_utf8(wendrel::quote_for_message(bytes))) __builtin_trap();

  const wendrel::WholeNumber profile = wendrel::profile_number_from_text(bytes);
  if (wendrel::WholeNumber::from_decimal(profile.decimal()) != profile) __builtin_trap();

  if (wendrel::is_valid_utf8(bytes)) {
    (void)wendrel::parse_float_text(bytes);
    (void)wendrel::parse_integer_text(bytes);
  }
  return 0;
}
