/*
 * Every stream and play call throws DeviceError, and nothing is listed, played or stopped.
 * make_portaudio_device hands out this device as a shared AudioDevice.
 */
#include "engine/audio_device_portaudio.h"

namespace wendrel {
namespace {

class PortAudioDevice : public AudioDevice {
 public:
  StreamHandle open_input(const InputStreamParams&, InputCallback) override { throw DeviceError("not built yet"); }
  // Its message differs from the others because exclusive settings are refused outright.
  ExclusiveModeSettings make_exclusive_settings() override { throw DeviceError("WASAPI is not available"); }
  StreamHandle open_duplex(const DuplexStreamParams&, DuplexCallback) override { throw DeviceError("not built yet"); }
  void play(const Clip&, int, DeviceIndex, bool) override { throw DeviceError("not built yet"); }
  bool play_active() override { return false; }
  void stop_all() override {}
  std::vector<DeviceInfo> list_devices() override { return {}; }
};

}  // namespace

std::shared_ptr<AudioDevice> make_portaudio_device() { return std::make_shared<PortAudioDevice>(); }

}  // namespace wendrel
