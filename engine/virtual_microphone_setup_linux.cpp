// On Linux the desktop's sound server makes the virtual microphone on request.

#include "engine/virtual_microphone_setup.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "device/device_directory.h"
#include "device/sound_server.h"

namespace wendrel {
namespace {

// Shutdown returns within a second whatever the server does.
constexpr double kRemovalWait = 0.2;

}  // namespace

int ensure_virtual_microphone(EngineState& e, const std::string& name, bool keep) {
  std::shared_ptr<SoundServer> server = sound_server();
  auto* directory = dynamic_cast<DeviceDirectory*>(e.audio.get());
  if (!directory) throw DeviceError("cannot make a virtual microphone: the device layer in use cannot find it");
  std::lock_guard making(e.virtual_microphones.making);
  VirtualMicrophone made = make_virtual_microphone(*server, name, this_process(), directory->plays_into_virtual_sources());
  // What the engine plays into: the virtual source itself, or the sink whose monitor it records.
  const ServerPlace feed = made.sink.empty() ? ServerPlace{ServerPlace::Kind::kSourceFeed, made.source}
                                             : ServerPlace{ServerPlace::Kind::kSink, made.sink};
  const DeviceIndex index = directory->find(DeviceIdentity{false, "", "", feed}, false);
  if (!index) throw DeviceError("cannot make a virtual microphone: " + feed.name + " has no device index");
  std::lock_guard lock(e.virtual_microphones.mutex);
  const auto among = [](const std::vector<std::uint32_t>& modules) {
    return [&modules](std::uint32_t module) { return std::ranges::count(modules, module) > 0; };
  };
  if (keep) {
    // Kept from now on, also what an earlier call of this process was to remove.
    for (VirtualMicrophone& held : e.virtual_microphones.made) std::erase_if(held.made, among(made.made));
    e.virtual_microphones.kept.insert(e.virtual_microphones.kept.end(), made.made.begin(), made.made.end());
    return *index;
  }
  std::erase_if(made.made, among(e.virtual_microphones.kept));
  // What this process made before and finds again is held already; it is removed once.
  for (const VirtualMicrophone& held : e.virtual_microphones.made)
    std::erase_if(made.made, among(held.made));
  if (!made.made.empty()) e.virtual_microphones.made.push_back(std::move(made));
  return *index;
}

void remove_virtual_microphones(EngineState& e) {
  std::vector<VirtualMicrophone> made;
  {
    std::lock_guard lock(e.virtual_microphones.mutex);
    made.swap(e.virtual_microphones.made);
  }
  if (made.empty()) return;
  std::shared_ptr<SoundServer> server = sound_server();
  if (!server) return;
  for (auto it = made.rbegin(); it != made.rend(); ++it) remove_virtual_microphone(*server, *it, kRemovalWait);
}

}  // namespace wendrel
