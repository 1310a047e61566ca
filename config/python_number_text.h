#pragma once

// Text and number rules of the GUI's files. The GUI is a Python program, so the engine reads
// numbers the way Python's float() and int() read them: that is what the GUI itself accepts.

#include <optional>
#include <string>
#include <string_view>

#include "config/whole_number.h"

namespace wendrel {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), the same rule as Python's strict UTF-8 decoder.
bool is_valid_utf8(std::string_view bytes);

// Removes white space at both ends by str.strip()'s rule: ASCII white space and the Unicode
// white-space characters. Precondition: valid UTF-8.
std::string_view strip_python_whitespace(std::string_view text);

// Python float(str): white space around, sign, "inf"/"infinity"/"nan" in any case, decimal with
// optional fraction and exponent, single underscores between digits. Only ASCII digits.
// Precondition: valid UTF-8. Nullopt when the text is no number.
std::optional<double> parse_float_text(std::string_view text);

// Python int(str) in base 10: white space around, sign, ASCII digits with single underscores
// between them; leading zeros and any length allowed. Precondition: valid UTF-8.
std::optional<WholeNumber> parse_integer_text(std::string_view text);

// The number text of a JSON number token (the JSON grammar is a subset of strtod's) as the
// nearest double; +-inf beyond the range, as Python's json module gives.
double json_number_to_double(std::string_view json_number);

// Python int(float): the exact integer value of x truncated toward zero. Precondition: finite.
WholeNumber whole_from_double(double x);

// A short, printable rendering of a text for error descriptions, in Python's repr style.
std::string quote_for_message(std::string_view text, std::size_t max_chars = 40);

// Makes bytes safe for a printed line: invalid UTF-8 bytes become \xNN, and the result is cut
// to about max_bytes at a character boundary.
std::string printable_description(std::string_view bytes, std::size_t max_bytes = 300);

}  // namespace wendrel
