#pragma once

#include <vector>

#include "device/audio_device.h"
#include "engine/engine_state.h"

namespace wendrel {

// Asks the device layer to watch the engine's devices, each under the words its lines use, and
// to report what becomes of them as lines: a loss once, a return once.
void watch_engine_devices(EngineState& e, DeviceIndex vmic_idx, DeviceIndex head_idx, DeviceIndex mic_idx,
                          DeviceIndex capture_idx);

// The device list for the host, taken anew when `refresh`. A list the layer could give only in
// part, or only as it was before, comes with a line saying so: "[WARN]" with a list, "[ERROR]"
// with none.
std::vector<DeviceInfo> list_devices(EngineState& e, bool refresh);

// No more reports (shutdown: what it closes is no loss).
void stop_watching_devices(EngineState& e);

// The line of one report.
std::string device_event_line(const DeviceEvent& event);

}  // namespace wendrel
