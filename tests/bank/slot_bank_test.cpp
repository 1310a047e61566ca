/*
 * Tests the slot bank against real files in a per-test folder. The fixture resets the engine state
 * with an audio device double, points the configured bank directory at a fresh empty folder, and
 * then drives engine().bank's path, set, get, load, save and mtime while reading reporter lines
 * back. Load tests check that each slot file is loaded, emptied or reported on its own. Save tests
 * check the exact bytes written, that a failure keeps the old file, clip and time and leaves no
 * temporary, and that concurrent saves of one slot end with the newest clip on disk.
 */
#include "bank/slot_bank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "bank/slot_file.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "hotkeys/programmatic_hotkey_service.h"
#include "tests/bank/wav_test_files.h"
#include "tests/support/odd_files.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Bytes;

// Reads the whole file into bytes, for comparing with what a save wrote or what a load must leave
// alone.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes exact bytes, replacing any existing file, so tests can plant valid, cut or garbage slot
// files.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Builds a 16-bit mono 48 kHz PCM file, the format the bank saves, from integer samples written
// little-endian in two bytes each.
Bytes engine_file(const std::vector<std::int64_t>& values) {
  return test::riff({test::chunk("fmt ", test::fmt_body(1, 1, 48000, 16)), test::chunk("data", test::samples_le(values, 2))});
}

class SlotBank : public ::testing::Test {
 protected:
  // Each test gets its own folder and a freshly reset engine whose bank directory exists and is
  // empty, so no slot file or clip carries over between tests.
  void SetUp() override {
    root_ = test::make_test_folder("wendrel_slot_bank");
    reset_engine_state_for_tests(root_, make_audio_device_double(), std::make_shared<ProgrammaticHotkeyService>());
    bank_ = root_ / "bank";
    fs::create_directories(bank_);
    engine().config.bank_dir.store_value(bank_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // take_all drains the reporter, so each call returns only the lines reported since the previous
  // call.
  std::vector<std::string> lines() { return engine().reporter.take_all(); }
  Clip slot(int s) { return engine().bank.get(s); }
  double mtime(int s) { return engine().bank.mtime(s); }
  std::vector<std::string> bank_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bank_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Puts a one-sample clip with time 123.0 in every slot, so a load that empties or replaces a
  // slot, or leaves it alone, shows in get and mtime.
  void fill_all_slots() {
    for (int s = 0; s < SLOT_COUNT; ++s) {
      engine().bank.set(s, make_clip({0.5f}), 123.0);
    }
  }

  fs::path root_;
  fs::path bank_;
};

TEST_F(SlotBank, SlotPathJoinsTheBankDirectoryAndTheNumber) {
  EXPECT_EQ(engine().bank.path(0), bank_ / "slot0.wav");
  EXPECT_EQ(engine().bank.path(9), bank_ / "slot9.wav");
  EXPECT_EQ(engine().bank.path(12), bank_ / "slot12.wav");
}

TEST_F(SlotBank, UnsetBankDirectoryFailsPathAndLoadBeforeAnySlotChanges) {
  // Unsets the bank directory; path and load must then throw rather than fall back to some other
  // folder.
  engine().config.bank_dir.store(nullptr);
  fill_all_slots();
  EXPECT_THROW(engine().bank.path(0), std::runtime_error);
  try {
    engine().bank.load();
    FAIL() << "load_slots ran without a bank directory";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("bank directory is not set"));
  }
  // The throw comes before any slot is touched: every slot keeps its clip and its time 123.0, and
  // nothing is reported.
  for (int s = 0; s < SLOT_COUNT; ++s) {
    EXPECT_NE(slot(s), nullptr);
    EXPECT_EQ(mtime(s), 123.0);
  }
  EXPECT_THAT(lines(), ElementsAre());
}

TEST_F(SlotBank, EmptyBankEmptiesEverySlot) {
  fill_all_slots();
  // With no files at all, load empties every slot and sets its time to 0.0, so a slot without a
  // file never keeps a stale clip.
  engine().bank.load();
  for (int s = 0; s < SLOT_COUNT; ++s) {
    EXPECT_EQ(slot(s), nullptr) << s;
    EXPECT_EQ(mtime(s), 0.0) << s;
  }
  EXPECT_THAT(lines(), ElementsAre("Loaded 0 slot(s)"));
}

TEST_F(SlotBank, LoadsTheSlotsThatHaveFilesWithTheirTimes) {
  fill_all_slots();
  write_bytes(bank_ / "slot0.wav", engine_file({32767, -16383}));
  // A file whose data chunk has zero length, which load keeps as a non-null empty clip rather than
  // an empty slot.
  write_bytes(bank_ / "slot9.wav", engine_file({}));
#ifdef _WIN32
  // Windows keeps times since 1601; a known time shows the shift to the Unix epoch.
  constexpr double kSetTime = 1'000'000'000.0;
  fs::last_write_time(bank_ / "slot0.wav", std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                                               std::chrono::seconds{static_cast<long long>(kSetTime)}}));
#endif
  engine().bank.load();
  ASSERT_NE(slot(0), nullptr);
  // Decoding divides by 32767, so 32767 becomes exactly 1.0 and -16383 becomes -16383/32767.
  EXPECT_THAT(*slot(0), ElementsAre(1.0f, -16383.0f / 32767.0f));
  ASSERT_NE(slot(9), nullptr) << "a 0-frame file is a loaded, empty clip";
  EXPECT_TRUE(slot(9)->empty());
#ifdef _WIN32
  EXPECT_EQ(mtime(0), kSetTime) << "the time set on slot0.wav before loading";
#else
  struct stat st{};
  ASSERT_EQ(::stat((bank_ / "slot0.wav").c_str(), &st), 0);
  // The slot time is the file's modification time in seconds, with the nanoseconds as a fraction,
  // compared exactly.
  EXPECT_EQ(mtime(0), static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
#endif
  EXPECT_GT(mtime(9), 0.0);
  // Slots 1 to 8 were filled but have no file, so load clears them too.
  for (int s = 1; s < 9; ++s) {
    EXPECT_EQ(slot(s), nullptr) << s;
    EXPECT_EQ(mtime(s), 0.0) << s;
  }
  EXPECT_THAT(lines(), ElementsAre("Loaded 2 slot(s)"));
}

TEST_F(SlotBank, UnreadableFilesAreLoadErrorsOfTheirSlotOnly) {
  fill_all_slots();
  // Seven bytes with no RIFF header, for the "not a RIFF/WAVE file" error.
  const Bytes garbage = {'n', 'o', 't', ' ', 'w', 'a', 'v'};
  write_bytes(bank_ / "slot2.wav", garbage);
  Bytes cut = engine_file({1, 2, 3, 4});
  // Dropping the last two bytes leaves the data chunk shorter than its declared size.
  cut.resize(cut.size() - 2);
  write_bytes(bank_ / "slot3.wav", cut);
  // A directory named like a slot file is also a load error of that slot.
  fs::create_directory(bank_ / "slot4.wav");
  write_bytes(bank_ / "slot5.wav", engine_file({7}));
  // Errors come as one line per slot in slot order, then the count of slots that loaded; a failed
  // slot is emptied, not left with its old clip.
  engine().bank.load();
  const auto out = lines();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_THAT(out[0], StartsWith("Load error slot 2: not a RIFF/WAVE file"));
  EXPECT_THAT(out[1], StartsWith("Load error slot 3: "));
  EXPECT_THAT(out[1], HasSubstr("truncated"));
  EXPECT_THAT(out[2], StartsWith("Load error slot 4: "));
  EXPECT_EQ(out[3], "Loaded 1 slot(s)");
  for (int s : {2, 3, 4}) {
    EXPECT_EQ(slot(s), nullptr) << s;
    EXPECT_EQ(mtime(s), 0.0) << s;
  }
  EXPECT_NE(slot(5), nullptr);
  EXPECT_EQ(read_bytes(bank_ / "slot2.wav"), garbage) << "a failed load leaves the file as it was";
}

// A slot file that is no small regular file is a load error of its slot, at once, and stays as it is.
class OddSlotFile : public SlotBank, public ::testing::WithParamInterface<testing::OddFile> {};

TEST_P(OddSlotFile, IsALoadErrorOfItsSlotWithoutWaitingOrFilling) {
  const fs::path odd = bank_ / "slot0.wav";
  // The oversized kind is one byte over the slot file limit; a kind that cannot be made on this
  // system skips the test.
  make_odd_file(odd, GetParam(), kMaxSlotFileBytes + 1);
  if (IsSkipped()) return;
  // Recorded before the load so the end of the test can show that load neither replaced nor
  // removed the odd entry.
  const fs::file_type type = fs::symlink_status(odd).type();
  fill_all_slots();
  write_bytes(bank_ / "slot5.wav", engine_file({7}));

  // Reading a fifo with no writer blocks, and reading /dev/zero never reaches an end, so
  // returns_promptly checks that load turns such files down instead of waiting or filling memory.
  EXPECT_TRUE(testing::returns_promptly([] { engine().bank.load(); }, odd)) << "the load hung";

  EXPECT_THAT(lines(), ElementsAre("Load error slot 0: " + testing::odd_file_refusal(odd, GetParam(), kMaxSlotFileBytes),
                                   "Loaded 1 slot(s)"));
  EXPECT_EQ(slot(0), nullptr);
  EXPECT_EQ(mtime(0), 0.0);
  EXPECT_NE(slot(5), nullptr);
  EXPECT_EQ(fs::symlink_status(odd).type(), type);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddSlotFile,
                         ::testing::Values(testing::OddFile::kFifo, testing::OddFile::kDevZero,
                                           testing::OddFile::kDirectory, testing::OddFile::kOversized),
                         [](const auto& info) { return std::string(testing::odd_file_name(info.param)); });

TEST_F(SlotBank, SavedFileHasTheCanonicalHeaderAndClippedTruncatedSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values beyond -1..1 are clipped to ±32767, the rest are scaled by 32767 and truncated toward
  // zero, and NaN is written as 0: 0.5 gives 16383.5, stored as 16383, and 0.99999 gives 32766.67,
  // stored as 32766.
  engine().bank.set(4, make_clip({1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -2.0f, 0.99999f, 1e-6f, nan}));
  engine().bank.save(4);
  EXPECT_THAT(lines(), ElementsAre("Saved slot 4"));
  const Bytes expected_header = {'R', 'I', 'F', 'F', 54, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0,
                                 2, 0, 16, 0, 'd', 'a', 't', 'a', 18, 0, 0, 0};
  Bytes expected = expected_header;
  Bytes samples = test::samples_le({32767, -32767, 16383, -16383, 32767, -32767, 32766, 0, 0}, 2);
  expected.insert(expected.end(), samples.begin(), samples.end());
  EXPECT_EQ(read_bytes(bank_ / "slot4.wav"), expected);
  // The slot time after a save is the saved file's own modification time.
  EXPECT_EQ(mtime(4), file_mtime_seconds(bank_ / "slot4.wav"));
  // Save writes a temporary next to the slot file; only the final name may remain afterwards.
  EXPECT_THAT(bank_files(), ElementsAre("slot4.wav")) << "no temporary is left behind";
}

TEST_F(SlotBank, SaveAndLoadRoundTripTruncatesToSixteenBits) {
  // A fixed seed makes the samples, and so any failing index, the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Samples x(4801);
  for (float& v : x) v = dist(rng);
  engine().bank.set(6, make_clip(x));
  engine().bank.save(6);
  engine().bank.load();
  ASSERT_NE(slot(6), nullptr);
  ASSERT_EQ(slot(6)->size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The expected value retraces save and load: scale by 32767, truncate to int16, divide by
    // 32767, so 0.5 comes back as 16383/32767.
    const float expected = static_cast<float>(static_cast<std::int16_t>(x[i] * 32767.0f)) / 32767.0f;
    ASSERT_EQ((*slot(6))[i], expected) << i;
  }
}

TEST_F(SlotBank, SavingAnEmptyOrUnknownSlotWritesNothing) {
  // Slot 1 has a file but an empty clip; saving it must neither delete nor overwrite the file.
  write_bytes(bank_ / "slot1.wav", engine_file({5}));
  engine().bank.save(1);
  engine().bank.save(-1);
  engine().bank.save(10);
  // Negative indices, 10 and the largest long long are all ignored without a line, and get answers
  // null for indices outside the bank.
  engine().bank.save(std::numeric_limits<long long>::max());
  EXPECT_THAT(lines(), ElementsAre());
  EXPECT_EQ(read_bytes(bank_ / "slot1.wav"), engine_file({5}));
  EXPECT_THAT(bank_files(), ElementsAre("slot1.wav"));
  EXPECT_EQ(engine().bank.get(10), nullptr);
  EXPECT_EQ(engine().bank.get(-1), nullptr);
}

// A failed save keeps the previous file, the clip and the time, and leaves no temporary.
class FailedSave : public SlotBank {
 protected:
  // Plants a known old file and a 48000-sample clip with time 42.0 in slot 3, so
  // expect_nothing_changed can compare all three after a failed save.
  void SetUp() override {
    SlotBank::SetUp();
    write_bytes(bank_ / "slot3.wav", old_file_);
    engine().bank.set(3, make_clip(Samples(48000, 0.25f)), 42.0);
  }
  // A failed save must report exactly one line and leave the file bytes, the directory listing,
  // the time and the clip as they were.
  void expect_nothing_changed(const std::string& error_part) {
    const auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], StartsWith("Save error: "));
    EXPECT_THAT(out[0], HasSubstr(error_part));
    EXPECT_EQ(read_bytes(bank_ / "slot3.wav"), old_file_);
    EXPECT_THAT(bank_files(), ElementsAre("slot3.wav"));
    EXPECT_EQ(mtime(3), 42.0);
    EXPECT_EQ(slot(3)->size(), 48000u);
  }
  const Bytes old_file_ = engine_file({1, 2, 3});
};

#ifndef _WIN32
// The process's file-size limit stands in for a full disk; it binds root as well. Windows has
// no such limit.
TEST_F(FailedSave, DiskFullMidWrite) {
  // The 48000-sample clip needs about 96000 bytes, far over the 4096-byte limit set below, so
  // writing the temporary fails partway.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  engine().bank.save(3);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit and handler are back before any check, so reading the files back and later tests
  // run without the limit.
  std::signal(SIGXFSZ, old_handler);
  // The error names the temporary file, the one being written when the limit was hit.
  expect_nothing_changed("slot3.wav.tmp");
}
#endif

TEST_F(FailedSave, SlotFileReplacedByADirectory) {
  // The old file is moved out of the bank and a directory takes its name, so putting the new file
  // in place as slot3.wav fails.
  fs::rename(bank_ / "slot3.wav", root_ / "aside.wav");
  fs::create_directory(bank_ / "slot3.wav");
  engine().bank.save(3);
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], StartsWith("Save error: cannot replace"));
  EXPECT_TRUE(fs::is_directory(bank_ / "slot3.wav"));
  EXPECT_THAT(bank_files(), ElementsAre("slot3.wav"));
  EXPECT_EQ(mtime(3), 42.0);
}

TEST_F(FailedSave, BankDirectoryGone) {
  // With the bank folder gone the save cannot create its file; it reports that and keeps the clip
  // and the time.
  fs::remove_all(bank_);
  engine().bank.save(3);
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], StartsWith("Save error: cannot create"));
  EXPECT_EQ(mtime(3), 42.0);
  EXPECT_NE(slot(3), nullptr);
}

TEST_F(FailedSave, BankDirectoryUnset) {
  // An unset directory is a reported save error here, while load throws for the same condition.
  engine().config.bank_dir.store(nullptr);
  engine().bank.save(3);
  expect_nothing_changed("bank directory is not set");
}

TEST_F(SlotBank, SuccessfulSaveReplacesTheOldFile) {
  write_bytes(bank_ / "slot3.wav", engine_file({1, 2, 3}));
  engine().bank.set(3, make_clip({1.0f}));
  engine().bank.save(3);
  EXPECT_EQ(read_bytes(bank_ / "slot3.wav"), engine_file({32767}));
  EXPECT_THAT(lines(), ElementsAre("Saved slot 3"));
}

// Saves of one slot that overlap (a hotkey capture while the host saves) must leave the newest
// clip in the file: the slot is stored and saved again and again from several threads, each store
// followed by its own save, and once they stop the file must hold what the slot holds. Without
// one save at a time per slot, an older save often finishes last.
TEST_F(SlotBank, OverlappingSavesOfOneSlotLeaveTheNewestClipInTheFile) {
  // Counts rounds whose file ends with a different first sample than the slot holds.
  int stale = 0;
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      // Odd-numbered threads store a new clip and then save; even ones only save, so saves of one
      // clip overlap with stores of newer ones.
      threads.emplace_back([&, t] {
        while (!stop.load()) {
          // next++ % 1000 / 1000 gives levels 0.000 to 0.999, and neighbouring levels still differ
          // after 16-bit truncation: 0.001 gives 32, 0.002 gives 65.
          if (t % 2) engine().bank.set(0, make_clip(Samples(48000, static_cast<float>(next++ % 1000) / 1000.0f)));
          engine().bank.save(0);
        }
      });
    }
    // Each round races for 100 ms before the threads are stopped and joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (std::thread& t : threads) t.join();
    const Bytes file = read_bytes(bank_ / "slot0.wav");
    // The first sample sits at bytes 44 and 45, straight after the 44-byte header, low byte first.
    const auto first = static_cast<std::int16_t>(file[44] | (file[45] << 8));
    // Compares with the slot's first sample converted the way save converts it.
    if (first != static_cast<std::int16_t>((*slot(0))[0] * 32767.0f)) ++stale;
    // Drains the "Saved slot 0" lines so the reporter does not grow across rounds.
    lines();
  }
  EXPECT_EQ(stale, 0) << "rounds that ended with an older clip in the file than in the slot";
}

}  // namespace
}  // namespace wendrel
