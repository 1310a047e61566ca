// The configuration document: JSON through nlohmann's event (SAX) interface, so that integers of
// any length keep their exact digits, and the conversions of the GUI's Python rules.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/python_number_text.h"
#include "config/settings.h"

namespace wendrel {
namespace {

// long double as the reader's floating type: its wider range (on x86 with GCC and clang) lets
// integers of up to about 4900 digits pass the reader's overflow check, so their digits reach us
// intact. Every floating value is re-read from its text as a double.
using JsonReader =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, long double>;

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Value {
  enum class Kind { kNull, kBoolean, kInteger, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  WholeNumber integer;
  double real = 0.0;
  std::string text;
  bool empty = true;  // arrays and objects
};

enum Key {
  kRecordLength,
  kMicPassthrough,
  kPitchDown,
  kPitchUp,
  kSpeedMultiplier,
  kReplayVolume,
  kMicVolume,
  kLoudnessTarget,
  kTruePeakCeiling,
  kKeyCount
};
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "record_length", "mic_passthrough", "pitch_down",           "pitch_up",           "speed_multiplier",
    "replay_volume", "mic_volume",      "loudness_target_lufs", "true_peak_ceiling_db"};
// What each key takes, in the words of a message to the user who writes it.
constexpr std::array<std::string_view, kKeyCount> kKeyTakes = {
    "a number (seconds)", "true or false", "a whole number (semitones)", "a whole number (semitones)",
    "a number (1 is normal speed)", "a whole number (percent)", "a number (1 is unchanged)",
    "a number of LUFS from -70 to 0, or null for off", "a number of dBTP from -70 to 0"};

int key_index(std::string_view name) {
  for (int i = 0; i < kKeyCount; ++i) {
    if (kKeyNames[i] == name) return i;
  }
  return -1;
}

// Keeps the top level's kind and, for an object, the values of the keys read (the last one
// when a key repeats, as Python's json does). Nested containers are only noted as empty or not,
// which is all the conversions look at; nothing deeper is kept, so nesting costs no memory.
class TopLevelReader {
 public:
  using number_integer_t = JsonReader::number_integer_t;
  using number_unsigned_t = JsonReader::number_unsigned_t;
  using number_float_t = JsonReader::number_float_t;
  using string_t = JsonReader::string_t;
  using binary_t = JsonReader::binary_t;

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBoolean;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) { return integer(WholeNumber(n)); }
  bool number_unsigned(number_unsigned_t n) { return integer(WholeNumber::from_decimal(std::to_string(n))); }
  bool number_float(number_float_t, const string_t& token) {
    // Integers beyond 64 bits arrive here too; their token is digits with an optional minus.
    bool integral = !token.empty();
    for (char c : token) integral = integral && ((c >= '0' && c <= '9') || c == '-');
    if (integral) return integer(WholeNumber::from_decimal(token));
    Value v;
    v.kind = Value::Kind::kFloat;
    v.real = json_number_to_double(token);
    return scalar(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(Value::Kind::kObject); }
  bool start_array(std::size_t) { return open(Value::Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      pending_key_ = key_index(k);
    } else {
      note_child();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says what and where.
    if (!message.empty() && message[0] == '[') {
      const std::size_t end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    error_ = "invalid JSON: " + message;
    return false;
  }

  const std::string& error() const { return error_; }
  Value::Kind top_kind() const { return top_kind_; }
  const std::optional<Value>& value(Key k) const { return values_[k]; }

 private:
  bool integer(WholeNumber n) {
    Value v;
    v.kind = Value::Kind::kInteger;
    v.integer = std::move(n);
    return scalar(std::move(v));
  }
  bool scalar(Value v) {
    if (depth_ == 0) {
      top_kind_ = v.kind;
    } else if (depth_ == 1) {
      if (top_kind_ == Value::Kind::kObject && pending_key_ >= 0) values_[pending_key_] = std::move(v);
    } else {
      note_child();
    }
    return true;
  }
  bool open(Value::Kind kind) {
    if (depth_ == 0) {
      top_kind_ = kind;
    } else if (depth_ == 1) {
      open_entry_ = -1;
      if (top_kind_ == Value::Kind::kObject && pending_key_ >= 0) {
        Value v;
        v.kind = kind;
        values_[pending_key_] = std::move(v);
        open_entry_ = pending_key_;
      }
    } else {
      note_child();
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) open_entry_ = -1;
    return true;
  }
  // An element or member directly inside a container that is the value of one of the keys.
  void note_child() {
    if (depth_ == 2 && open_entry_ >= 0) values_[open_entry_]->empty = false;
  }

  std::size_t depth_ = 0;
  Value::Kind top_kind_ = Value::Kind::kNull;
  int pending_key_ = -1;
  int open_entry_ = -1;
  std::array<std::optional<Value>, kKeyCount> values_;
  std::string error_;
};

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBoolean: return "boolean";
    case Value::Kind::kInteger: return "integer";
    case Value::Kind::kFloat: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

std::string short_digits(const WholeNumber& n) {
  const std::string& d = n.decimal();
  return d.size() <= 40 ? d : d.substr(0, 40) + "... (" + std::to_string(d.size()) + " characters)";
}

std::string render(const Value& v);

// "null", or the kind and the value: "array [...]", "string 'abc'".
std::string describe(const Value& v) {
  return v.kind == Value::Kind::kNull ? "null" : std::string(kind_name(v.kind)) + " " + render(v);
}

std::string render(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBoolean: return v.boolean ? "true" : "false";
    case Value::Kind::kInteger: return short_digits(v.integer);
    case Value::Kind::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      return buf;
    }
    case Value::Kind::kString: return quote_for_message(v.text);
    case Value::Kind::kArray: return v.empty ? "[]" : "[...]";
    case Value::Kind::kObject: return v.empty ? "{}" : "{...}";
  }
  return "?";
}

[[noreturn]] void fail(std::string_view key, const std::string& what) {
  throw ConfigError(std::string(key) + ": " + what);
}

double to_floating(std::string_view key, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kFloat: return v.real;
    case Value::Kind::kBoolean: return v.boolean ? 1.0 : 0.0;
    case Value::Kind::kInteger: {
      // Python's float() refuses an integer beyond the double range rather than giving inf.
      const double d = v.integer.to_double();
      if (std::isinf(d)) fail(key, "integer too large to convert to float: " + render(v));
      return d;
    }
    case Value::Kind::kString: {
      if (auto d = parse_float_text(v.text)) return *d;
      fail(key, "could not convert string to float: " + render(v));
    }
    default: fail(key, "cannot convert " + describe(v) + " to float");
  }
}

WholeNumber to_integer(std::string_view key, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kInteger: return v.integer;
    case Value::Kind::kBoolean: return WholeNumber(v.boolean ? 1 : 0);
    case Value::Kind::kFloat:
      if (!std::isfinite(v.real)) fail(key, "cannot convert float " + render(v) + " to integer");
      return whole_from_double(v.real);
    case Value::Kind::kString: {
      if (auto n = parse_integer_text(v.text)) return *n;
      fail(key, "invalid literal for int: " + render(v));
    }
    default: fail(key, "cannot convert " + describe(v) + " to int");
  }
}

std::string volume_range() {
  return "a finite number from -1e36 to 1e36";
}

WholeNumber to_percent_volume(std::string_view key, const Value& v) {
  WholeNumber n = to_integer(key, v);
  if (!(std::fabs(n.to_double()) <= kMaxVolumeMagnitude))
    fail(key, short_digits(n) + " is not a volume (" + volume_range() + ")");
  return n;
}

double to_gain_volume(std::string_view key, const Value& v) {
  const double d = to_floating(key, v);
  if (!(std::fabs(d) <= kMaxVolumeMagnitude)) {
    Value shown;
    shown.kind = Value::Kind::kFloat;
    shown.real = d;
    fail(key, (std::isnan(d) ? "nan" : render(shown)) + " is not a volume (" + volume_range() + ")");
  }
  return d;
}

// Loudness below -70 LUFS is what the gates of the measurement count as silence, and above 0 no
// clip can be; a target or a ceiling outside that range is a mistake, not a choice.
constexpr double kLowestLevelDb = -70.0;
constexpr double kHighestLevelDb = 0.0;

double to_level_db(std::string_view key, const Value& v, std::string_view unit) {
  const double d = to_floating(key, v);
  if (!(d >= kLowestLevelDb && d <= kHighestLevelDb)) {
    Value shown;
    shown.kind = Value::Kind::kFloat;
    shown.real = d;
    fail(key, (std::isnan(d) ? "nan" : render(shown)) + " is not a level (a number of " + std::string(unit) +
                  " from -70 to 0)");
  }
  return d;
}

double to_loudness_target(std::string_view key, const Value& v) {
  return v.kind == Value::Kind::kNull ? kLoudnessTargetOff : to_level_db(key, v, "LUFS");
}

bool to_truth(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return false;
    case Value::Kind::kBoolean: return v.boolean;
    case Value::Kind::kInteger: return v.integer.decimal() != "0";
    case Value::Kind::kFloat: return v.real != 0.0;
    case Value::Kind::kString: return !v.text.empty();
    case Value::Kind::kArray:
    case Value::Kind::kObject: return !v.empty;
  }
  return true;
}

Value default_value(Key k) {
  Value v;
  switch (k) {
    case kRecordLength:
      v.kind = Value::Kind::kFloat;
      v.real = DEFAULT_PLAY_SECONDS;
      break;
    case kMicPassthrough:
      v.kind = Value::Kind::kBoolean;
      v.boolean = true;
      break;
    case kPitchDown:
    case kPitchUp:
      v.kind = Value::Kind::kInteger;
      v.integer = WholeNumber(4);
      break;
    case kSpeedMultiplier:
    case kMicVolume:
      v.kind = Value::Kind::kFloat;
      v.real = 1.0;
      break;
    case kReplayVolume:
      v.kind = Value::Kind::kInteger;
      v.integer = WholeNumber(100);
      break;
    case kLoudnessTarget: break;  // null: off
    case kTruePeakCeiling:
      v.kind = Value::Kind::kFloat;
      v.real = DEFAULT_TRUE_PEAK_CEILING_DB;
      break;
    case kKeyCount: break;
  }
  return v;
}

class Document {
 public:
  explicit Document(std::string_view bytes) {
    // Python reads the file as strict UTF-8 before any JSON is seen, and its json module refuses
    // a byte-order mark, which this reader would otherwise skip.
    if (!is_valid_utf8(bytes)) throw ConfigError("config.json is not valid UTF-8 text");
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
      throw ConfigError("invalid JSON: unexpected UTF-8 byte-order mark at line 1, column 1");
    if (!JsonReader::sax_parse(bytes.begin(), bytes.end(), &reader_)) throw ConfigError(reader_.error());
  }

  // The key's value, or its default when absent. Fails on every key when the top level is no object.
  Value get(Key k) const {
    if (reader_.top_kind() != Value::Kind::kObject)
      fail(kKeyNames[k], std::string("the configuration's top level is ") + kind_name(reader_.top_kind()) +
                             ", not an object");
    const std::optional<Value>& v = reader_.value(k);
    return v ? *v : default_value(k);
  }

 private:
  TopLevelReader reader_;
};

std::shared_ptr<const WholeNumber> shared_whole(WholeNumber n) {
  return std::make_shared<const WholeNumber>(std::move(n));
}

std::string known_keys() {
  std::string names;
  for (std::string_view name : kKeyNames) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<std::string> check_setting(std::string_view key, std::string_view value) {
  const int k = key_index(key);
  if (k < 0) return "unknown setting " + quote_for_message(key) + "; the settings are " + known_keys();
  const std::string takes = std::string(key) + " takes " + std::string(kKeyTakes[k]);
  // One whole JSON value and nothing after it: the text goes into a document below, where a
  // comma would otherwise smuggle in a second key.
  if (!JsonReader::accept(value.begin(), value.end())) return takes + ", not " + quote_for_message(value);
  if (k == kMicPassthrough) {
    const std::string_view v = trimmed(value);
    if (v != "true" && v != "false") return takes + ", not " + quote_for_message(value);
    return std::nullopt;
  }
  Settings scratch;
  const std::string document = "{\"" + std::string(key) + "\": " + std::string(value) + "}";
  std::optional<std::string> error = read_config_document(document, scratch);
  if (!error) return std::nullopt;
  // The reader's line begins with the key; the user is told what the key takes instead.
  const std::string prefix = std::string(key) + ": ";
  if (error->starts_with(prefix)) error->erase(0, prefix.size());
  return takes + ": " + *error;
}

std::optional<std::string> read_config_document(std::string_view bytes, Settings& settings) {
  try {
    const Document doc(bytes);
    // No range is imposed here beyond the volumes' (kMaxVolumeMagnitude): the GUI owns these
    // values. Zero, NaN, tiny or infinite speeds and lengths, and pitches beyond 64 bits, are
    // stored as they are; the capture, transform and playback code that uses them must refuse such
    // values with a clear error rather than dividing by zero, allocating without bound or
    // converting out of range.
    settings.play_seconds.store(to_floating(kKeyNames[kRecordLength], doc.get(kRecordLength)));
    settings.mic_passthrough.store(to_truth(doc.get(kMicPassthrough)));
    settings.pitch_down.store(shared_whole(to_integer(kKeyNames[kPitchDown], doc.get(kPitchDown))));
    settings.pitch_up.store(shared_whole(to_integer(kKeyNames[kPitchUp], doc.get(kPitchUp))));
    settings.speed_multiplier.store(to_floating(kKeyNames[kSpeedMultiplier], doc.get(kSpeedMultiplier)));
    settings.replay_volume.store(shared_whole(to_percent_volume(kKeyNames[kReplayVolume], doc.get(kReplayVolume))));
    settings.mic_volume.store(to_gain_volume(kKeyNames[kMicVolume], doc.get(kMicVolume)));
    settings.loudness_target_lufs.store(to_loudness_target(kKeyNames[kLoudnessTarget], doc.get(kLoudnessTarget)));
    settings.true_peak_ceiling_db.store(to_level_db(kKeyNames[kTruePeakCeiling], doc.get(kTruePeakCeiling), "dBTP"));
  } catch (const ConfigError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace wendrel
