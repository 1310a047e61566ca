/*
 * Checks how load_record_length reads config.json into the engine's settings and which single
 * error line it reports. Each test stores known previous values, writes a document, loads it, then
 * compares a SettingsView snapshot and the reporter's lines. The cases show a fixed read order:
 * record_length, mic_passthrough, pitch_down, pitch_up, speed_multiplier, replay_volume,
 * mic_volume. An absent key takes its default, and the first value that cannot be converted leaves
 * that setting and every later one at its previous value while earlier settings keep what was
 * read. A document that does not parse, or whose top level is not an object, changes no setting.
 * Further suites cover truth values, check_setting's verdict on one key and value, the two
 * loudness settings, and config or profile files that cannot be read or are not small regular
 * files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "tests/config/config_fixture.h"
#include "tests/support/odd_files.h"

namespace wendrel::config_test {
namespace {

// Plain copy of the seven settings the document cases compare; the three whole-number settings are
// held as decimal text, so values far beyond 64 bits compare exactly.
struct SettingsView {
  // Filled from the record_length key, as the cases show: record_length 5 gives 5.0.
  double play_seconds;
  bool mic_passthrough;
  std::string pitch_down;
  std::string pitch_up;
  double speed_multiplier;
  std::string replay_volume;
  double mic_volume;
};

// Equality for doubles that also counts two NaNs as equal, so cases that expect NaN, such as
// speed_multiplier "nan", can pass; 0.0 and -0.0 still compare equal.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Field-by-field comparison used by EXPECT_EQ; doubles go through same(), and the whole-number
// settings compare as decimal text.
bool operator==(const SettingsView& a, const SettingsView& b) {
  return same(a.play_seconds, b.play_seconds) && a.mic_passthrough == b.mic_passthrough &&
         a.pitch_down == b.pitch_down && a.pitch_up == b.pitch_up && same(a.speed_multiplier, b.speed_multiplier) &&
         a.replay_volume == b.replay_volume && same(a.mic_volume, b.mic_volume);
}

// Lets gtest print both views when a comparison fails.
std::ostream& operator<<(std::ostream& os, const SettingsView& s) {
  return os << "{play_seconds " << s.play_seconds << ", mic_passthrough " << s.mic_passthrough << ", pitch_down "
            << s.pitch_down << ", pitch_up " << s.pitch_up << ", speed_multiplier " << s.speed_multiplier
            << ", replay_volume " << s.replay_volume << ", mic_volume " << s.mic_volume << "}";
}

// Snapshot of the live settings: the doubles and the flag come through load(), and the
// whole-number settings come from the value load() points to, rendered by decimal().
SettingsView read(const Settings& s) {
  return {s.play_seconds.load(),       s.mic_passthrough.load(),        s.pitch_down.load()->decimal(),
          s.pitch_up.load()->decimal(), s.speed_multiplier.load(),      s.replay_volume.load()->decimal(),
          s.mic_volume.load()};
}

// Writes a view back into the settings, parsing each decimal string with
// WholeNumber::from_decimal; used to seed the previous values before a load.
void store(Settings& s, const SettingsView& v) {
  s.play_seconds.store(v.play_seconds);
  s.mic_passthrough.store(v.mic_passthrough);
  s.pitch_down.store_value(WholeNumber::from_decimal(v.pitch_down));
  s.pitch_up.store_value(WholeNumber::from_decimal(v.pitch_up));
  s.speed_multiplier.store(v.speed_multiplier);
  s.replay_volume.store_value(WholeNumber::from_decimal(v.replay_volume));
  s.mic_volume.store(v.mic_volume);
}

// Every setting differs from its default, so that "kept" and "reset to default" tell apart.
const SettingsView kPrevious{7.0, false, "9", "9", 2.0, "50", 0.25};
// What a load gives each setting whose key is absent, as EmptyObjectGivesDefaults shows.
const SettingsView kDefaults{3.0, true, "4", "4", 1.0, "100", 1.0};

// Returns a copy of s with the lambda's edits, so each case states only the fields that differ
// from kPrevious or kDefaults.
SettingsView changed(SettingsView s, const std::function<void(SettingsView&)>& change) {
  change(s);
  return s;
}

// Expected values for cases that read infinities and NaN from text, or from literals that
// overflow, such as 1e400.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ten to the 399th written out: 400 characters, larger than any double can hold; used for both the
// exact-integer and the too-large cases.
const std::string k400Digits = "1" + std::string(399, '0');
// Python: int(1e300), the exact value of the double nearest 1e300.
const std::string k1e300 =
    "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
    "8328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689532349707999450811"
    "19038967640880074652742780142494579258788820056842838115669472196386865459400540160";

// One document case: the bytes of config.json, the settings expected after loading over kPrevious,
// and the expected reported line.
struct DocumentCase {
  const char* name;
  std::optional<std::string> file;  // none: no config.json at all
  SettingsView after;
  std::string line;  // the printed line; "" for none; a trailing '*' matches a prefix
};

// Names the case in gtest's failure output.
std::ostream& operator<<(std::ostream& os, const DocumentCase& c) { return os << c.name; }

// Each instance gets its own ConfigFixture, so every case starts from a fresh engine state in a
// new folder.
class ConfigDocument : public ::testing::TestWithParam<DocumentCase>, public ConfigFixture {};

TEST_P(ConfigDocument, LeavesTheSettingsAndLine) {
  const DocumentCase& c = GetParam();
  // Seed non-default values first: a setting the load does not reach still reads as kPrevious,
  // while one it resets reads as kDefaults.
  store(state().config.settings, kPrevious);
  // NoFile skips the write, leaving config.json absent.
  if (c.file) write("config.json", *c.file);

  load_record_length(state().config, state().reporter);

  EXPECT_EQ(read(state().config.settings), c.after);
  std::vector<std::string> lines = state().reporter.take_all();
  if (c.line.empty()) {
    // gtest streams the message only when the check fails, so front() is reached only on a
    // non-empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    // ASSERT ends the test here, so lines[0] below is never read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    // A trailing '*' compares only the text before it; for "invalid JSON: *" the parser's detail
    // after that prefix may be anything.
    if (c.line.back() == '*') {
      EXPECT_EQ(lines[0].substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1)) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
  }
  // Every document case, even one that fails to parse, expects the profile step to run afterwards
  // and pick the profile_1_data bank.
  EXPECT_EQ(bank_dir(), bank("profile_1_data"));
}

const DocumentCase kDocumentCases[] = {
    {"NoFile", std::nullopt, kPrevious, ""},
    {"EmptyFile", "", kPrevious, "Config load error: invalid JSON: *"},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"record_length\": 5}", kPrevious,
     "Config load error: invalid JSON: unexpected UTF-8 byte-order mark at line 1, column 1"},
    {"NotUtf8", "{\"record_length\": 5, \"x\": \"\xC3\x28\"}", kPrevious,
     "Config load error: config.json is not valid UTF-8 text"},
    {"TrailingComma", R"({"record_length": 5,})", kPrevious, "Config load error: invalid JSON: *"},
    {"TrailingData", R"({"record_length": 5} {})", kPrevious, "Config load error: invalid JSON: *"},
    {"NaNLiteral", R"({"record_length": NaN})", kPrevious, "Config load error: invalid JSON: *"},
    {"TopLevelArray", R"([{"record_length": 5}])", kPrevious,
     "Config load error: record_length: the configuration's top level is array, not an object"},
    {"TopLevelNumber", "5", kPrevious,
     "Config load error: record_length: the configuration's top level is integer, not an object"},
    {"EmptyObjectGivesDefaults", "{}", kDefaults, ""},
    {"OtherKeysIgnored", R"({"theme": "dark", "settings": {"record_length": 9}, "pitch_up": [1]})",
     changed(kPrevious, [](SettingsView& s) {
       // pitch_up holds an array, so the read stops there: the three settings before it take their
       // defaults (theme and the nested record_length are not read), and pitch_up onward keep
       // kPrevious.
       s.play_seconds = 3.0;
       s.mic_passthrough = true;
       s.pitch_down = "4";
     }),
     "Config load error: pitch_up: cannot convert array [...] to int"},
    {"NestedKeysIgnored", R"({"gui": {"record_length": 9, "deep": [[[{"pitch_down": 1}]]]}})", kDefaults, ""},
    {"MixedStringsAndFraction", R"({"record_length": "2.5", "pitch_down": 3.9, "mic_passthrough": "false"})",
     changed(kDefaults, [](SettingsView& s) {
       // The text "2.5" becomes 2.5 and 3.9 truncates to 3; the non-empty string "false" is true,
       // which already equals the default.
       s.play_seconds = 2.5;
       s.pitch_down = "3";
     }),
     ""},
    {"StopsAtTheFirstFailure", R"({"record_length": 5, "pitch_down": 2, "pitch_up": "abc", "mic_volume": 0.5})",
     changed(kPrevious, [](SettingsView& s) {
       // pitch_up fails on 'abc', so mic_volume keeps 0.25 although the document gives 0.5; the
       // values before pitch_up are taken.
       s.play_seconds = 5.0;
       s.mic_passthrough = true;
       s.pitch_down = "2";
     }),
     "Config load error: pitch_up: invalid literal for int: 'abc'"},
    {"FloatStrings", R"({"record_length": " 2.5 ", "speed_multiplier": "1e3", "mic_volume": "\u00a0.5_0\u3000"})",
     changed(kDefaults, [](SettingsView& s) {
       // Number text is trimmed, including the escaped characters around mic_volume's text, and
       // underscores between digits are dropped, so ".5_0" reads as 0.5.
       s.play_seconds = 2.5;
       s.speed_multiplier = 1000.0;
       s.mic_volume = 0.5;
     }),
     ""},
    {"SpecialFloatStrings", R"({"record_length": "-Infinity", "speed_multiplier": "nan", "mic_volume": "INF"})",
     changed(kDefaults, [](SettingsView& s) {
       // -Infinity and nan are accepted for play_seconds and speed_multiplier, but INF is refused
       // for mic_volume, which then keeps its previous 0.25.
       s.play_seconds = -kInf;
       s.speed_multiplier = kNaN;
       s.mic_volume = kPrevious.mic_volume;
     }),
     "Config load error: mic_volume: inf is not a volume (a finite number from -1e36 to 1e36)"},
    {"BadFloatString", R"({"record_length": "1_.5"})", kPrevious,
     "Config load error: record_length: could not convert string to float: '1_.5'"},
    {"IntegerStrings", R"({"pitch_down": " -7\n", "pitch_up": "+007", "replay_volume": "1_000"})",
     changed(kDefaults, [](SettingsView& s) {
       // Surrounding whitespace and a plus sign with leading zeros are accepted, and 1_000 reads
       // as 1000.
       s.pitch_down = "-7";
       s.pitch_up = "7";
       s.replay_volume = "1000";
     }),
     ""},
    {"FractionStringForInteger", R"({"pitch_down": "4.0"})",
     changed(kPrevious, [](SettingsView& s) {
       // A whole-number setting refuses decimal text even when its value is whole; pitch_down
       // fails, so only the two settings read before it take their defaults.
       s.play_seconds = 3.0;
       s.mic_passthrough = true;
     }),
     "Config load error: pitch_down: invalid literal for int: '4.0'"},
    {"NegativeFractionTruncates", R"({"pitch_down": -3.9, "replay_volume": 2.5e2})",
     changed(kDefaults, [](SettingsView& s) {
       // JSON numbers, unlike text, are truncated toward zero: -3.9 gives -3, and 2.5e2 gives 250.
       s.pitch_down = "-3";
       s.replay_volume = "250";
     }),
     ""},
    {"TrueAndFalse", R"({"record_length": true, "mic_passthrough": false, "pitch_down": true, "pitch_up": false,
                         "speed_multiplier": false, "replay_volume": true, "mic_volume": true})",
     SettingsView{1.0, false, "1", "0", 0.0, "1", 1.0}, ""},
    {"NullForAFloat", R"({"record_length": null})", kPrevious,
     "Config load error: record_length: cannot convert null to float"},
    {"ObjectForAnInteger", R"({"replay_volume": {"percent": 80}})",
     changed(kDefaults, [](SettingsView& s) { s.replay_volume = "50"; s.mic_volume = 0.25; }),
     "Config load error: replay_volume: cannot convert object {...} to int"},
    {"DuplicateKeyLastWins", R"({"pitch_up": 1, "pitch_up": 2})",
     changed(kDefaults, [](SettingsView& s) { s.pitch_up = "2"; }), ""},
    {"HugeIntegersExact", "{\"pitch_down\": -123456789012345678901234567890, \"pitch_up\": " + k400Digits +
                              ", \"replay_volume\": 18446744073709551616}",
     changed(kDefaults, [](SettingsView& s) {
       // Integer literals of any length are kept exactly as whole numbers, well beyond 64 bits.
       s.pitch_down = "-123456789012345678901234567890";
       s.pitch_up = k400Digits;
       s.replay_volume = "18446744073709551616";
     }),
     ""},
    {"LargeFloatToIntegerIsExact", R"({"pitch_up": 1e300})",
     changed(kDefaults, [](SettingsView& s) { s.pitch_up = k1e300; }), ""},
    {"InfiniteFloatToInteger", R"({"pitch_up": 1e400})",
     changed(kPrevious, [](SettingsView& s) {
       // 1e400 overflows to infinity, which no whole-number setting accepts, so pitch_up and the
       // settings after it keep kPrevious.
       s.play_seconds = 3.0;
       s.mic_passthrough = true;
       s.pitch_down = "4";
     }),
     "Config load error: pitch_up: cannot convert float inf to integer"},
    {"HugeIntegerToFloat", "{\"record_length\": " + k400Digits + "}", kPrevious,
     "Config load error: record_length: integer too large to convert to float: "
     "1000000000000000000000000000000000000000... (400 characters)"},
    {"BigIntegerToFloatRounds", R"({"record_length": 123456789012345678901234567890, "mic_volume": 1e400})",
     changed(kDefaults, [](SettingsView& s) {
       // The 30-digit integer rounds to the nearest double, while 1e400 becomes inf, which
       // mic_volume refuses.
       s.play_seconds = 1.2345678901234568e29;
       s.mic_volume = kPrevious.mic_volume;
     }),
     "Config load error: mic_volume: inf is not a volume (a finite number from -1e36 to 1e36)"},
    // Playback scales by replay_volume / 100 and the passthrough by mic_volume: a gain that is not
    // finite, or beyond 1e36, is refused like a value that cannot be converted.
    {"VolumesAtTheBoundAreStored", R"({"replay_volume": -1000000000000000000000000000000000000, "mic_volume": "1e36"})",
     changed(kDefaults, [](SettingsView& s) {
       // Both volumes sit exactly at the bound, one of them negative, and both are stored: the
       // bound is inclusive.
       s.replay_volume = "-1000000000000000000000000000000000000";
       s.mic_volume = 1e36;
     }),
     ""},
    {"ReplayVolumeOf400Digits", "{\"replay_volume\": " + k400Digits + ", \"mic_volume\": 0.5}",
     changed(kDefaults, [](SettingsView& s) {
       // The 400-digit value is past the volume bound, so replay_volume and mic_volume both keep
       // kPrevious, even though mic_volume's 0.5 is valid.
       s.replay_volume = kPrevious.replay_volume;
       s.mic_volume = kPrevious.mic_volume;
     }),
     "Config load error: replay_volume: 1000000000000000000000000000000000000000... (400 characters) is not a volume "
     "(a finite number from -1e36 to 1e36)"},
    {"ReplayVolumeBeyondTheBound", R"({"replay_volume": "2000000000000000000000000000000000000"})",
     changed(kDefaults, [](SettingsView& s) {
       // The text parses as a whole number but lies past the 1e36 bound, so both volumes keep
       // kPrevious.
       s.replay_volume = kPrevious.replay_volume;
       s.mic_volume = kPrevious.mic_volume;
     }),
     "Config load error: replay_volume: 2000000000000000000000000000000000000 is not a volume (a finite number from -1e36 to 1e36)"},
    {"MicVolumeNaN", R"({"mic_volume": " NaN "})",
     changed(kDefaults, [](SettingsView& s) { s.mic_volume = kPrevious.mic_volume; }),
     "Config load error: mic_volume: nan is not a volume (a finite number from -1e36 to 1e36)"},
    {"MicVolumeBeyondTheBound", R"({"mic_volume": -1.1e36})",
     changed(kDefaults, [](SettingsView& s) { s.mic_volume = kPrevious.mic_volume; }),
     "Config load error: mic_volume: -1.1e+36 is not a volume (a finite number from -1e36 to 1e36)"},
    {"ValuesThatActionsMustRefuseAreStored", R"({"record_length": 1e999, "speed_multiplier": 0, "mic_volume": 1e-12})",
     changed(kDefaults, [](SettingsView& s) {
       // 1e999 is stored as infinity, and a speed of 0 and a tiny gain are stored too; the load
       // applies no check to these values beyond the volume bound.
       s.play_seconds = kInf;
       s.speed_multiplier = 0.0;
       s.mic_volume = 1e-12;
     }),
     ""},
};

// Uses each case's name as the test name instead of its index.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigDocument, ::testing::ValuesIn(kDocumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One JSON value for mic_passthrough and the truth value the read should give it.
struct TruthCase {
  const char* json;
  bool truth;
};

class TruthValue : public ::testing::TestWithParam<TruthCase> {};

// Stores the opposite first, so each case must actively set the flag; read_config_document
// returning nullopt means the document was read without error.
TEST_P(TruthValue, FollowsPythonBool) {
  Settings s;
  s.mic_passthrough.store(!GetParam().truth);
  ASSERT_EQ(read_config_document(std::string(R"({"mic_passthrough": )") + GetParam().json + "}", s), std::nullopt);
  EXPECT_EQ(s.mic_passthrough.load(), GetParam().truth) << GetParam().json;
}

// Empty strings, empty containers, null and zero numbers (including -0.0) are false; a non-empty
// string such as "false" or "0", a non-empty container and a non-zero number are true.
INSTANTIATE_TEST_SUITE_P(
    Values, TruthValue,
    ::testing::Values(TruthCase{"false", false}, TruthCase{"null", false}, TruthCase{"0", false},
                      TruthCase{"0.0", false}, TruthCase{"-0.0", false}, TruthCase{"\"\"", false},
                      TruthCase{"[]", false}, TruthCase{"{}", false}, TruthCase{"true", true},
                      TruthCase{"\"false\"", true}, TruthCase{"\"0\"", true}, TruthCase{"[0]", true},
                      TruthCase{"[[]]", true}, TruthCase{"{\"a\": null}", true}, TruthCase{"1e-300", true},
                      TruthCase{"-1", true}, TruthCase{"100000000000000000000000", true}));

// What a host that writes config.json for the user may write: each case is one --set.
struct SettingCase {
  const char* name;
  const char* key;
  const char* value;
  std::optional<std::string> problem;  // none: accepted
};

class CheckSetting : public ::testing::TestWithParam<SettingCase> {};

// check_setting takes a key and the raw JSON text of its value, and returns nullopt or the whole
// message, which names what the key takes and why the value was refused.
TEST_P(CheckSetting, AcceptsWhatTheReaderTakesAndNamesWhatItExpects) {
  EXPECT_EQ(check_setting(GetParam().key, GetParam().value), GetParam().problem);
}

// The nine known keys, appended to every unknown-key message.
const std::string kKnown =
    "the settings are record_length, mic_passthrough, pitch_down, pitch_up, speed_multiplier, replay_volume, "
    "mic_volume, loudness_target_lufs, true_peak_ceiling_db";

// A value that parses but cannot be converted is reported with its conversion detail after a
// colon, while text that is not one JSON value is reported as ", not '...'". A null loudness
// target is accepted as off, but a null ceiling is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, CheckSetting,
    ::testing::Values(
        SettingCase{"FloatFromNumber", "record_length", "2.5", std::nullopt},
        SettingCase{"FloatFromNumberText", "speed_multiplier", "\" 1.5 \"", std::nullopt},
        SettingCase{"IntegerFromLongDigits", "pitch_up", "100000000000000000000000", std::nullopt},
        SettingCase{"IntegerTruncatesFraction", "pitch_down", "3.9", std::nullopt},
        SettingCase{"TruthTrue", "mic_passthrough", "true", std::nullopt},
        SettingCase{"TruthFalseWithSpace", "mic_passthrough", " false ", std::nullopt},
        SettingCase{"UnknownKey", "recordlength", "5", "unknown setting 'recordlength'; " + kKnown},
        SettingCase{"KeysAreCaseSensitive", "Record_Length", "5", "unknown setting 'Record_Length'; " + kKnown},
        SettingCase{"FloatFromWord", "record_length", "\"abc\"",
                    "record_length takes a number (seconds): could not convert string to float: 'abc'"},
        SettingCase{"IntegerFromFloatText", "pitch_down", "\"4.0\"",
                    "pitch_down takes a whole number (semitones): invalid literal for int: '4.0'"},
        SettingCase{"VolumeOutOfRange", "mic_volume", "1e300",
                    "mic_volume takes a number (1 is unchanged): 1.0000000000000001e+300 is not a volume (a finite "
                    "number from -1e36 to 1e36)"},
        SettingCase{"NullIsNoNumber", "replay_volume", "null",
                    "replay_volume takes a whole number (percent): cannot convert null to int"},
        // The reader would make these true: the user meant off.
        SettingCase{"TruthFromWord", "mic_passthrough", "\"off\"", "mic_passthrough takes true or false, not '\"off\"'"},
        SettingCase{"TruthFromNumber", "mic_passthrough", "0", "mic_passthrough takes true or false, not '0'"},
        // The value lands in a document: a second key or a second value must not get in with it.
        SettingCase{"SecondKeySmuggled", "record_length", "1, \"pitch_up\": \"x\"",
                    "record_length takes a number (seconds), not '1, \"pitch_up\": \"x\"'"},
        SettingCase{"TwoValues", "record_length", "1 2", "record_length takes a number (seconds), not '1 2'"},
        SettingCase{"Empty", "record_length", "", "record_length takes a number (seconds), not ''"},
        SettingCase{"NotJson", "pitch_up", "NaN", "pitch_up takes a whole number (semitones), not 'NaN'"},
        SettingCase{"LoudnessTargetOff", "loudness_target_lufs", "null", std::nullopt},
        SettingCase{"LoudnessTarget", "loudness_target_lufs", "-18", std::nullopt},
        SettingCase{"LoudnessTargetAboveFullScale", "loudness_target_lufs", "6",
                    "loudness_target_lufs takes a number of LUFS from -70 to 0, or null for off: 6 is not a level (a "
                    "number of LUFS from -70 to 0)"},
        SettingCase{"CeilingIsNeverOff", "true_peak_ceiling_db", "null",
                    "true_peak_ceiling_db takes a number of dBTP from -70 to 0: cannot convert null to float"}),
    [](const auto& info) { return std::string(info.param.name); });

// The loudness target and its ceiling, read after the seven settings: a target of null or none is
// off, and a level outside -70 ... 0 is refused like a value that cannot be converted, keeping the
// previous value of that setting and of the ones after it.
struct LoudnessCase {
  const char* name;
  const char* file;
  double target;  // NaN: off
  // Expected ceiling; the cases expect -1.0 when the key is absent from an accepted document.
  double ceiling;
  std::string line;  // "" for none
};

class LoudnessSettings : public ::testing::TestWithParam<LoudnessCase>, public ConfigFixture {};

// Seeds -23 and -2 so refused values can be told apart from the off target and the -1.0 ceiling
// that an accepted document without these keys leaves.
TEST_P(LoudnessSettings, AreReadOrRefused) {
  const LoudnessCase& c = GetParam();
  state().config.settings.loudness_target_lufs.store(-23.0);
  state().config.settings.true_peak_ceiling_db.store(-2.0);
  write("config.json", c.file);

  load_record_length(state().config, state().reporter);

  // same() lets an expected NaN (off) match a stored NaN.
  EXPECT_TRUE(same(state().config.settings.loudness_target_lufs.load(), c.target))
      << state().config.settings.loudness_target_lufs.load();
  EXPECT_EQ(state().config.settings.true_peak_ceiling_db.load(), c.ceiling);
  const std::vector<std::string> lines = state().reporter.take_all();
  if (c.line.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
}

// TargetAboveFullScale also gives a valid ceiling, yet the ceiling keeps -2 because the refused
// target stops the read before it; CeilingNull keeps the target it read.
INSTANTIATE_TEST_SUITE_P(
    Documents, LoudnessSettings,
    ::testing::Values(
        LoudnessCase{"AbsentIsOff", "{}", kNaN, -1.0, ""},
        LoudnessCase{"NullIsOff", R"({"loudness_target_lufs": null})", kNaN, -1.0, ""},
        LoudnessCase{"TargetAndCeiling", R"({"loudness_target_lufs": -18, "true_peak_ceiling_db": -3.5})", -18.0, -3.5,
                     ""},
        LoudnessCase{"NumberText", R"({"loudness_target_lufs": " -16.5 "})", -16.5, -1.0, ""},
        LoudnessCase{"TargetAboveFullScale", R"({"loudness_target_lufs": 3, "true_peak_ceiling_db": -3})", -23.0, -2.0,
                     "Config load error: loudness_target_lufs: 3 is not a level (a number of LUFS from -70 to 0)"},
        LoudnessCase{"TargetBelowTheGate", R"({"loudness_target_lufs": -90})", -23.0, -2.0,
                     "Config load error: loudness_target_lufs: -90 is not a level (a number of LUFS from -70 to 0)"},
        LoudnessCase{"TargetNotANumber", R"({"loudness_target_lufs": "loud"})", -23.0, -2.0,
                     "Config load error: loudness_target_lufs: could not convert string to float: 'loud'"},
        LoudnessCase{"CeilingNull", R"({"loudness_target_lufs": -18, "true_peak_ceiling_db": null})", -18.0, -2.0,
                     "Config load error: true_peak_ceiling_db: cannot convert null to float"},
        LoudnessCase{"CeilingNaNText", R"({"loudness_target_lufs": -18, "true_peak_ceiling_db": "nan"})", -18.0, -2.0,
                     "Config load error: true_peak_ceiling_db: nan is not a level (a number of dBTP from -70 to 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixture test for a config.json that exists but cannot be read as a file.
class ConfigFile : public ::testing::Test, public ConfigFixture {};

TEST_F(ConfigFile, UnreadableFileIsReportedAndTheProfileStepStillRuns) {
  // A directory named config.json makes the read fail while the path still exists.
  std::filesystem::create_directory(appdir() / "config.json");
  store(state().config.settings, kPrevious);

  load_record_length(state().config, state().reporter);

  std::vector<std::string> lines = state().reporter.take_all();
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 returns 0 only when the line starts with the prefix; the rest of the
  // line may vary.
  EXPECT_EQ(lines[0].rfind("Config load error: cannot read ", 0), 0u) << lines[0];
  EXPECT_EQ(read(state().config.settings), kPrevious);
  // The read failure must not stop the profile step.
  EXPECT_EQ(bank_dir(), bank("profile_1_data"));
}

// Either file of the configuration replaced by something that is no small regular file: the
// read returns at once with the error rules of that file, and nothing else changes.
class OddConfigFile : public ::testing::TestWithParam<std::tuple<std::string, testing::OddFile>>,
                      public ConfigFixture {};

// Makes the odd file with a size one byte past that file's limit, checks that the load returns
// promptly rather than blocking, then checks that no setting changed.
TEST_P(OddConfigFile, IsRefusedWithoutWaitingOrFilling) {
  const auto& [name, kind] = GetParam();
  const bool is_config = name == "config.json";
  const auto path = appdir() / name;
  // A profile of 2 lets the test see that the profile step still ran after config.json was
  // refused.
  if (is_config) write("active_profile.txt", "2");
  make_odd_file(path, kind, (is_config ? kMaxConfigBytes : kMaxActiveProfileBytes) + 1);
  // make_odd_file may skip the test where a kind cannot be made; a skip inside a helper does not
  // return from the test body, so it is checked here.
  if (::testing::Test::IsSkipped()) return;
  store(state().config.settings, kPrevious);

  EXPECT_TRUE(testing::returns_promptly([this] { load_record_length(state().config, state().reporter); }, path))
      << "the read hung";

  EXPECT_EQ(read(state().config.settings), kPrevious);
  const std::vector<std::string> lines = state().reporter.take_all();
  if (is_config) {
    // config.json was refused with one error line, and active_profile.txt still chose profile 2.
    EXPECT_EQ(bank_dir(), bank("profile_2_data"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Config load error: " + testing::odd_file_refusal(path, kind, kMaxConfigBytes));
  } else {
    // An odd active_profile.txt is passed over without a line, and profile 1 is used.
    EXPECT_EQ(bank_dir(), bank("profile_1_data"));
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

// Every kind is tried on both files, making eight tests.
INSTANTIATE_TEST_SUITE_P(
    Files, OddConfigFile,
    ::testing::Combine(::testing::Values("config.json", "active_profile.txt"),
                       ::testing::Values(testing::OddFile::kFifo, testing::OddFile::kDevZero,
                                         testing::OddFile::kDirectory, testing::OddFile::kOversized)),
    [](const auto& info) {
      // gtest test names may hold only letters, digits and underscores, so the file name is
      // replaced by a word here.
      std::string file = std::get<0>(info.param) == "config.json" ? "ConfigJson" : "ActiveProfile";
      return file + testing::odd_file_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace wendrel::config_test
