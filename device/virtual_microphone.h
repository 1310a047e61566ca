#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/sound_server.h"

namespace wendrel {

// A virtual microphone on the sound server, in one of two forms:
// - on PipeWire, where the device layer plays into it, one mono node that is played into and that
//   applications record as a microphone (a virtual source): nothing between the engine and the game;
// - elsewhere, a null sink that the engine plays into and a source remapped from that sink's
//   monitor. Applications list the remapped source among the microphones (a monitor source they
//   hide or mark as such), so a game can take it as its input.
struct VirtualMicrophone {
  std::string sink;    // the server's name of the null sink; empty for a virtual source
  std::string source;  // the server's name of the source applications record
  std::vector<std::uint32_t> made;  // the modules loaded for it, latest last; none when it existed
};

// Who makes a virtual microphone. It is written into the arguments of the modules loaded for it
// (as properties of the sink and the source), so that a later run knows what an earlier one left
// behind when it ended without a shutdown (a crash, a kill) and removes it at its own shutdown.
struct Maker {
  long process = 0;                  // this process's id
  std::function<bool(long)> alive;   // whether the process of an id still runs
};

// The running process as a maker.
Maker this_process();

// Names the server may carry, made of `name`: "Wendrel Virtual Microphone" gives the source
// "wendrel_virtual_microphone" and the sink "wendrel_virtual_microphone_feed".
VirtualMicrophone virtual_microphone_names(const std::string& name);

// The longest name a virtual microphone may have, in characters. The server's names are made of
// it and must fit its limit of 128 bytes with the "_feed.monitor" of the sink's monitor and a
// ".N" the server may add; a longer one made the sink and then failed on the source with no reason.
inline constexpr std::size_t kMostNameCharacters = 64;

// Makes the microphone, or finds it made earlier (by this process or another), and waits until
// the server shows it. With `virtual_source` (the device layer plays into one) a server of
// PipeWire's gets a virtual source; one found in either form is used as it is. Throws
// std::invalid_argument for a name longer than kMostNameCharacters, DeviceError with the reason,
// a server that refuses to load modules named as such.
//
// What it finds made by this process or by one that has ended is its own, and goes into `made`
// as if it had made it now; what another running process made is used and left alone.
VirtualMicrophone make_virtual_microphone(SoundServer& server, const std::string& name,
                                          const Maker& maker = this_process(), bool virtual_source = false);

// Unloads the modules made for it, latest first, waiting at most `seconds` for each. Errors are
// dropped: a server that went away took them with it.
void remove_virtual_microphone(SoundServer& server, const VirtualMicrophone& microphone, double seconds);

}  // namespace wendrel
