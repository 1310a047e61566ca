#pragma once

// What the supervised device layer needs besides the device double: a sound server whose devices
// a test makes come and go, and a directory that names the double's devices.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/audio_device.h"
#include "device/device_directory.h"
#include "device/sound_server.h"

namespace wendrel::testing {

// Device N of the double is the sink or the source "dN" of this server, so a test takes a device
// away by its index.
inline ServerPlace double_place(int device, bool input) {
  return {input ? ServerPlace::Kind::kSource : ServerPlace::Kind::kSink, "d" + std::to_string(device)};
}

class ServerDouble : public SoundServer {
 public:
  void watch() override {}
  bool connected() override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  bool present(const ServerPlace& place) override {
    std::lock_guard lock(mutex_);
    return connected_ && (place.kind == ServerPlace::Kind::kDefault || !away_.contains(place.name));
  }
  std::uint64_t connections() override {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  void on_change(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(changed));
  }
  std::vector<ServerDevice> devices(double) override { return {}; }
  bool wait_present(const ServerPlace& place, double) override { return present(place); }
  std::uint32_t load_module(const std::string& name, const std::string&, double) override {
    throw DeviceError("the sound server did not load " + name + ": no modules here");
  }
  void unload_module(std::uint32_t, double) override {}

  // Device N (sink and source) goes away, or comes back.
  void set_present(int device, bool there) {
    {
      std::lock_guard lock(mutex_);
      if (there)
        away_.erase("d" + std::to_string(device));
      else
        away_.insert("d" + std::to_string(device));
    }
    changed();
  }
  // The whole server goes away, or comes back.
  void set_connected(bool up) {
    {
      std::lock_guard lock(mutex_);
      if (up && !connected_) ++connections_;
      connected_ = up;
    }
    changed();
  }

 private:
  void changed() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
  }

  std::mutex mutex_;
  bool connected_ = true;
  std::uint64_t connections_ = 1;
  std::set<std::string> away_;
  std::vector<std::function<void()>> listeners_;
};

// Names device N "double N" at the place above; the default device is device 0.
class DirectoryDouble : public DeviceDirectory {
 public:
  DeviceIdentity identify(DeviceIndex device, bool input) override {
    const int n = device.value_or(0);
    if (n < 0 || n > 15) throw DeviceError("cannot identify device " + std::to_string(n) + ": Invalid device");
    return {!device, "double " + std::to_string(n), "double", double_place(n, input)};
  }
  DeviceIndex find(const DeviceIdentity& device, bool) override {
    if (device.is_default) return std::nullopt;
    return std::stoi(device.name.substr(std::string("double ").size()));
  }
};

}  // namespace wendrel::testing
