#pragma once

#include <memory>
#include <string_view>

#include "device/audio_device.h"

namespace wendrel {

// The one place that names the backends. `forced` is "pipewire", "portaudio" or "double"; empty
// takes PipeWire's own streams where the desktop's sound server is PipeWire's, and PortAudio
// elsewhere (PulseAudio desktops, Windows, plain ALSA, and devices the sound server does not
// keep). Throws std::invalid_argument for another name, and DeviceError for a backend this build
// or this system does not have.
std::shared_ptr<AudioDevice> make_audio_device(std::string_view forced);

// make_audio_device() with WENDREL_AUDIO_BACKEND's value.
std::shared_ptr<AudioDevice> make_audio_device_from_environment();

}  // namespace wendrel
