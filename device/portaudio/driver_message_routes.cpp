/*
 * Runs the platform's route installation once per process, even when called from several threads.
 */
#include "device/portaudio/driver_message_routes.h"

#include <mutex>

namespace wendrel {

void route_driver_messages() {
  // Concurrent first callers block until the one running the installation returns.
  static std::once_flag once;
  std::call_once(once, [] { install_driver_message_routes(); });
}

}  // namespace wendrel
