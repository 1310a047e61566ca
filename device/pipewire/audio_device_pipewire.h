#pragma once

#include <memory>

#include "device/audio_device.h"

namespace wendrel {

// True when a PipeWire server answers this process's connection within a fraction of a second
// (PipeWire's own socket, not its PulseAudio server's).
bool pipewire_server_answers();

// The PipeWire backend, supervised (device/supervised_device.h) as PortAudio's is. With
// `where_pipewire_serves`, PipeWire's own streams are opened only when the desktop's sound server
// is PipeWire's (its PulseAudio server says so); elsewhere every stream goes through PortAudio, as
// on a desktop that runs PulseAudio with a PipeWire beside it for screen sharing alone.
std::shared_ptr<AudioDevice> make_pipewire_device(bool where_pipewire_serves = false);

}  // namespace wendrel
