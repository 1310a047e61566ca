#pragma once

namespace wendrel {

// PipeWire's own messages (warnings and errors) go to the driver log (device/driver_messages.h)
// instead of the host's stderr. Once, after pw_init.
void route_pipewire_log();

}  // namespace wendrel
