// ALSA's PCMs and the sound server behind them, on the configuration of the test sound server.

#include "device/portaudio/alsa_pcm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace wendrel {
namespace {

using Kind = ServerPlace::Kind;

// One table row: the PCM name, whether it is opened for capture, and the sink or source it should
// reach; an empty place `{}` means the PCM reaches nothing that way.
struct PlaceCase {
  const char* pcm;
  bool input;
  ServerPlace place;
};

class AlsaPcmPlace : public ::testing::TestWithParam<PlaceCase> {
 protected:
  // Both variables must be set. `ALSA_CONFIG_PATH` points ALSA at the test server's configuration;
  // without it, the `wendrel_` PCMs are not defined.
  void SetUp() override {
    if (!std::getenv("WENDREL_SOUND_DIR") || !std::getenv("ALSA_CONFIG_PATH"))
      GTEST_SKIP() << "no test sound server; run scripts/sound_server.sh start and export its env";
  }
};

TEST_P(AlsaPcmPlace, NamesTheSinkOrSourceThePcmPlaysOrRecords) {
  EXPECT_EQ(alsa_pcm_place(GetParam().pcm, GetParam().input), GetParam().place);
}

INSTANTIATE_TEST_SUITE_P(
    TestServer, AlsaPcmPlace,
    ::testing::Values(PlaceCase{"wendrel_vmic", false, {Kind::kSink, "wendrel_vmic"}},
                      PlaceCase{"wendrel_mic", true, {Kind::kSource, "wendrel_mic_src.monitor"}},
                      PlaceCase{"wendrel_mic_feed", false, {Kind::kSink, "wendrel_mic_src"}},
                      // The test server's PCMs go one way each (asym): the other way is nowhere.
                      PlaceCase{"wendrel_vmic", true, {}},
                      PlaceCase{"wendrel_mic", false, {}},
                      PlaceCase{"default", false, {Kind::kDefault, ""}},
                      PlaceCase{"pulse", true, {Kind::kDefault, ""}},
                      PlaceCase{"null", false, {}},
                      PlaceCase{"wendrel_no_such_pcm", false, {}},
                      PlaceCase{"hw:0,0", false, {}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so other characters become
      // underscores. For example, "hw:0,0" opened for playback becomes "hw_0_0_out".
      std::string name = std::string(info.param.pcm) + (info.param.input ? "_in" : "_out");
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(AlsaPcmOf, OpensAServerDeviceThroughThePluginsOwnPcm) {
  // Opening a server device needs ALSA's PulseAudio plugin, so the case skips where ALSA lacks it.
  if (!alsa_opens_server_devices()) GTEST_SKIP() << "ALSA's PulseAudio plugin is not configured";
  EXPECT_EQ(alsa_pcm_of({"wendrel_late", "", false, false, 2, 48000}), "pulse:DEVICE=wendrel_late");
  // A device name with a space or comma is quoted after `DEVICE=`. A plain name, as in the line
  // above, goes in bare.
  EXPECT_EQ(alsa_pcm_of({"a sink, odd", "", false, false, 2, 48000}), "pulse:DEVICE=\"a sink, odd\"");
}

}  // namespace
}  // namespace wendrel
