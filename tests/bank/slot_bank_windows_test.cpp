// Saving over a slot file that the user (or a sync tool) marked hidden, read-only or system:
// Windows refuses to replace such a file until its attributes are reset. Nor does it replace a
// file that another program (a virus scanner, a player, a reload of the bank) holds open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bank/file_attributes.h"
#include "bank/slot_bank.h"
#include "bank/slot_file.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "tests/bank/wav_test_files.h"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr DWORD kSpecialAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;

struct AttributeCase {
  std::string name;
  DWORD attributes;
};

class MarkedSlotFile : public ::testing::TestWithParam<AttributeCase> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fs::temp_directory_path() / ("wendrel_slot_attributes_" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "bank");
    reset_engine_state_for_tests(root_, make_audio_device_double(), nullptr);
    engine().config.bank_dir.store_value(root_ / "bank");
    std::ofstream(engine().bank.path(3), std::ios::binary) << "an older take";
    ASSERT_TRUE(SetFileAttributesW(engine().bank.path(3).c_str(), GetParam().attributes));
    ASSERT_EQ(GetFileAttributesW(engine().bank.path(3).c_str()) & kSpecialAttributes, GetParam().attributes);
  }
  void TearDown() override {
    SetFileAttributesW((root_ / "bank" / "slot3.wav").c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
};

TEST_P(MarkedSlotFile, SaveSucceedsAndLeavesAPlainFile) {
  engine().bank.set(3, make_clip({0.5f, -0.25f}));
  engine().bank.save(3);
  EXPECT_THAT(engine().reporter.take_all(), ElementsAre("Saved slot 3"));

  const DWORD after = GetFileAttributesW(engine().bank.path(3).c_str());
  ASSERT_NE(after, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(after & kSpecialAttributes, 0u) << "attributes left: " << after;
  EXPECT_EQ(engine().bank.mtime(3), file_mtime_seconds(engine().bank.path(3)));

  engine().bank.set(3, nullptr);
  engine().bank.load();
  ASSERT_NE(engine().bank.get(3), nullptr);
  EXPECT_THAT(*engine().bank.get(3), ElementsAre(16383.0f / 32767.0f, -8191.0f / 32767.0f));
}

// Wine, unlike Windows, lets a rename replace a read-only file, so the save above would pass there
// without the reset; this checks the reset on its own.
TEST_P(MarkedSlotFile, AttributeResetMakesAPlainFile) {
  reset_file_attributes(engine().bank.path(3));
  EXPECT_EQ(GetFileAttributesW(engine().bank.path(3).c_str()) & kSpecialAttributes, 0u);
  reset_file_attributes(root_ / "bank" / "missing.wav");  // ignored, like every failure of it
}

INSTANTIATE_TEST_SUITE_P(Attributes, MarkedSlotFile,
                         ::testing::Values(AttributeCase{"Hidden", FILE_ATTRIBUTE_HIDDEN},
                                           AttributeCase{"ReadOnly", FILE_ATTRIBUTE_READONLY},
                                           AttributeCase{"HiddenReadOnlySystem", kSpecialAttributes}),
                         [](const auto& info) { return info.param.name; });

struct HolderCase {
  std::string name;
  int held_ms;  // how long another program keeps slot 3 open once the save has begun; -1: throughout
  std::string line;
  friend void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }
};

class HeldSlotFile : public ::testing::TestWithParam<HolderCase> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("wendrel_slot_held_" + GetParam().name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "bank");
    reset_engine_state_for_tests(root_, make_audio_device_double(), nullptr);
    engine().config.bank_dir.store_value(root_ / "bank");
    std::ofstream(engine().bank.path(3), std::ios::binary) << "an older take";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
};

// Open for reading with the sharing a reader usually grants: others may read and write, but not
// rename or delete the file.
TEST_P(HeldSlotFile, SaveWaitsBrieflyForTheFileToClose) {
  const HANDLE held = CreateFileW(engine().bank.path(3).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread closer;
  if (GetParam().held_ms >= 0)
    closer = std::thread([held, ms = GetParam().held_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      CloseHandle(held);
    });
  engine().bank.set(3, make_clip({0.5f, -0.25f}));
  engine().bank.save(3);
  if (closer.joinable())
    closer.join();
  else
    CloseHandle(held);

  const std::vector<std::string> lines = engine().reporter.take_all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(GetParam().line, 0), 0u) << lines[0];
  bool temporary_left = false;
  for (const auto& entry : fs::directory_iterator(root_ / "bank"))
    temporary_left |= entry.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_FALSE(temporary_left);
  engine().bank.set(3, nullptr);
  engine().bank.load();
  if (GetParam().held_ms >= 0) {
    ASSERT_NE(engine().bank.get(3), nullptr);
    EXPECT_THAT(*engine().bank.get(3), ElementsAre(16383.0f / 32767.0f, -8191.0f / 32767.0f));
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldSlotFile,
                         ::testing::Values(HolderCase{"ForAMoment", 60, "Saved slot 3"},
                                           HolderCase{"Throughout", -1, "Save error: cannot replace "}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wendrel
