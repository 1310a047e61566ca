// The virtual microphone on Windows: an installed cable's playback side, or one line naming what to
// install.

#include "engine/virtual_microphone_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "device/double/audio_device_double.h"
#include "device/virtual_cable.h"
#include "engine/engine_state.h"
#include "engine/shutdown.h"
#include "tests/support/recording_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

// The double with the device list of a machine.
class ListedDevices : public AudioDeviceDouble {
 public:
  // A device double whose list_devices returns a fixed list given at construction.
  explicit ListedDevices(std::vector<DeviceInfo> devices) : devices_(std::move(devices)) {}
  std::vector<DeviceInfo> list_devices() override { return devices_; }

 private:
  std::vector<DeviceInfo> devices_;
};

class WindowsVirtualMicrophone : public ::testing::Test {
 protected:
  void TearDown() override {
    // Shuts the engine down only if engine_with ran in this test.
    if (e_) shutdown_engine(*e_);
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Each call makes a new test folder and resets the engine onto a double with the given devices.
  EngineState& engine_with(std::vector<DeviceInfo> devices) {
    dir_ = test::make_test_folder("wendrel_windows_vmic");
    e_ = &reset_engine_state_for_tests(dir_, std::make_shared<ListedDevices>(std::move(devices)),
                                       std::make_shared<testing::RecordingHotkeyService>());
    return *e_;
  }

  std::filesystem::path dir_;
  EngineState* e_ = nullptr;
};

TEST_F(WindowsVirtualMicrophone, IsTheCablesPlaybackSideAndTheLineSaysWhatTheGameTakes) {
  // The cable's names are cut short, as the driver lists them.
  EngineState& e = engine_with({{0, "Microphone (USB Audio)", "MME", 1, 0, 48000.0, true, false},
                                {1, "CABLE Output (VB-Audio Virtual ", "MME", 2, 0, 48000.0, false, false},
                                {2, "CABLE Input (VB-Audio Virtual C", "MME", 0, 2, 48000.0, false, false}});
  // The returned index is 2, the cable's input entry, which the engine plays into.
  EXPECT_EQ(ensure_virtual_microphone(e, "Wendrel Virtual Microphone"), 2);
  EXPECT_EQ(e.reporter.take_all(),
            std::vector<std::string>{"[OK] Virtual microphone: VB-CABLE, playing into CABLE Input (VB-Audio Virtual C "
                                     "(device 2); in the game, pick CABLE Output as the microphone"});
}

TEST_F(WindowsVirtualMicrophone, WithoutACableIsAnErrorThatNamesWhatToInstall) {
  EngineState& e = engine_with({{0, "Speakers (Realtek(R) Audio)", "MME", 0, 2, 48000.0, false, true}});
  try {
    ensure_virtual_microphone(e, "Wendrel Virtual Microphone");
    FAIL() << "no cable, yet an index";
  } catch (const DeviceError& error) {
    // The thrown message must be exactly the text from virtual_cable_missing().
    EXPECT_EQ(std::string(error.what()), virtual_cable_missing());
  }
  // A missing cable is reported only by the exception, with no reporter line.
  EXPECT_TRUE(e.reporter.take_all().empty());
}

}  // namespace
}  // namespace wendrel
