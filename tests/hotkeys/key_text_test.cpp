/*
 * Tests that hotkey text parses into a set of physical keys, and that every key's name parses back
 * to that key. Each parameterized case compares the parser's result with a KeySet built by keys.
 * The cases cover the engine's names, modifier aliases, letter case and spacing, and key order;
 * since the result is a set, "num 3+num add" equals "num add+num 3". Rejected texts must raise a
 * HotkeyError whose message quotes the text.
 */
#include "hotkeys/key_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkeys/hotkey_service.h"

namespace wendrel {
namespace {

// Builds the expected KeySet from a list of keys.
KeySet keys(std::initializer_list<Key> list) {
  KeySet s;
  for (Key k : list) s.insert(k);
  return s;
}

struct ParseCase {
  std::string text;
  KeySet expected;
};

// Prints the text in quotes, so leading and trailing spaces in a failing case stay visible.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParsesKeyText : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsesKeyText, IntoItsPhysicalKeys) { EXPECT_EQ(parse_key_text(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    EngineNames, ParsesKeyText,
    testing::Values(ParseCase{"num add", keys({Key::kNumAdd})}, ParseCase{"num enter", keys({Key::kNumEnter})},
                    ParseCase{"num divide", keys({Key::kNumDivide})},
                    ParseCase{"num multiply", keys({Key::kNumMultiply})},
                    ParseCase{"num subtract", keys({Key::kNumSubtract})},
                    ParseCase{"num decimal", keys({Key::kNumDecimal})}, ParseCase{"num 0", keys({Key::kNum0})},
                    ParseCase{"num 9", keys({Key::kNum9})}, ParseCase{"0", keys({Key::kDigit0})},
                    ParseCase{"9", keys({Key::kDigit9})}, ParseCase{"F1", keys({Key::kF1})},
                    ParseCase{"F10", keys({Key::kF10})}, ParseCase{"F24", keys({Key::kF24})},
                    ParseCase{"num add+num 3", keys({Key::kNumAdd, Key::kNum3})},
                    ParseCase{"num add+3", keys({Key::kNumAdd, Key::kDigit3})},
                    ParseCase{"ctrl+alt+num 3", keys({Key::kCtrl, Key::kAlt, Key::kNum3})}));

INSTANTIATE_TEST_SUITE_P(
    ModifiersAndAliases, ParsesKeyText,
    testing::Values(ParseCase{"ctrl", keys({Key::kCtrl})}, ParseCase{"control", keys({Key::kCtrl})},
                    ParseCase{"alt", keys({Key::kAlt})}, ParseCase{"shift", keys({Key::kShift})},
                    ParseCase{"windows", keys({Key::kWindows})}, ParseCase{"win", keys({Key::kWindows})},
                    ParseCase{"super", keys({Key::kWindows})}, ParseCase{"cmd", keys({Key::kWindows})},
                    ParseCase{"a", keys({Key::kA})}, ParseCase{"z", keys({Key::kZ})},
                    ParseCase{"space", keys({Key::kSpace})}, ParseCase{"enter", keys({Key::kEnter})},
                    ParseCase{"return", keys({Key::kEnter})}, ParseCase{"esc", keys({Key::kEscape})},
                    ParseCase{"escape", keys({Key::kEscape})}, ParseCase{"tab", keys({Key::kTab})},
                    ParseCase{"backspace", keys({Key::kBackspace})}));

// Names ignore letter case, and extra spaces or tabs around names and around the plus sign are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    CaseAndSpacing, ParsesKeyText,
    testing::Values(ParseCase{"NUM ADD", keys({Key::kNumAdd})}, ParseCase{"Num Enter", keys({Key::kNumEnter})},
                    ParseCase{"f10", keys({Key::kF10})}, ParseCase{"A", keys({Key::kA})},
                    ParseCase{"  num   add \t+ num 3 ", keys({Key::kNumAdd, Key::kNum3})},
                    ParseCase{"Ctrl + ALT", keys({Key::kCtrl, Key::kAlt})},
                    ParseCase{"num 3+num add", keys({Key::kNumAdd, Key::kNum3})}));

TEST(KeyName, EveryKeyHasANameThatParsesBackToIt) {
  // Casts every index below kKeyCount to a Key, so each enumerator in that range is checked.
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    Key k = static_cast<Key>(i);
    // Names the key in any failure from this round.
    SCOPED_TRACE(std::string(key_name(k)));
    EXPECT_EQ(parse_key_text(key_name(k)), keys({k}));
  }
}

class RejectsKeyText : public testing::TestWithParam<std::string> {};

TEST_P(RejectsKeyText, WithAnErrorNamingTheText) {
  try {
    parse_key_text(GetParam());
    FAIL() << "parsed";
  } catch (const HotkeyError& e) {
    // The message must contain the rejected text in single quotes, for example 'F25'.
    EXPECT_THAT(e.what(), testing::HasSubstr("'" + GetParam() + "'"));
  }
}

// Rejected texts include empty parts around a plus sign, names with no space ("num3"), F keys
// outside 1 to 24, a keypad digit of 10, unknown names, and any key repeated, even through an
// alias or a change of case ("ctrl+control", "a+A").
INSTANTIATE_TEST_SUITE_P(Texts, RejectsKeyText,
                         testing::Values("", "   ", "+", "++", "num add+", "+F10", "num add++num 3", "num plus",
                                         "num3", "numadd", "F0", "F25", "num 10", "ctrl+control", "a+A",
                                         "num add+NUM ADD", "left ctrl", "é"));

}  // namespace
}  // namespace wendrel
