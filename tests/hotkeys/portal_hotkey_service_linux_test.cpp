/*
 * Tests the desktop-portal hotkey service in two settings: a session bus address that leads to no
 * socket, and a private bus running a test portal whose call log is read back as JSON.
 * SessionBusTest swaps DBUS_SESSION_BUS_ADDRESS for one test and restores it in TearDown. It also
 * gathers the service's report lines under a mutex, because the service reports from its own
 * thread. The tests pin down when the service talks to the bus. Adds settle into one CreateSession
 * and one BindShortcuts. A removal that changes the set of ids closes the session and binds the
 * rest in a new one.
 */
#include "hotkeys/portal_hotkey_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/private_portal_bus.h"

namespace wendrel {
namespace {

using nlohmann::json;

// Points the session bus address at `address` for one test.
class SessionBusTest : public ::testing::Test {
 protected:
  void use_bus(const std::string& address) {
    // Keeps the value found before the test; when the variable was unset, saved_ stays empty and
    // TearDown unsets it instead of leaving the test address behind.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The returned Report may run on the service's thread, so each line is appended under mutex_,
  // and lines() hands back a copy taken under the same lock.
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

// The service on a session bus that is not there.
class PortalWithoutBus : public SessionBusTest {
 protected:
  // A unix socket path that does not exist, so the connection attempt fails with the "No such file
  // or directory" text expected below.
  void SetUp() override { use_bus("unix:path=/nonexistent/wendrel-test-bus"); }
};

// Constructing and destroying a service that never gets a hotkey must report nothing, which shows
// it does not try the bus until there is something to bind.
TEST_F(PortalWithoutBus, ConstructionTouchesNoBus) {
  { PortalHotkeyService service(recorder()); }
  EXPECT_TRUE(lines().empty());
}

// Texts that do not parse throw at add with no report, whether or not suppression is asked for.
TEST_F(PortalWithoutBus, TextsThePortalCannotTakeAreRefusedAtAdd) {
  PortalHotkeyService service(recorder());
  EXPECT_THROW(service.add("num plus+num 3", [] {}, false), HotkeyError);
  EXPECT_THROW(service.add("num add+num 3", [] {}, true), HotkeyError);
  EXPECT_TRUE(lines().empty());
  // "ctrl+alt" parses but has no portal trigger, so add reports a warning and then throws; remove
  // then finds no registration for it and throws too.
  EXPECT_THROW(service.add_labelled("ctrl+alt", {"capture_3", "Capture"}, [] {}, false), HotkeyError);
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN] Hotkey 'ctrl+alt' cannot be offered to the desktop portal - skipped"});
  EXPECT_THROW(service.remove("ctrl+alt"), HotkeyError);
}

// Four adds, one of them a duplicate F10, settle into one connection attempt, so the failure is
// reported once for the set rather than once per hotkey.
TEST_F(PortalWithoutBus, IsReportedOnceForASetAndTheLastRemovalDoesNotWait) {
  PortalHotkeyService service(recorder());
  for (const char* text : {"num add+num 3", "num enter+num 3", "F10", "F10"}) service.add(text, [] {}, false);
  ASSERT_TRUE(service.wait_until_settled(5.0));
  const std::string error = "[ERROR] Hotkeys unavailable: cannot connect to the session bus: No such file or directory";
  EXPECT_EQ(lines(), std::vector<std::string>{error});

  // Removing every registration, both F10 copies included, must not wait on the failed connection;
  // each remove takes one registration, so the third F10 removal throws.
  const auto start = std::chrono::steady_clock::now();
  for (const char* text : {"F10", "num add+num 3", "num enter+num 3"}) service.remove(text);
  service.remove("F10");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_THROW(service.remove("F10"), HotkeyError);

  // A new set is offered again, and fails again.
  service.add("F9", [] {}, false);
  ASSERT_TRUE(service.wait_until_settled(5.0));
  // The new set makes a second attempt, so the same error line now appears twice.
  EXPECT_EQ(lines(), (std::vector<std::string>{error, error}));
}

// The service against the test portal on a private bus; the engine's use of it is tested in
// tests/py/test_portal_hotkeys.py.
class PortalOnPrivateBus : public SessionBusTest {
 protected:
  void SetUp() override {
    // Skips where the private bus cannot be started; otherwise the service is pointed at it.
    if (!bus_.available()) GTEST_SKIP() << "needs .venv (scripts/setup.sh) and dbus-daemon";
    use_bus(bus_.address());
  }
  // control("Log") returns the test portal's record of calls as JSON text; calls() keeps only the
  // method names, in order.
  json log() { return json::parse(bus_.control("Log")); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const json& c : log()) out.push_back(c["call"]);
    return out;
  }

  testing::PrivatePortalBus bus_;
};

// Four adds give three ids. capture_3 is used twice with different descriptions, and the first
// description is the one bound. F10 has no label, so its id is "f10" and its text is its
// description. Shortcuts are bound in the order each id first appears, and the report counts ids:
// 3 of 3.
TEST_F(PortalOnPrivateBus, AddsThatSettleTogetherAreOneBindAndSharedIdsOneShortcut) {
  PortalHotkeyService service(recorder());
  service.add_labelled("num add+num 3", {"capture_3", "Capture into slot 3"}, [] {}, false);
  service.add_labelled("num enter+num 3", {"play_3", "Play slot 3"}, [] {}, false);
  service.add_labelled("ctrl+alt+num 3", {"capture_3", "Another description"}, [] {}, false);
  service.add("F10", [] {}, false);
  ASSERT_TRUE(service.wait_until_settled(10.0));
  const json l = log();
  ASSERT_EQ(calls(), (std::vector<std::string>{"CreateSession", "BindShortcuts"}));
  // BindShortcuts must name the session that CreateSession created.
  EXPECT_EQ(l[1]["session"], l[0]["session"]);
  EXPECT_EQ(l[1]["shortcuts"], json::parse(R"([
    ["capture_3", {"description": "Capture into slot 3", "preferred_trigger": "KP_Add+KP_3"}],
    ["play_3", {"description": "Play slot 3", "preferred_trigger": "KP_Enter+KP_3"}],
    ["f10", {"description": "F10", "preferred_trigger": "F10"}]])"));
  EXPECT_EQ(lines(), std::vector<std::string>{"[OK] Hotkeys bound by the desktop portal: 3 of 3"});
}

// Two registrations share capture_3, so one activation of it runs both callbacks in add order and
// not capture_4's. An id the service never bound ("not_ours") runs nothing, though the portal's
// control reply is the same.
TEST_F(PortalOnPrivateBus, ActivatedRunsEveryCallbackOfTheIdInOrderOnTheServiceThread) {
  PortalHotkeyService service(recorder());
  std::mutex mutex;
  std::vector<std::string> ran;
  std::thread::id test_thread = std::this_thread::get_id();
  bool on_test_thread = false;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what);
      // Latches true if any callback runs on the test thread; the final expectation requires
      // delivery on another thread.
      on_test_thread = on_test_thread || std::this_thread::get_id() == test_thread;
    };
  };
  service.add_labelled("num add+num 3", {"capture_3", "Capture"}, note("first"), false);
  service.add_labelled("num add+num 4", {"capture_4", "Capture"}, note("other"), false);
  service.add_labelled("num add+num 3", {"capture_3", "Capture"}, note("second"), false);
  ASSERT_TRUE(service.wait_until_settled(10.0));
  EXPECT_EQ(bus_.control("Activate", {"not_ours", "uint32:1"}), "boolean true");
  EXPECT_EQ(bus_.control("Activate", {"capture_3", "uint32:1"}), "boolean true");
  // Activation arrives asynchronously, so the test polls until two callbacks have run before
  // comparing.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() >= 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(on_test_thread);
}

TEST_F(PortalOnPrivateBus, ARemovalRebindsTheRestInANewSessionAndDestructionClosesIt) {
  {
    PortalHotkeyService service(recorder());
    service.add_labelled("num add+num 3", {"capture_3", "Capture"}, [] {}, false);
    service.add_labelled("num add+num 3", {"capture_3", "Capture"}, [] {}, false);
    service.add_labelled("F10", {"stop", "Stop"}, [] {}, false);
    ASSERT_TRUE(service.wait_until_settled(10.0));

    // One of two registrations of capture_3: the desktop sees no change.
    service.remove("num add+num 3");
    ASSERT_TRUE(service.wait_until_settled(10.0));
    // Removing one of the two capture_3 registrations leaves the set of ids unchanged, so no bus
    // call follows.
    EXPECT_EQ(calls(), (std::vector<std::string>{"CreateSession", "BindShortcuts"}));

    // Dropping F10 removes the stop id. The service closes the first session and binds only
    // capture_3 in a new one.
    service.remove("F10");
    ASSERT_TRUE(service.wait_until_settled(10.0));
    const json l = log();
    ASSERT_EQ(calls(), (std::vector<std::string>{"CreateSession", "BindShortcuts", "Close", "CreateSession",
                                                  "BindShortcuts"}));
    EXPECT_EQ(l[2]["session"], l[0]["session"]);
    EXPECT_NE(l[3]["session"], l[0]["session"]);
    EXPECT_EQ(l[4]["shortcuts"].size(), 1u);
    EXPECT_EQ(l[4]["shortcuts"][0][0], "capture_3");
  }
  // Leaving the scope destroys the service, which adds exactly one more call: Close of the second
  // session.
  const json l = log();
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[5], (json{{"call", "Close"}, {"session", l[3]["session"]}}));
}

TEST_F(PortalOnPrivateBus, RemovingTheLastHotkeyClosesTheSessionBeforeItReturns) {
  PortalHotkeyService service(recorder());
  service.add("F10", [] {}, false);
  ASSERT_TRUE(service.wait_until_settled(10.0));
  // The log is read right after remove returns, without settling, so the Close for the last hotkey
  // happens inside remove.
  service.remove("F10");
  EXPECT_EQ(calls(), (std::vector<std::string>{"CreateSession", "BindShortcuts", "Close"}));
}

}  // namespace
}  // namespace wendrel
