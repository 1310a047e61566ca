// The driver log and the reasons a failing device call takes from it.

#include "device/driver_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

// Lines of the file without their line breaks; a missing file yields none, since the stream simply
// fails to read.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own temp folder, named with a random number so that tests do not share a log.
class DriverLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    folder_ = std::filesystem::temp_directory_path() / ("wendrel_driver_log_" + std::to_string(entropy()));
    std::filesystem::create_directory(folder_);
  }
  void TearDown() override {
    // This works because the log never creates folders, as a test below checks, so the folder can
    // be removed safely afterward.
    set_driver_log(folder_ / "gone" / "audio_drivers.log");  // later messages of other tests go nowhere
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_;
};

TEST_F(DriverLogTest, MessagesBeforeTheLogIsNamedAreWrittenThereFirstInOrder) {
  // An empty path leaves the log unnamed, so the next two messages are held.
  set_driver_log({});
  driver_message("ALSA", "early one\n");
  driver_message("JACK", "early two");
  const auto file = folder_ / "audio_drivers.log";
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is written before the log is named";
  set_driver_log(file);
  driver_message("PortAudio", "later");
  // The place is appended in brackets, the text's trailing line break is dropped, and its inner
  // one becomes a space.
  driver_message("ALSA", "two\nlines\n", "pcm.c:1 f");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u);
  // Each line opens with a timestamp to the millisecond, followed by a space.
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("[ALSA] early one")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[JACK] early two")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[PortAudio] later")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("[ALSA] two lines [pcm.c:1 f]")) << lines[3];
}

TEST_F(DriverLogTest, NoFileUntilTheFirstMessageAndNoneInAFolderThatIsGone) {
  // Naming the log creates no file; the file appears with the first message.
  set_driver_log(folder_ / "audio_drivers.log");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "audio_drivers.log"));
  set_driver_log(folder_ / "missing" / "audio_drivers.log");
  driver_message("ALSA", "lost");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing")) << "the log never makes folders";
}

// One call of driver_message; an empty where passes no place.
struct Message {
  const char* source;
  const char* text;
  const char* where = "";
};

struct ReasonCase {
  const char* name;
  std::vector<Message> messages;
  const char* reason;
};

class CaptureReason : public DriverLogTest, public ::testing::WithParamInterface<ReasonCase> {};

// reason() gives the last ALSA message seen since the capture began, as " (ALSA: text)" with a
// leading space, or an empty string; PortAudio messages and the place are left out.
TEST_P(CaptureReason, NamesTheLastAlsaMessage) {
  set_driver_log(folder_ / "audio_drivers.log");
  DriverMessageCapture capture;
  for (const Message& m : GetParam().messages) driver_message(m.source, m.text, m.where);
  EXPECT_EQ(capture.reason(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CaptureReason,
    ::testing::Values(ReasonCase{"None", {}, ""},
                      ReasonCase{"PortAudioTraceOnly", {{"PortAudio", "Expression 'x' failed"}}, ""},
                      ReasonCase{"Alsa", {{"ALSA", "PulseAudio: Unable to connect: Connection refused\n"}},
                                 " (ALSA: PulseAudio: Unable to connect: Connection refused)"},
                      ReasonCase{"OneLineWithoutThePlaceInAlsa",
                                 {{"ALSA", "Unable to create stream:\nNo such entity\n", "pcm_pulse.c:758 pulse_prepare"}},
                                 " (ALSA: Unable to create stream: No such entity)"},
                      ReasonCase{"LastAlsaWins",
                                 {{"ALSA", "first"}, {"PortAudio", "Expression 'y' failed"}, {"ALSA", "second"}},
                                 " (ALSA: second)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the innermost live capture on the calling thread sees a message, so inner keeps "inner"
// from outer, and the message from another thread reaches neither; all three still go to the log.
TEST_F(DriverLogTest, CapturesNestAndKeepToTheirThread) {
  set_driver_log(folder_ / "audio_drivers.log");
  DriverMessageCapture outer;
  driver_message("ALSA", "outer");
  {
    DriverMessageCapture inner;
    driver_message("ALSA", "inner");
    std::thread([] { driver_message("ALSA", "another thread"); }).join();
    EXPECT_EQ(inner.reason(), " (ALSA: inner)");
  }
  EXPECT_EQ(outer.reason(), " (ALSA: outer)");
  EXPECT_EQ(lines_of(folder_ / "audio_drivers.log").size(), 3u);
}

}  // namespace
}  // namespace wendrel
