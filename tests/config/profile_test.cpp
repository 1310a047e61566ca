/*
 * Tests how the profile named in active_profile.txt picks the bank directory, and how that step is
 * ordered against applying config.json and rebinding hotkeys. ProfileFile runs load_record_length
 * once for each file content and expects the named directory to exist with nothing reported.
 * Profile checks repeated loads, a profile switch and the order reload_config keeps.
 * BankCreationFails blocks the creation of profile 3's folder during SetUp, then expects the
 * filesystem_error to reach the caller while the new path is already stored.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "config/config.h"
#include "tests/config/config_fixture.h"

namespace wendrel::config_test {
namespace {

// One case of active_profile.txt: name becomes the test's suffix, file is written byte for byte
// when it holds a value, and directory is the bank folder the load must choose.
struct ProfileCase {
  const char* name;
  std::optional<std::string> file;  // none: no active_profile.txt
  std::string directory;
};

// Lets gtest print a failing case by its name rather than as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ProfileCase& c) { return os << c.name; }

class ProfileFile : public ::testing::TestWithParam<ProfileCase>, public ConfigFixture {};

TEST_P(ProfileFile, ChoosesTheBankDirectory) {
  // Writing nothing for an unset file is what makes "Missing" differ from "Empty", though both
  // expect profile_1_data.
  if (GetParam().file) write("active_profile.txt", *GetParam().file);

  load_record_length(state().config, state().reporter);

  EXPECT_EQ(bank_dir(), bank(GetParam().directory));
  EXPECT_TRUE(std::filesystem::is_directory(bank(GetParam().directory)));
  // No case reports anything, so unreadable content falls back to profile 1 silently rather than
  // through the reporter.
  EXPECT_FALSE(state().reporter.pending());
}

// Twenty digits already exceed the largest unsigned 64-bit value, so forty show the number is
// carried through as text: the expected name repeats all 40 digits.
const std::string k40Digits = "1234567890123456789012345678901234567890";

// Accepted contents lose surrounding whitespace, leading zeros and a plus sign, and "-0" becomes
// 0, so "007" gives profile_7_data while "-2" keeps its sign; a byte order mark, an inner space, a
// fraction, invalid UTF-8 or an embedded NUL falls back to profile_1_data.
INSTANTIATE_TEST_SUITE_P(
    Files, ProfileFile,
    ::testing::Values(ProfileCase{"Missing", std::nullopt, "profile_1_data"},
                      ProfileCase{"SpaceDigitLineBreak", " 3\n", "profile_3_data"},
                      ProfileCase{"Zero", "0", "profile_0_data"},
                      ProfileCase{"LeadingZeros", "007", "profile_7_data"},
                      ProfileCase{"Negative", "-2", "profile_-2_data"},
                      ProfileCase{"PlusSign", "+5", "profile_5_data"},
                      ProfileCase{"NegativeZero", "\t-0 \r\n", "profile_0_data"},
                      ProfileCase{"FortyDigits", k40Digits + "\n", "profile_" + k40Digits + "_data"},
                      ProfileCase{"UnicodeSpaces", "\xC2\xA0" "4\xE3\x80\x80", "profile_4_data"},
                      ProfileCase{"Empty", "", "profile_1_data"},
                      ProfileCase{"OnlySpace", " \n", "profile_1_data"},
                      ProfileCase{"Word", "abc", "profile_1_data"},
                      ProfileCase{"Fraction", "2.5", "profile_1_data"},
                      ProfileCase{"SignWithoutDigits", "-", "profile_1_data"},
                      ProfileCase{"InnerSpace", "1 2", "profile_1_data"},
                      ProfileCase{"ByteOrderMark", "\xEF\xBB\xBF" "3", "profile_1_data"},
                      ProfileCase{"InvalidUtf8", "3\xFF", "profile_1_data"},
                      ProfileCase{"NulByte", std::string("3\0", 2), "profile_1_data"}),
    [](const auto& info) { return std::string(info.param.name); });

class Profile : public ::testing::Test, public ConfigFixture {};

// Two more loads with unchanged files must keep the same bank directory, its contents and the
// settings as read: record_length lands in play_seconds, a 30-digit pitch_up keeps every digit as
// decimal text, and a mic_passthrough of 0 reads as false.
TEST_F(Profile, RepeatedLoadsWithUnchangedFilesChangeNothing) {
  write("active_profile.txt", "2\n");
  write("config.json", R"({"record_length": 4.5, "pitch_up": 123456789012345678901234567890, "mic_passthrough": 0})");
  load_record_length(state().config, state().reporter);
  const auto first_bank = bank_dir();
  // A folder inside the bank shows whether a later load deletes or recreates the directory; it
  // must survive both reloads.
  std::filesystem::create_directories(first_bank / "keep");

  load_record_length(state().config, state().reporter);
  load_record_length(state().config, state().reporter);

  EXPECT_EQ(bank_dir(), bank("profile_2_data"));
  EXPECT_EQ(bank_dir(), first_bank);
  EXPECT_TRUE(std::filesystem::is_directory(first_bank / "keep"));
  EXPECT_EQ(state().config.settings.play_seconds.load(), 4.5);
  EXPECT_EQ(state().config.settings.pitch_up.load()->decimal(), "123456789012345678901234567890");
  EXPECT_FALSE(state().config.settings.mic_passthrough.load());
  EXPECT_FALSE(state().reporter.pending());
}

// Switching from profile 1 to 2 points bank_dir at the new folder and leaves the old one on disk.
TEST_F(Profile, SwitchingTheProfileMovesTheBankDirectory) {
  write("active_profile.txt", "1");
  load_record_length(state().config, state().reporter);
  write("active_profile.txt", "2");
  load_record_length(state().config, state().reporter);
  EXPECT_EQ(bank_dir(), bank("profile_2_data"));
  EXPECT_TRUE(std::filesystem::is_directory(bank("profile_1_data")));
  EXPECT_TRUE(std::filesystem::is_directory(bank("profile_2_data")));
}

// The bank directory cannot be made; the error reaches the caller with the new path stored.
enum class Obstacle { kFileAtTheBankPath, kFileAtAParent, kReadOnlyParent };

// Each parameter blocks the creation of profile 3's bank folder in its own way, so every test
// below starts with a directory that cannot be made.
class BankCreationFails : public ::testing::TestWithParam<Obstacle>, public ConfigFixture {
 protected:
  void SetUp() override {
    write("active_profile.txt", "3");
    const auto profiles = appdir() / "profiles";
    switch (GetParam()) {
      case Obstacle::kFileAtTheBankPath:
        std::filesystem::create_directories(profiles);
        write("profiles/profile_3_data", "not a folder");
        break;
      case Obstacle::kFileAtAParent:
        write("profiles", "not a folder");
        break;
      case Obstacle::kReadOnlyParent:
#ifdef _WIN32
        GTEST_SKIP() << "Windows lets files be created in a folder marked read-only";
#else
        // Root ignores permission bits, so this variant says nothing there.
        if (::geteuid() == 0) GTEST_SKIP() << "running as root: a read-only folder does not stop root";
#endif
        std::filesystem::create_directories(profiles);
        // Read and execute only: the owner can enter the folder but not add entries, so the bank
        // folder cannot be created inside it.
        std::filesystem::permissions(profiles, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        break;
    }
  }
  // Gives the owner full rights back so the tree can be removed; the error_code overload keeps
  // TearDown quiet when profiles does not exist, as after a skip.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(appdir() / "profiles", std::filesystem::perms::owner_all, ec);
  }
};

TEST_P(BankCreationFails, ProfileStepPassesTheErrorOn) {
  // The throw comes from the creation attempt, yet bank_dir already names profile_3_data, so the
  // path is stored before the directory is made.
  EXPECT_THROW(profile_step(state().config), std::filesystem::filesystem_error);
  EXPECT_EQ(bank_dir(), bank("profile_3_data"));
}

// The settings of config.json must be in place even though the profile step throws afterward, and
// the error's path1 names the folder that could not be made.
TEST_P(BankCreationFails, LoadRecordLengthStoresTheSettingsFirst) {
  write("config.json", R"({"pitch_down": 11})");
  try {
    load_record_length(state().config, state().reporter);
    // ADD_FAILURE rather than FAIL, so the checks after the try block still run when nothing is
    // thrown.
    ADD_FAILURE() << "no error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.path1(), bank("profile_3_data"));
  }
  EXPECT_EQ(state().config.settings.pitch_down.load()->decimal(), "11");
  EXPECT_EQ(bank_dir(), bank("profile_3_data"));
}

TEST_P(BankCreationFails, ReloadConfigStopsBeforeTheConfigurationAndHotkeys) {
  write("config.json", R"({"pitch_down": 11})");
  int rebinds = 0;
  EXPECT_THROW(reload_config(state().config, state().reporter, [&] { ++rebinds; }), std::filesystem::filesystem_error);
  // pitch_down keeps the value it had before the call, so the profile step throws before the new
  // configuration is applied, and the rebind callback never runs.
  EXPECT_EQ(state().config.settings.pitch_down.load()->decimal(), "4");
  EXPECT_EQ(rebinds, 0);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, BankCreationFails,
                         ::testing::Values(Obstacle::kFileAtTheBankPath, Obstacle::kFileAtAParent,
                                           Obstacle::kReadOnlyParent),
                         [](const auto& info) {
                           // Turns each obstacle into a test name suffix; the trailing return is
                           // reached only by a value outside the three enumerators.
                           switch (info.param) {
                             case Obstacle::kFileAtTheBankPath: return "FileAtTheBankPath";
                             case Obstacle::kFileAtAParent: return "FileAtAParent";
                             case Obstacle::kReadOnlyParent: return "ReadOnlyParent";
                           }
                           return "";
                         });

// A bad replay_volume is reported as the only message but does not stop the rest: pitch_up 6 and
// profile 5 are both in place when the rebind callback runs.
TEST_F(Profile, ReloadConfigRebindsAfterTheSettingsAndAfterAConfigError) {
  write("active_profile.txt", "5");
  write("config.json", R"({"pitch_up": 6, "replay_volume": "loud"})");
  std::string seen;
  reload_config(state().config, state().reporter, [&] {
    // Read inside the callback, this captures what was stored at the moment of rebinding, showing
    // that the rebind comes after both the settings and the bank directory.
    seen = state().config.settings.pitch_up.load()->decimal() + " " + bank_dir().filename().string();
  });

  EXPECT_EQ(seen, "6 profile_5_data");
  EXPECT_EQ(state().reporter.take_all(),
            std::vector<std::string>{"Config load error: replay_volume: invalid literal for int: 'loud'"});
}

}  // namespace
}  // namespace wendrel::config_test
