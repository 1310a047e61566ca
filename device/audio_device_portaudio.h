#pragma once

#include <memory>

#include "device/audio_device.h"

namespace wendrel {

// The PortAudio backend, supervised (device/supervised_device.h): its streams are opened again
// when their devices come back. PortAudio is initialised at the first call that needs devices,
// never at construction; PortAudio's, ALSA's and JACK's messages go to the driver log, never to
// stderr (device/driver_messages.h).
std::shared_ptr<AudioDevice> make_portaudio_device();

}  // namespace wendrel
