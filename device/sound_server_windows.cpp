// On Windows the engine speaks to no sound server: endpoints come and go through WASAPI alone.

#include "device/sound_server.h"

namespace wendrel {

std::shared_ptr<SoundServer> sound_server() { return nullptr; }

std::shared_ptr<SoundServer> open_sound_server(const std::string&) { return nullptr; }

}  // namespace wendrel
