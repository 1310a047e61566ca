#include "engine/device_reports.h"

#include <string>
#include <vector>

namespace wendrel {

std::string device_event_line(const DeviceEvent& event) {
  const std::string& who = event.label;
  switch (event.kind) {
    case DeviceEvent::Kind::kLost: return "[WARN] " + who + " lost - waiting for it to come back";
    case DeviceEvent::Kind::kBack: return "[OK] " + who + " back";
    case DeviceEvent::Kind::kRestarted: return "[OK] " + who + " back - stream restarted";
    case DeviceEvent::Kind::kRestartFailed:
      return "[ERROR] " + who + " stream could not be restarted, trying again: " + event.detail;
    case DeviceEvent::Kind::kStreamRestarted: return "[OK] " + who + " stream stopped by itself - restarted";
    case DeviceEvent::Kind::kAbandoned: return "[WARN] " + who + " stream left behind: " + event.detail;
  }
  return "[WARN] " + who;
}

void watch_engine_devices(EngineState& e, DeviceIndex vmic_idx, DeviceIndex head_idx, DeviceIndex mic_idx,
                          DeviceIndex capture_idx) {
  std::vector<WatchedDevice> devices{{vmic_idx, false, "Virtual microphone"},
                                     {mic_idx, true, "Microphone"},
                                     {head_idx, false, "Headset"}};
  if (capture_idx && capture_idx != mic_idx) devices.push_back({capture_idx, true, "Capture device"});
  Reporter& reporter = e.reporter;
  std::atomic<std::uint64_t>& back = e.devices_back;
  e.audio->watch_devices(std::move(devices), [&reporter, &back](const DeviceEvent& event) {
    reporter.line(device_event_line(event));
    // A stream that runs again after stopping by itself says its devices are there as well as a
    // return does: a server that died and came back while the supervision was busy reports no
    // loss, and so no return, yet a passthrough it kept from starting is due now.
    if (event.kind == DeviceEvent::Kind::kBack || event.kind == DeviceEvent::Kind::kRestarted ||
        event.kind == DeviceEvent::Kind::kStreamRestarted)
      back.fetch_add(1);
  });
}

std::vector<DeviceInfo> list_devices(EngineState& e, bool refresh) {
  try {
    return refresh ? e.audio->refresh_devices() : e.audio->list_devices();
  } catch (const IncompleteDeviceList& partial) {
    const std::vector<DeviceInfo>& devices = partial.devices();
    e.reporter.line((devices.empty() ? "[ERROR] Device list: " : "[WARN] Device list: ") + std::string(partial.what()));
    return devices;
  }
}

void stop_watching_devices(EngineState& e) { e.audio->watch_devices({}, nullptr); }

}  // namespace wendrel
