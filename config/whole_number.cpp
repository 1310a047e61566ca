/*
 * Stores an integer of any size as canonical decimal text: no leading zeros and no "-0". It checks
 * syntax, and converts to int64 or double only on request.
 */
#include "config/whole_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace wendrel {

WholeNumber::WholeNumber(std::int64_t v) : decimal_(std::to_string(v)) {}

WholeNumber WholeNumber::from_decimal(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) throw std::invalid_argument("not a decimal integer");
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("not a decimal integer");
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  WholeNumber n;
  // A negative zero loses its sign: "-000" stores "0", so equal values compare equal as text.
  n.decimal_ = (neg && text != "0") ? "-" + std::string(text) : std::string(text);
  return n;
}

std::optional<std::int64_t> WholeNumber::to_int64() const {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(decimal_.data(), decimal_.data() + decimal_.size(), v);
  // from_chars reports an error beyond the int64 range, so larger values give nullopt instead of a
  // wrapped number.
  if (ec != std::errc() || ptr != decimal_.data() + decimal_.size()) return std::nullopt;
  return v;
}

double WholeNumber::to_double() const {
  // strtod rounds correctly and gives HUGE_VAL beyond the range.
  return std::strtod(decimal_.c_str(), nullptr);
}

WholeNumber WholeNumber::negated() const {
  WholeNumber n;
  // Zero keeps the default "0" instead of becoming "-0".
  if (decimal_ == "0") return n;
  n.decimal_ = negative() ? decimal_.substr(1) : "-" + decimal_;
  return n;
}

}  // namespace wendrel
