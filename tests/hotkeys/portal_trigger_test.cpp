/*
 * Tests how hotkey texts map to the desktop portal's shortcut trigger syntax and to shortcut ids.
 * Parameterised cases cover each key name alone, combinations, and modifier-only texts that get no
 * trigger. Further tests check that each Key has a distinct, non-empty portal name and that the
 * four modifier keys are modifiers. They also check that both functions reject the same unparsable
 * texts and how ids are built.
 */
#include "hotkeys/portal_trigger.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {
namespace {

// A text as a user might write it, and the trigger portal_trigger should return for it.
struct TriggerCase {
  std::string text;
  std::optional<std::string> trigger;  // nullopt: no trigger can express it
};

// Lets gtest show a failing case as its quoted text rather than as raw bytes.
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class PortalTrigger : public testing::TestWithParam<TriggerCase> {};

// The cases expect case-insensitive key names with letters output in lower case ("Z" gives "z"),
// and aliases (enter/return, control/ctrl, win/super/cmd/windows) sharing one trigger name.
// Modifiers are always ordered CTRL, ALT, SHIFT, LOGO, wherever they appear: "a+shift" gives
// "SHIFT+a". Other keys keep the text's order.
TEST_P(PortalTrigger, IsTheShortcutsSyntaxOfTheKeyText) { EXPECT_EQ(portal_trigger(GetParam().text), GetParam().trigger); }

// Every key name the engine knows, alone, with the keysym name the desktop expects.
INSTANTIATE_TEST_SUITE_P(
    EveryKeyName, PortalTrigger,
    testing::Values(
        TriggerCase{"num add", "KP_Add"}, TriggerCase{"num enter", "KP_Enter"}, TriggerCase{"num divide", "KP_Divide"},
        TriggerCase{"num multiply", "KP_Multiply"}, TriggerCase{"num subtract", "KP_Subtract"},
        TriggerCase{"num decimal", "KP_Decimal"}, TriggerCase{"num 0", "KP_0"}, TriggerCase{"num 1", "KP_1"},
        TriggerCase{"num 2", "KP_2"}, TriggerCase{"num 3", "KP_3"}, TriggerCase{"num 4", "KP_4"},
        TriggerCase{"num 5", "KP_5"}, TriggerCase{"num 6", "KP_6"}, TriggerCase{"num 7", "KP_7"},
        TriggerCase{"num 8", "KP_8"}, TriggerCase{"num 9", "KP_9"}, TriggerCase{"0", "0"}, TriggerCase{"1", "1"},
        TriggerCase{"2", "2"}, TriggerCase{"3", "3"}, TriggerCase{"4", "4"}, TriggerCase{"5", "5"},
        TriggerCase{"6", "6"}, TriggerCase{"7", "7"}, TriggerCase{"8", "8"}, TriggerCase{"9", "9"},
        TriggerCase{"F1", "F1"}, TriggerCase{"F2", "F2"}, TriggerCase{"F3", "F3"}, TriggerCase{"F4", "F4"},
        TriggerCase{"F5", "F5"}, TriggerCase{"F6", "F6"}, TriggerCase{"F7", "F7"}, TriggerCase{"F8", "F8"},
        TriggerCase{"F9", "F9"}, TriggerCase{"F10", "F10"}, TriggerCase{"F11", "F11"}, TriggerCase{"F12", "F12"},
        TriggerCase{"F13", "F13"}, TriggerCase{"F14", "F14"}, TriggerCase{"F15", "F15"}, TriggerCase{"F16", "F16"},
        TriggerCase{"F17", "F17"}, TriggerCase{"F18", "F18"}, TriggerCase{"F19", "F19"}, TriggerCase{"F20", "F20"},
        TriggerCase{"F21", "F21"}, TriggerCase{"F22", "F22"}, TriggerCase{"F23", "F23"}, TriggerCase{"F24", "F24"},
        TriggerCase{"a", "a"}, TriggerCase{"b", "b"}, TriggerCase{"c", "c"}, TriggerCase{"d", "d"},
        TriggerCase{"e", "e"}, TriggerCase{"f", "f"}, TriggerCase{"g", "g"}, TriggerCase{"h", "h"},
        TriggerCase{"i", "i"}, TriggerCase{"j", "j"}, TriggerCase{"k", "k"}, TriggerCase{"l", "l"},
        TriggerCase{"m", "m"}, TriggerCase{"n", "n"}, TriggerCase{"o", "o"}, TriggerCase{"p", "p"},
        TriggerCase{"q", "q"}, TriggerCase{"r", "r"}, TriggerCase{"s", "s"}, TriggerCase{"t", "t"},
        TriggerCase{"u", "u"}, TriggerCase{"v", "v"}, TriggerCase{"w", "w"}, TriggerCase{"x", "x"},
        TriggerCase{"y", "y"}, TriggerCase{"Z", "z"}, TriggerCase{"space", "space"}, TriggerCase{"enter", "Return"},
        TriggerCase{"return", "Return"}, TriggerCase{"esc", "Escape"}, TriggerCase{"escape", "Escape"},
        TriggerCase{"tab", "Tab"}, TriggerCase{"backspace", "BackSpace"}, TriggerCase{"ctrl+a", "CTRL+a"},
        TriggerCase{"control+a", "CTRL+a"}, TriggerCase{"alt+a", "ALT+a"}, TriggerCase{"shift+a", "SHIFT+a"},
        TriggerCase{"windows+a", "LOGO+a"}, TriggerCase{"win+a", "LOGO+a"}, TriggerCase{"super+a", "LOGO+a"},
        TriggerCase{"cmd+a", "LOGO+a"}));

// Combinations: modifiers first in one fixed order, other keys in the text's order.
INSTANTIATE_TEST_SUITE_P(
    Combinations, PortalTrigger,
    testing::Values(TriggerCase{"num add+num 3", "KP_Add+KP_3"}, TriggerCase{"  Num   ADD + num 3 ", "KP_Add+KP_3"},
                    TriggerCase{"num 3+num add", "KP_3+KP_Add"}, TriggerCase{"num enter+3", "KP_Enter+3"},
                    TriggerCase{"ctrl+alt+a", "CTRL+ALT+a"}, TriggerCase{"alt+ctrl+a", "CTRL+ALT+a"},
                    TriggerCase{"ctrl+alt+num 3", "CTRL+ALT+KP_3"}, TriggerCase{"a+shift", "SHIFT+a"},
                    TriggerCase{"windows+shift+alt+ctrl+F10", "CTRL+ALT+SHIFT+LOGO+F10"}));

// A trigger needs a key besides the modifiers.
INSTANTIATE_TEST_SUITE_P(ModifiersAlone, PortalTrigger,
                         testing::Values(TriggerCase{"ctrl", std::nullopt}, TriggerCase{"ctrl+alt", std::nullopt},
                                         TriggerCase{"shift+win", std::nullopt},
                                         TriggerCase{"ctrl+alt+shift+super", std::nullopt}));

// Casts each index below kKeyCount to Key, taking the enumerators as the contiguous range from
// zero; a set as large as kKeyCount proves no two keys share a portal name.
TEST(PortalTriggerNames, EveryKeyHasOneAndOnlyModifiersAreModifiers) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    const Key k = static_cast<Key>(i);
    // key_name labels a failure with the key it concerns.
    EXPECT_FALSE(portal_key_name(k).empty()) << key_name(k);
    names.insert(portal_key_name(k));
  }
  EXPECT_EQ(names.size(), kKeyCount);
  // Checks only the four modifier keys and one ordinary key, not every key.
  for (Key k : {Key::kCtrl, Key::kAlt, Key::kShift, Key::kWindows}) EXPECT_TRUE(is_modifier_key(k));
  EXPECT_FALSE(is_modifier_key(Key::kNumAdd));
}

TEST(PortalTriggerNames, TextsThatCannotBeParsedAreRejected) {
  // An unknown name, an empty text, an empty part between two pluses, one modifier given twice
  // through an alias, and a trailing plus; both functions must refuse each of them.
  for (const char* text : {"num plus", "", "num add++num 3", "ctrl+control", "num add+"}) {
    EXPECT_THROW(portal_trigger(text), HotkeyError) << text;
    EXPECT_THROW(portal_shortcut_id(text), HotkeyError) << text;
  }
}

// An id joins the canonical key names in lower case, in the text's own order with no modifier
// reordering, and replaces spaces and pluses with underscores. For example, "Control + Win + A"
// gives "ctrl_windows_a", and stray spaces and letter case make no difference.
TEST(PortalShortcutId, IsTheCanonicalKeyNamesInTextOrder) {
  EXPECT_EQ(portal_shortcut_id("num add+num 3"), "num_add_num_3");
  EXPECT_EQ(portal_shortcut_id("  Num Add +NUM 3"), "num_add_num_3");
  EXPECT_EQ(portal_shortcut_id("Control + Win + A"), "ctrl_windows_a");
  EXPECT_EQ(portal_shortcut_id("F10"), "f10");
}

}  // namespace
}  // namespace wendrel
