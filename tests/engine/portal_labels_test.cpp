/*
 * Checks that setting up hotkeys gives the hotkey service a label for each binding, under three
 * hotkey maps. LabelRecordingService logs each labelled add and still registers it through the
 * base add, so refusals keep working. For each case the fixture builds a fresh engine state in a
 * test folder. It can make the service refuse keypad-digit texts, and it installs a hotkey
 * provider that returns the case's map, or no provider at all. The test calls setup_hotkeys and
 * reads the labels in the order they were added: 60 slot bindings, then stop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/hotkey_binding.h"
#include "tests/support/recording_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

// Records the label of every hotkey the service accepted.
class LabelRecordingService : public wendrel::testing::RecordingHotkeyService {
 public:
  void add_labelled(const std::string& text, const HotkeyLabel& label, std::function<void()> callback,
                    bool suppress) override {
    // Registers through the base add before recording, so an add that throws leaves no label
    // behind.
    add(text, std::move(callback), suppress);
    labels.emplace_back(text, label);
  }
  std::vector<std::pair<std::string, HotkeyLabel>> labels;
};

struct LabelCase {
  std::string name;
  std::optional<HotkeyMap> map;
  // When set, the service refuses every hotkey text that contains "+num ", which forces a
  // different key text for the slot bindings.
  bool refuse_keypad_digits;
  // Expected key text of the capture binding for slot 3, as the service received it.
  std::string capture_3_text;
  std::string stop_text;
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class BindingPassLabels : public ::testing::TestWithParam<LabelCase> {
 protected:
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_labels");
    service_ = std::make_shared<LabelRecordingService>();
    if (GetParam().refuse_keypad_digits)
      service_->refuse = [](const std::string& t) { return t.find("+num ") != std::string::npos; };
    state_ = &reset_engine_state_for_tests(dir_, std::make_shared<AudioDeviceDouble>(), service_);
    // The map is copied into the provider lambda, so each call returns the case's map; a case
    // without a map clears the provider instead.
    const std::optional<HotkeyMap> map = GetParam().map;
    if (map)
      set_hotkey_provider([map] { return map; });
    else
      set_hotkey_provider(nullptr);
  }
  void TearDown() override {
    // Clears the provider so a later test does not see this case's map.
    set_hotkey_provider(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<LabelRecordingService> service_;
  EngineState* state_ = nullptr;
};

// Ids name what a hotkey does, whatever its keys, so a desktop keeps the user's keys for them.
TEST_P(BindingPassLabels, NameWhatEachHotkeyDoesWhateverItsKeys) {
  setup_hotkeys((*state_));
  const auto& labels = service_->labels;
  // 61 is 10 slots times 6 actions, plus one stop binding at the end.
  ASSERT_EQ(labels.size(), 61u);

  const std::vector<std::string> actions = {"capture", "play", "pitch_down", "pitch_up", "reverse", "local"};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 60; ++i) {
    // Ids cycle through the six actions for each slot in turn; for example i = 19 gives actions[1]
    // + "_3", which is "play_3".
    EXPECT_EQ(labels[i].second.id, actions[i % 6] + "_" + std::to_string(i / 6));
    ids.insert(labels[i].second.id);
  }
  EXPECT_EQ(ids.size(), 60u);

  const std::vector<std::string> slot_3 = {
      "Capture the last seconds into slot 3", "Play slot 3", "Play slot 3 pitched down", "Play slot 3 pitched up",
      "Play slot 3 reversed", "Play slot 3 on the headset only"};
  // Slot 3's six bindings sit at 18 to 23, since 3 * 6 = 18.
  for (std::size_t a = 0; a < 6; ++a) EXPECT_EQ(labels[18 + a].second.description, slot_3[a]);

  EXPECT_EQ(labels[18].first, GetParam().capture_3_text);
  EXPECT_EQ(labels[60].first, GetParam().stop_text);
  EXPECT_EQ(labels[60].second.id, "stop");
  EXPECT_EQ(labels[60].second.description, "Stop playback");
}

INSTANTIATE_TEST_SUITE_P(
    Maps, BindingPassLabels,
    ::testing::Values(LabelCase{"defaults", std::nullopt, false, "num add+num 3", "F10"},
                    LabelCase{"keypad_digits_refused", std::nullopt, true, "num add+3", "F10"},
                    LabelCase{"custom_keys", HotkeyMap{{"capture", "ctrl+alt"}, {"stop", "F9"}}, false,
                              "ctrl+alt+num 3", "F9"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wendrel
