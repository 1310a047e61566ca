// The route of PortAudio's messages on Windows. The engine links PortAudio statically there, so
// PortAudio's own setter for its debug output is at hand.

#include "device/driver_messages.h"
#include "device/portaudio/driver_message_routes.h"

extern "C" {
typedef void (*PaUtilLogCallback)(const char* log);
void PaUtil_SetDebugPrintFunction(PaUtilLogCallback cb);
}

namespace wendrel {
namespace {

void portaudio_message(const char* text) { driver_message("PortAudio", text ? text : ""); }

}  // namespace

void install_driver_message_routes() { PaUtil_SetDebugPrintFunction(&portaudio_message); }

}  // namespace wendrel
