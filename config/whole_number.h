#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel {

// An integer setting of any size, kept exactly as decimal text. The GUI's configuration can
// hold integers beyond 64 bits; the engine keeps them unchanged and converts at the point of use.
class WholeNumber {
 public:
  WholeNumber() = default;
  explicit WholeNumber(std::int64_t v);
  // Accepts an optional sign followed by decimal digits (no white space); throws std::invalid_argument.
  static WholeNumber from_decimal(std::string_view text);

  const std::string& decimal() const { return decimal_; }  // canonical: no leading zeros, "-" for negatives
  std::optional<std::int64_t> to_int64() const;
  double to_double() const;  // nearest double; +-inf when beyond the double range
  bool negative() const { return !decimal_.empty() && decimal_[0] == '-'; }
  WholeNumber negated() const;

  friend bool operator==(const WholeNumber&, const WholeNumber&) = default;

 private:
  std::string decimal_ = "0";
};

}  // namespace wendrel
