#pragma once

#include <memory>

#include "device/audio_device.h"

namespace wendrel {

// The PortAudio backend. PortAudio is initialised at the first call that needs devices, never
// at construction, and the ALSA and JACK probe chatter on stderr is silenced.
std::shared_ptr<AudioDevice> make_portaudio_device();

}  // namespace wendrel
