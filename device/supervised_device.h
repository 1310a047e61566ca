#pragma once

#include <chrono>
#include <memory>

#include "device/audio_device.h"
#include "device/device_directory.h"
#include "device/sound_server.h"

namespace wendrel {

// How the supervision paces itself; the defaults suit a desktop.
struct SupervisionTimes {
  // How often a stream is looked at between the sound server's reports.
  std::chrono::milliseconds look{100};
  // How often a stream is opened again on a device whose presence nobody reports (a hardware
  // device, any device on Windows), or after a failed opening.
  std::chrono::milliseconds retry{1000};
  // How long a request of the engine (start, stop, close) waits for its outcome. A request the
  // control thread cannot take up at once (it waits in a driver call) does not wait at all.
  std::chrono::milliseconds request{250};
};

// A device layer whose streams outlive their devices. Every call into the wrapped layer's streams
// runs on one control thread, and the engine's stream handles only post requests to it, so no
// thread of the engine ever waits on a driver (with a lock of its own held, or not) for longer
// than `request`. The control thread watches the devices of every stream (the sound server
// reports sinks and sources that come and go; a stream whose driver ended it reports itself),
// closes a stream whose device went away, and opens it again, found by its name, once the device
// is back, with the engine's callback untouched. Watched devices are reported through the
// listener once per loss and once per return; plays on a device that went away fail.
//
// `directory` names the wrapped layer's devices (it is usually the same object); `server` may be
// null (no presence reports: streams are opened again on a timer).
std::shared_ptr<AudioDevice> make_supervised_device(std::shared_ptr<AudioDevice> inner,
                                                    std::shared_ptr<DeviceDirectory> directory,
                                                    std::shared_ptr<SoundServer> server, SupervisionTimes times = {});

}  // namespace wendrel
