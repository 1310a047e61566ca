// Finding an installed virtual audio cable in device lists as Windows shows them: MME's names cut
// to 31 characters, WASAPI's whole, a cable's two sides sometimes under one name.

#include "device/virtual_cable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrel {
namespace {

// Host API names as the device lists give them; playback and recording default to MME, so only the
// entries that pass kWasapi count as WASAPI ones.
constexpr const char* kMme = "MME";
constexpr const char* kWasapi = "Windows WASAPI";

// Playback and recording differ only in which of the two channel counts is 2; the rate and both
// flags stay fixed, so only the name, the host API and the side decide a case.
DeviceInfo playback(int index, const char* name, const char* host_api = kMme) {
  return {index, name, host_api, 0, 2, 48000.0, false, false};
}
DeviceInfo recording(int index, const char* name, const char* host_api = kMme) {
  return {index, name, host_api, 2, 0, 48000.0, false, false};
}

// Every case with devices starts from these, so the finder has to pass over them, "Line In
// (Realtek(R) Audio)" included, though Virtual Audio Cable's sides also begin with "Line".
const std::vector<DeviceInfo> kHardware = {
    recording(0, "Microsoft Sound Mapper - Input"),
    recording(1, "Microphone (Realtek(R) Audio)"),
    recording(2, "Line In (Realtek(R) Audio)"),
    playback(3, "Speakers (Realtek(R) Audio)"),
    playback(4, "Speakers (Realtek(R) Audio)", kWasapi),
};

// Extra devices go after the hardware, so cable entries start at index 5 and keep their given
// order; several cases rely on which matching entry comes first.
std::vector<DeviceInfo> with(std::vector<DeviceInfo> extra) {
  std::vector<DeviceInfo> all = kHardware;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// Product and microphone are only checked when index is set; a case that expects no cable leaves
// them empty.
struct CableCase {
  const char* name;
  std::vector<DeviceInfo> devices;
  std::optional<int> index;  // nullopt: no cable found
  const char* product = "";
  const char* microphone = "";
};

class FindVirtualCable : public ::testing::TestWithParam<CableCase> {};

// Besides index, product and microphone, the returned name must equal the listed device's own name
// at that index, so an MME name cut to 31 characters comes back cut.
TEST_P(FindVirtualCable, PicksThePlaybackSideAndNamesTheRecordingSide) {
  const std::optional<VirtualCable> cable = find_virtual_cable(GetParam().devices);
  if (!GetParam().index) {
    // The streamed message is evaluated only when the expectation fails, that is only when a cable
    // was found, so cable-> is engaged there.
    EXPECT_FALSE(cable) << "found " << cable->name;
    return;
  }
  ASSERT_TRUE(cable);
  EXPECT_EQ(cable->index, *GetParam().index);
  EXPECT_EQ(cable->product, GetParam().product);
  EXPECT_EQ(cable->microphone, GetParam().microphone);
  for (const DeviceInfo& d : GetParam().devices) {
    if (d.index == cable->index) {
      EXPECT_EQ(cable->name, d.name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FindVirtualCable,
    ::testing::Values(
        CableCase{"NoDevices", {}, std::nullopt},
        CableCase{"HardwareOnly", kHardware, std::nullopt},
        CableCase{"VbCableUnderMmeWithItsNameCut",
                  with({recording(5, "CABLE Output (VB-Audio Virtual "), playback(6, "CABLE Input (VB-Audio Virtual C")}),
                  6, "VB-CABLE", "CABLE Output"},
        CableCase{"VbCableUnderWasapiBeforeItsEarlierMmeEntry",
                  with({playback(6, "CABLE Input (VB-Audio Virtual C"),
                        recording(7, "CABLE Output (VB-Audio Virtual Cable)", kWasapi),
                        playback(8, "CABLE Input (VB-Audio Virtual Cable)", kWasapi)}),
                  8, "VB-CABLE", "CABLE Output"},
        CableCase{"VbCableBOfThePairOfCables", with({playback(6, "CABLE-B Input (VB-Audio Cable B)")}), 6, "VB-CABLE",
                  "CABLE-B Output"},
        CableCase{"HiFiCable", with({playback(6, "Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)")}), 6,
                  "VB-Audio Hi-Fi Cable", "Hi-Fi Cable Output"},
        CableCase{"RecordingSidesOnly",
                  with({recording(5, "CABLE Output (VB-Audio Virtual Cable)"),
                        recording(6, "Line 1 (Virtual Audio Cable)")}),
                  std::nullopt},
        CableCase{"VirtualAudioCableWhoseSidesShareAName",
                  with({recording(5, "Line 1 (Virtual Audio Cable)"), playback(6, "Line 1 (Virtual Audio Cable)")}), 6,
                  "Virtual Audio Cable", "Line 1"},
        CableCase{"VirtualAudioCableSecondLineOnly", with({playback(6, "Line 12 (Virtual Audio Cable)")}), 6,
                  "Virtual Audio Cable", "Line 12"},
        CableCase{"LineOutputsOfOtherHardware",
                  with({playback(6, "Line 1 (Focusrite USB Audio)"), playback(7, "Line 1/2 (M-Audio Delta 44)")}),
                  std::nullopt},
        CableCase{"VoicemeeterAuxInput",
                  with({recording(5, "Voicemeeter Out B2 (VB-Audio Voicemeeter AUX VAIO)"),
                        playback(6, "Voicemeeter AUX Input (VB-Audio Voicemeeter AUX VAIO)", kWasapi)}),
                  6, "Voicemeeter", "Voicemeeter AUX Output"},
        CableCase{"OldVoicemeeterSpelling", with({playback(6, "VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)")}), 6,
                  "Voicemeeter", "Voicemeeter Output"},
        CableCase{"VbCableBeforeVoicemeeterListedFirst",
                  with({playback(6, "Voicemeeter Input (VB-Audio Voicemeeter VAIO)", kWasapi),
                        playback(7, "CABLE Input (VB-Audio Virtual C")}),
                  7, "VB-CABLE", "CABLE Output"},
        CableCase{"NameThatOnlyContainsACablesName",
                  with({playback(6, "My CABLE Input"), playback(7, "CABLE Inputs (Other Vendor)")}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The text must fit on one line and name VB-CABLE as the thing to install.
TEST(VirtualCableMissing, IsOneLineThatNamesWhatToInstall) {
  const std::string line = virtual_cable_missing();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("VB-CABLE"), std::string::npos);
}

}  // namespace
}  // namespace wendrel
