// The sound libraries' messages on Linux reach the driver log, and none reaches stderr.

#include "device/driver_messages.h"
#include "device/portaudio/driver_message_routes.h"

#include <gtest/gtest.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace wendrel {
namespace {

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// File descriptor 2 into a file for the scope of one test step.
class Fd2Catcher {
 public:
  explicit Fd2Catcher(const std::filesystem::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~Fd2Catcher() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A PCM that ALSA does not know makes ALSA report it and PortAudio trace the failed expression.
TEST(DriverMessageRoutes, AFailedOpenIsTracedInTheLogAndNotOnStderr) {
  std::random_device entropy;
  const auto folder = std::filesystem::temp_directory_path() / ("wendrel_routes_" + std::to_string(entropy()));
  std::filesystem::create_directory(folder);
  const auto log = folder / "audio_drivers.log";
  set_driver_log(log);
  route_driver_messages();
  PaError opened;
  {
    Fd2Catcher catcher(folder / "stderr");
    ASSERT_EQ(Pa_Initialize(), paNoError);
    PaAlsaStreamInfo pcm;
    PaAlsa_InitializeStreamInfo(&pcm);
    pcm.deviceString = "wendrel_no_such_pcm";
    PaStreamParameters out{};
    out.device = paUseHostApiSpecificDeviceSpecification;
    out.channelCount = 1;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = 0.05;
    out.hostApiSpecificStreamInfo = &pcm;
    PaStream* stream = nullptr;
    DriverMessageCapture capture;
    opened = Pa_OpenStream(&stream, nullptr, &out, 48000, 256, paNoFlag, nullptr, nullptr);
    EXPECT_NE(capture.reason().find("wendrel_no_such_pcm"), std::string::npos) << capture.reason();
    Pa_Terminate();
  }
  EXPECT_NE(opened, paNoError);
  EXPECT_EQ(contents(folder / "stderr"), "");
  const std::string logged = contents(log);
  EXPECT_NE(logged.find("[ALSA] Unknown PCM wendrel_no_such_pcm"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[PortAudio] Expression '"), std::string::npos) << logged;
  set_driver_log(folder / "gone" / "audio_drivers.log");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace wendrel
