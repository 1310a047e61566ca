#pragma once

#include <string>

#include "device/audio_device.h"
#include "device/sound_server.h"

namespace wendrel {

// A device as the layer can find it again after its index changed: device indices follow the
// devices that exist when the list is taken, so the index a host was given may later name
// another device, or none.
struct DeviceIdentity {
  bool is_default = false;  // the layer's default device of its direction, whichever it is
  std::string name;
  std::string host_api;
  ServerPlace place;  // where the sound server keeps it, if it does

  bool operator==(const DeviceIdentity&) const = default;
};

// The part of a device layer that names devices beyond their current index.
class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;
  // The device behind an index now. Throws DeviceError for an index the list does not have.
  virtual DeviceIdentity identify(DeviceIndex device, bool input) = 0;
  // The index that names the device now (nullopt for the default device). Throws DeviceError
  // when the list does not have it.
  virtual DeviceIndex find(const DeviceIdentity& device, bool input) = 0;
  // Whether a virtual source of the server (ServerPlace::Kind::kSourceFeed) opens as an output:
  // one node that is the microphone applications record and what the engine plays into.
  virtual bool plays_into_virtual_sources() { return false; }
};

}  // namespace wendrel
