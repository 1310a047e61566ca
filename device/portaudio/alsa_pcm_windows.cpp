// No ALSA on Windows: no device is behind a sound server the layer watches.

#include "device/portaudio/alsa_pcm.h"

namespace wendrel {

ServerPlace alsa_pcm_place(const std::string&, bool) { return {}; }

std::string alsa_pcm_of(const ServerDevice&) { return ""; }

}  // namespace wendrel

namespace wendrel {

bool alsa_opens_server_devices() { return false; }

}  // namespace wendrel
