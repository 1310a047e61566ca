#include "hotkeys/portal_hotkey_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wendrel {
namespace {

// The service on a session bus that is not there. What the desktop portal itself answers is
// tested against a test portal on a private bus (tests/py/test_portal_hotkeys.py).
class PortalWithoutBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendrel-test-bus", 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  PortalHotkeyService::Report recorder() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::optional<std::string> saved_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(PortalWithoutBus, ConstructionTouchesNoBus) {
  { PortalHotkeyService service(recorder()); }
  EXPECT_TRUE(lines().empty());
}

TEST_F(PortalWithoutBus, TextsThePortalCannotTakeAreRefusedAtAdd) {
  PortalHotkeyService service(recorder());
  EXPECT_THROW(service.add("num plus+num 3", [] {}, false), HotkeyError);
  EXPECT_THROW(service.add("num add+num 3", [] {}, true), HotkeyError);
  EXPECT_TRUE(lines().empty());
  EXPECT_THROW(service.add_labelled("ctrl+alt", {"capture_3", "Capture"}, [] {}, false), HotkeyError);
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN] Hotkey 'ctrl+alt' cannot be offered to the desktop portal - skipped"});
  EXPECT_THROW(service.remove("ctrl+alt"), HotkeyError);
}

TEST_F(PortalWithoutBus, IsReportedOnceForASetAndTheLastRemovalDoesNotWait) {
  PortalHotkeyService service(recorder());
  for (const char* text : {"num add+num 3", "num enter+num 3", "F10", "F10"}) service.add(text, [] {}, false);
  ASSERT_TRUE(service.wait_until_settled(5.0));
  const std::string error = "[ERROR] Hotkeys unavailable: cannot connect to the session bus: No such file or directory";
  EXPECT_EQ(lines(), std::vector<std::string>{error});

  const auto start = std::chrono::steady_clock::now();
  for (const char* text : {"F10", "num add+num 3", "num enter+num 3"}) service.remove(text);
  service.remove("F10");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_THROW(service.remove("F10"), HotkeyError);

  // A new set is offered again, and fails again.
  service.add("F9", [] {}, false);
  ASSERT_TRUE(service.wait_until_settled(5.0));
  EXPECT_EQ(lines(), (std::vector<std::string>{error, error}));
}

}  // namespace
}  // namespace wendrel
