#pragma once

#include <string>

#include "device/sound_server.h"

namespace wendrel {

// ALSA's PCMs and the sound server behind them. Both read ALSA's configuration, which PortAudio
// reads and reloads too: call them where PortAudio's calls are made.

// Where a PCM of PortAudio's list plays or records: a PCM of ALSA's PulseAudio plugin names its
// sink or source, or the server's default; an asym PCM is where its slave for that direction is;
// any other PCM is kNone.
ServerPlace alsa_pcm_place(const std::string& pcm, bool input);

// The PCM that opens a sink or source of the server through the PulseAudio plugin without any
// configuration of its own ("pulse:DEVICE=..."), or "" where the plugin's PCM is not configured.
std::string alsa_pcm_of(const ServerDevice& device);

// True when alsa_pcm_of() opens the server's devices.
bool alsa_opens_server_devices();

}  // namespace wendrel
