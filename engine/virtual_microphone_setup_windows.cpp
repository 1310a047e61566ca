// On Windows a new audio device takes a signed driver, which the engine cannot bring: it plays
// into a virtual audio cable that the user installed.

#include "engine/virtual_microphone_setup.h"

#include <optional>
#include <string>

#include "device/virtual_cable.h"

namespace wendrel {

int ensure_virtual_microphone(EngineState& e, const std::string&, bool) {
  // The list the host already numbers its devices by: a list taken anew could renumber them.
  const std::optional<VirtualCable> cable = find_virtual_cable(e.audio->list_devices());
  if (!cable) throw DeviceError(virtual_cable_missing());
  e.reporter.line("[OK] Virtual microphone: " + cable->product + ", playing into " + cable->name + " (device " +
                  std::to_string(cable->index) + "); in the game, pick " + cable->microphone + " as the microphone");
  return cable->index;
}

// Nothing was made: the cable stays installed.
void remove_virtual_microphones(EngineState&) {}

}  // namespace wendrel
