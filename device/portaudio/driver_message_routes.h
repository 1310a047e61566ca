#pragma once

namespace wendrel {

// Routes PortAudio's, ALSA's and JACK's own printing into the driver log (device/driver_messages.h),
// once per process. The backend calls it before PortAudio's first use.
void route_driver_messages();

// The platform's routes (driver_message_routes_linux.cpp, driver_message_routes_windows.cpp).
void install_driver_message_routes();

}  // namespace wendrel
