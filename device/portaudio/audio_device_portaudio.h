#pragma once

#include <memory>

#include "device/audio_device.h"
#include "device/device_directory.h"

namespace wendrel {

// The PortAudio backend, supervised (device/supervised_device.h): its streams are opened again
// when their devices come back. PortAudio is initialised at the first call that needs devices,
// never at construction; PortAudio's, ALSA's and JACK's messages go to the driver log, never to
// stderr (device/driver_messages.h).
std::shared_ptr<AudioDevice> make_portaudio_device();

// PortAudio's layer without the supervision, with the directory that names its devices: for a
// backend that keeps PortAudio's listing and numbering and opens some devices its own way.
struct UnsupervisedPortAudio {
  std::shared_ptr<AudioDevice> device;
  std::shared_ptr<DeviceDirectory> directory;  // the same object
};
UnsupervisedPortAudio make_unsupervised_portaudio_device();

}  // namespace wendrel
