#include "device/choice/audio_backend.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "device/double/audio_device_double.h"
#include "device/portaudio/audio_device_portaudio.h"
#if WENDREL_HAVE_PIPEWIRE
#include "device/pipewire/audio_device_pipewire.h"
#endif

namespace wendrel {

std::shared_ptr<AudioDevice> make_audio_device(std::string_view forced) {
  if (forced == "double") return make_audio_device_double();
  if (forced == "portaudio") return make_portaudio_device();
#if WENDREL_HAVE_PIPEWIRE
  if (forced == "pipewire") return make_pipewire_device();
  // By default PipeWire's own streams where the desktop's sound server is PipeWire's, PortAudio's
  // elsewhere: the voice then reaches the game in the graph's own cycle, with no second clock and
  // no buffer of pipewire-pulse's between.
  if (forced == "auto" || forced.empty()) return make_pipewire_device(true);
#else
  if (forced == "pipewire") throw DeviceError("this build of the engine has no PipeWire backend");
  if (forced == "auto" || forced.empty()) return make_portaudio_device();
#endif
  throw std::invalid_argument("WENDREL_AUDIO_BACKEND must be 'pipewire', 'auto', 'portaudio' or 'double', not '" +
                              std::string(forced) + "'");
}

std::shared_ptr<AudioDevice> make_audio_device_from_environment() {
  const char* choice = std::getenv("WENDREL_AUDIO_BACKEND");
  return make_audio_device(choice ? choice : "");
}

}  // namespace wendrel
