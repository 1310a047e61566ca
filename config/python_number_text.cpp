/*
 * Reads numbers the way Python's float() and int() do, and renders byte strings for messages. A
 * strict UTF-8 decoder underlies it all: is_valid_utf8 runs it over the whole text, stripping runs
 * it from each end, and the two rendering functions use it to find character boundaries. Both
 * parsers strip white space, check the grammar by hand, and copy the accepted characters without
 * underscores into a buffer. Only then does the buffer go to strtod or WholeNumber::from_decimal.
 * whole_from_double writes large doubles as exact decimal text by repeated doubling.
 */
#include "config/python_number_text.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace wendrel {
namespace {

// Length of the well-formed UTF-8 character at the start of s and its code point; 0 when the
// bytes there are not one.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a character cut off at the end of the view
  // yields 0 instead of reading past it.
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  // The mask keeps only the payload bits of the leading byte. Example: C3 A9 gives 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t v = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) v = (v << 6) | (byte(i) & 0x3F);
  cp = v;
  return len;
}

bool is_python_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// digit (["_"] digit)*, appended to out without the underscores. False when no digit stands at
// pos or an underscore is not between two digits.
bool read_digit_part(std::string_view s, std::size_t& pos, std::string& out) {
  if (pos >= s.size() || !is_digit(s[pos])) return false;
  out += s[pos++];
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      out += s[pos++];
    } else if (s[pos] == '_') {
      // The byte before an underscore is always a digit, because the loop reaches this point only
      // after appending one. So checking the next byte is enough. "1_000" gives "1000", while
      // "1__0" and "1_" fail.
      if (pos + 1 >= s.size() || !is_digit(s[pos + 1])) return false;
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

// strtod reads the decimal point of the current C locale; a host may have set one other than '.'.
double strtod_with_point(std::string text) {
  const char* point = std::localeconv()->decimal_point;
  const char p = (point && *point) ? *point : '.';
  for (char& c : text) {
    // The buffer holds only digits, signs, exponent letters and the '.' the parser copied, so any
    // other byte is that point. Under a locale whose point is ',', "1.5" becomes "1,5".
    if (!is_digit(c) && c != '+' && c != '-' && c != 'e' && c != 'E') c = p;
  }
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string_view strip_python_whitespace(std::string_view text) {
  for (;;) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, cp);
    if (n == 0 || !is_python_whitespace(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text.substr(start), cp);
    // A length that falls short of the end means the last bytes are not one whole character, so
    // stripping stops there.
    if (n != text.size() - start || !is_python_whitespace(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<double> parse_float_text(std::string_view text) {
  const std::string_view s = strip_python_whitespace(text);
  std::size_t pos = 0;
  std::string out;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    out += s[pos++];
  }
  // The special words are compared with the sign already consumed. "-inf" is negative infinity,
  // and "-nan" still gives NaN because the sign is dropped.
  const std::string_view word = s.substr(pos);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool whole_digits = false;
  if (pos < s.size() && is_digit(s[pos])) {
    if (!read_digit_part(s, pos, out)) return std::nullopt;
    whole_digits = true;
  }
  bool fraction_digits = false;
  if (pos < s.size() && s[pos] == '.') {
    out += s[pos++];
    if (pos < s.size() && is_digit(s[pos])) {
      if (!read_digit_part(s, pos, out)) return std::nullopt;
      fraction_digits = true;
    }
  }
  // At least one digit must appear on either side of the point: "5." and ".5" pass, but "." and
  // "e5" fail.
  if (!whole_digits && !fraction_digits) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    out += s[pos++];
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) out += s[pos++];
    // The exponent must have digits, so "1e" and "1e+" fail.
    if (!read_digit_part(s, pos, out)) return std::nullopt;
  }
  // Anything left after the grammar, such as "1.5x", makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  return strtod_with_point(std::move(out));
}

std::optional<WholeNumber> parse_integer_text(std::string_view text) {
  const std::string_view s = strip_python_whitespace(text);
  std::size_t pos = 0;
  std::string out;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) out += s[pos++];
  // Leading zeros pass through here and from_decimal drops them. An underscore straight after the
  // sign, as in "+_1", fails because a digit must come first.
  if (!read_digit_part(s, pos, out) || pos != s.size()) return std::nullopt;
  return WholeNumber::from_decimal(out);
}

double json_number_to_double(std::string_view json_number) { return strtod_with_point(std::string(json_number)); }

WholeNumber whole_from_double(double x) {
  const double t = std::trunc(x);
  constexpr double kTwo63 = 9223372036854775808.0;
  // Below 2^63 in magnitude the truncated value fits int64 exactly.
  if (std::fabs(t) < kTwo63) return WholeNumber(static_cast<std::int64_t>(t));
  // |t| = mantissa * 2^shift with a 53-bit mantissa; beyond 2^63 every such double is an integer.
  int exponent = 0;
  // frexp gives a fraction in [0.5, 1), so scaling by 2^53 yields the whole 53-bit significand as
  // an integer. Example: 2^63 gives fraction 0.5 and exponent 64, so the mantissa is 2^52 and the
  // shift is 11.
  const double fraction = std::frexp(std::fabs(t), &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;
  std::vector<int> digits;  // least significant first
  for (; mantissa > 0; mantissa /= 10) digits.push_back(static_cast<int>(mantissa % 10));
  // Each pass doubles the little-endian decimal digits in place, carrying into a new top digit
  // when needed. That makes the value exact for any shift.
  for (int i = 0; i < shift; ++i) {
    int carry = 0;
    for (int& d : digits) {
      const int v = d * 2 + carry;
      d = v % 10;
      carry = v / 10;
    }
    if (carry) digits.push_back(carry);
  }
  std::string text = t < 0 ? "-" : "";
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += static_cast<char>('0' + *it);
  return WholeNumber::from_decimal(text);
}

std::string quote_for_message(std::string_view text, std::size_t max_chars) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "'";
  std::size_t chars = 0;
  while (!text.empty()) {
    // Counts characters, not bytes; each escape counts as one character.
    if (chars == max_chars) {
      out += "...";
      break;
    }
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, cp);
    const auto b = static_cast<unsigned char>(text[0]);
    // Invalid bytes and control characters are escaped one byte at a time in \xNN form, except
    // newline, carriage return and tab.
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      // Undecodable bytes return 0, so this forces progress by a single byte.
      n = 1;
    } else if (cp == '\'' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
    ++chars;
  }
  return out + "'";
}

std::string printable_description(std::string_view bytes, std::size_t max_bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  while (!bytes.empty()) {
    // Checked before each character is appended, so the output can exceed max_bytes by the final
    // character or escape, at most four bytes, plus the "...".
    if (out.size() >= max_bytes) {
      out += "...";
      break;
    }
    char32_t cp = 0;
    std::size_t n = decode_utf8(bytes, cp);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(bytes[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace wendrel
