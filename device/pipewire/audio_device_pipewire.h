#pragma once

#include <memory>

#include "device/audio_device.h"

namespace wendrel {

// True when a PipeWire server answers this process's connection within a fraction of a second
// (PipeWire's own socket, not its PulseAudio server's).
bool pipewire_server_answers();

// The PipeWire backend, supervised (device/supervised_device.h) as PortAudio's is.
std::shared_ptr<AudioDevice> make_pipewire_device();

}  // namespace wendrel
