#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/audio_device.h"

namespace wendrel {

// A virtual audio cable: a driver that pairs a playback device with a recording device that
// carries whatever is played into the first. Where a new audio device takes a signed driver
// (Windows), the engine makes no virtual microphone of its own: it plays into an installed cable,
// and the game records from the cable's other side.
struct VirtualCable {
  int index = 0;           // the playback side's device index, for vmic_idx
  std::string name;        // the playback side's name as listed
  std::string product;     // the driver, as its maker calls it
  std::string microphone;  // how the recording side's name begins: what to pick in the game
};

// The cable the engine plays into, found by the names the drivers give their devices: VB-CABLE
// ("CABLE Input", also its A to D cables), VB-Audio Hi-Fi Cable, Virtual Audio Cable ("Line 1 (Virtual
// Audio Cable)"), Voicemeeter ("Voicemeeter Input", "Voicemeeter AUX Input", "Voicemeeter VAIO3
// Input"), in that order of products; within one, the first that WASAPI lists (the passthrough's
// exclusive mode exists only there), else the first listed. Only devices with output channels
// count: a cable's two sides may carry the same name. nullopt when none is installed.
std::optional<VirtualCable> find_virtual_cable(const std::vector<DeviceInfo>& devices);

// One line for a user without a cable: what to install.
std::string virtual_cable_missing();

}  // namespace wendrel
