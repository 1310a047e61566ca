/*
 * Tests the X11 hotkey service against an Xvfb server, with keys generated by xdotool or XTest.
 * The fixture starts one server per suite and skips when Xvfb or xdotool is missing. For each test
 * it opens a probe connection for the NumLock state and mapping changes, creates a service, and
 * binds an F12 sentinel. The service matches events in order on one thread, so once the sentinel
 * fires, every earlier key has been matched. That lets tests assert that a hotkey did not fire.
 * FocusedWindow is a second client holding the focus, which shows that keys still reach other
 * applications. Separate tests cover losing the server and failing to start.
 */
#include "hotkeys/x11_hotkey_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

// After the test framework: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/reporter.h"
#include "tests/hotkeys/xvfb_server.h"

namespace wendrel {
namespace {

using testing_x11::XvfbServer;
// Upper bound for every wait here; a wait that succeeds returns as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(10);

// Counts callback runs and notifies under the lock, so wait_for wakes once the count reaches n, or
// gives false after kPatience.
class Counter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Deleter that lets unique_ptr close a display connection when it goes out of scope.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Another X client with the input focus: it must go on receiving every key.
class FocusedWindow {
 public:
  // Waits for MapNotify because focus can only be given to a mapped window; XSync sends the focus
  // change to the server before the constructor returns.
  explicit FocusedWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    window_ = XCreateSimpleWindow(d_.get(), DefaultRootWindow(d_.get()), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d_.get(), window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d_.get(), window_);
    XEvent e;
    do XNextEvent(d_.get(), &e);
    while (e.type != MapNotify);
    XSetInputFocus(d_.get(), window_, RevertToPointerRoot, CurrentTime);
    XSync(d_.get(), False);
  }

  // Key presses of the keysym that reached the window until its release did.
  int presses_until_release(KeySym sym) {
    KeyCode code = XKeysymToKeycode(d_.get(), sym);
    int presses = 0;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // With nothing queued, waits up to 50 ms on the connection's socket, so the loop neither
      // spins nor sleeps far past the deadline.
      if (!XPending(d_.get())) {
        pollfd p{ConnectionNumber(d_.get()), POLLIN, 0};
        poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d_.get(), &e);
      if (e.type == KeyPress && e.xkey.keycode == code) ++presses;
      // A release directly followed by a press of the same time is the server's auto-repeat.
      if (e.type == KeyRelease && e.xkey.keycode == code) {
        if (XPending(d_.get())) {
          XEvent next;
          XPeekEvent(d_.get(), &next);
          // Skipping this release keeps the count going across repeats, so a held key reports
          // every repeated press and only a real release ends it.
          if (next.type == KeyPress && next.xkey.keycode == code && next.xkey.time == e.xkey.time) continue;
        }
        // Ends at the first release that is not an auto-repeat; on timeout the presses counted so
        // far are returned.
        return presses;
      }
    }
    return presses;
  }

 private:
  std::unique_ptr<Display, DisplayCloser> d_;
  Window window_ = 0;
};

class X11Service : public testing::Test {
 protected:
  // One Xvfb server serves the whole suite; display() is empty when it could not be started.
  static void SetUpTestSuite() { server_ = std::make_unique<XvfbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    if (!XvfbServer::xdotool_installed()) GTEST_SKIP() << "xdotool is not installed";
    probe_.reset(XOpenDisplay(server_->display().c_str()));
    ASSERT_TRUE(probe_);
    // Each test gets a new service on the shared display, so bindings never carry over between
    // tests.
    service_ = std::make_unique<X11HotkeyService>(server_->display());
    // Events are delivered in order on one thread, so once a later sentinel key has been seen,
    // every earlier key has been matched.
    service_->add("F12", sentinel_.callback(), false);
  }

  // xdotool's "key" presses the listed keys together and releases them, so "KP_Add+KP_3" is one
  // chord.
  void press(const std::string& keys) { ASSERT_TRUE(server_->xdotool("key " + keys)) << keys; }

  void wait_until_earlier_keys_were_matched() {
    // The count is read before pressing, so an earlier sentinel run is not mistaken for this one.
    int seen = sentinel_.count();
    press("F12");
    ASSERT_TRUE(sentinel_.wait_for(seen + 1));
  }

  bool numlock_on() {
    XkbStateRec state;
    XkbGetState(probe_.get(), XkbUseCoreKbd, &state);
    // Looks up which modifier bit carries Num_Lock on this server and tests it among the locked
    // modifiers.
    return (state.locked_mods & XkbKeysymToModifiers(probe_.get(), XK_Num_Lock)) != 0;
  }

  void set_numlock(bool on) {
    // Presses Num_Lock only when the state differs, then asserts the state actually changed.
    if (numlock_on() != on) press("Num_Lock");
    ASSERT_EQ(numlock_on(), on);
  }

  static std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Display, DisplayCloser> probe_;
  std::unique_ptr<X11HotkeyService> service_;
  Counter sentinel_;
};

std::unique_ptr<XvfbServer> X11Service::server_;

struct PressCase {
  std::string binding;
  std::string xdotool_keys;
  bool numlock;
};

void PrintTo(const PressCase& c, std::ostream* os) {
  *os << c.binding << " by " << c.xdotool_keys << (c.numlock ? " with NumLock" : "");
}

class X11Press : public X11Service, public testing::WithParamInterface<PressCase> {};

// The hotkey fires on the first press and has not fired again by the time the sentinel is seen. It
// then fires again on a second press, so each press counts exactly once.
TEST_P(X11Press, RunsTheCallbackOncePerPress) {
  const PressCase& c = GetParam();
  Counter hits;
  service_->add(c.binding, hits.callback(), false);
  set_numlock(c.numlock);
  press(c.xdotool_keys);
  ASSERT_TRUE(hits.wait_for(1)) << "the hotkey did not fire";
  wait_until_earlier_keys_were_matched();
  EXPECT_EQ(hits.count(), 1);
  press(c.xdotool_keys);
  ASSERT_TRUE(hits.wait_for(2));
}

// With NumLock off, the keypad keys send navigation keysyms such as KP_Next, KP_Begin, KP_End,
// KP_Insert and KP_Delete, and these must still match the "num" bindings. Right- and left-hand
// modifiers must match ctrl and alt, and super must match windows.
INSTANTIATE_TEST_SUITE_P(
    Keys, X11Press,
    testing::Values(PressCase{"num add+num 3", "KP_Add+KP_3", false}, PressCase{"num add+num 3", "KP_Add+KP_3", true},
                    PressCase{"num add+num 3", "KP_Add+KP_Next", false},
                    PressCase{"num subtract+num 5", "KP_Subtract+KP_Begin", false},
                    PressCase{"num decimal+num 0", "KP_Delete+KP_Insert", false},
                    PressCase{"num decimal+num 0", "KP_Decimal+KP_0", true},
                    PressCase{"num enter+num 9", "KP_Enter+KP_9", true},
                    PressCase{"num divide+num 1", "KP_Divide+KP_End", false},
                    PressCase{"num multiply+num 7", "KP_Multiply+KP_7", true}, PressCase{"F10", "F10", false},
                    PressCase{"ctrl+alt+3", "ctrl+alt+3", false}, PressCase{"ctrl+alt+3", "Control_R+Alt_L+3", false},
                    PressCase{"shift+a", "shift+a", false}, PressCase{"windows+F1", "super+F1", false}));

// Keys pressed one after another are not a combination, and add with 4 is a different one, so
// nothing fires.
TEST_F(X11Service, DoesNotFireForAnIncompleteCombinationOrTheWrongOrder) {
  Counter hits;
  service_->add("num add+num 3", hits.callback(), false);
  press("KP_Add");
  press("KP_3");
  press("KP_Add+KP_4");
  wait_until_earlier_keys_were_matched();
  EXPECT_EQ(hits.count(), 0);
}

// A held key beyond the binding's keys does not stop the match.
TEST_F(X11Service, FiresWhenExtraKeysAreHeld) {
  Counter hits;
  service_->add("num add+num 3", hits.callback(), false);
  press("shift+KP_Add+KP_3");
  EXPECT_TRUE(hits.wait_for(1));
}

TEST_F(X11Service, AnotherClientStillReceivesTheKey) {
  FocusedWindow window(server_->display());
  Counter hits;
  service_->add("F10", hits.callback(), false);
  press("F10");
  // Exactly one F10 press reaches the focused client, so the service observes the key without
  // taking it away.
  EXPECT_EQ(window.presses_until_release(XK_F10), 1);
  EXPECT_TRUE(hits.wait_for(1));
}

TEST_F(X11Service, AHeldKeyFiresOnceThoughTheServerRepeatsIt) {
  FocusedWindow window(server_->display());
  Counter hits;
  service_->add("F10", hits.callback(), false);
  ASSERT_TRUE(server_->xdotool("keydown F10 sleep 1.2 keyup F10"));
  // A keydown held for 1.2 s makes the server auto-repeat; the assertion shows the repeats really
  // reached clients before checking that the hotkey counted one press.
  ASSERT_GT(window.presses_until_release(XK_F10), 1) << "the server did not auto-repeat; the case is not shown";
  wait_until_earlier_keys_were_matched();
  EXPECT_EQ(hits.count(), 1);
}

TEST_F(X11Service, RemovalStopsDelivery) {
  Counter hits;
  service_->add("F10", hits.callback(), false);
  press("F10");
  ASSERT_TRUE(hits.wait_for(1));
  service_->remove("F10");
  press("F10");
  // The sentinel proves the F10 pressed after removal was processed and ignored; a second remove
  // then finds nothing and throws.
  wait_until_earlier_keys_were_matched();
  EXPECT_EQ(hits.count(), 1);
  EXPECT_THROW(service_->remove("F10"), HotkeyError);
}

// A keycode without keysyms, for a test that gives it one.
KeyCode unused_keycode(Display* d) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  // Scans from the highest keycode down and returns the first whose keysyms are all NoSymbol, or 0
  // when every keycode is mapped; the caller asserts against 0.
  for (int code = max_code; code >= min_code; --code) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per_code);
    bool unused = true;
    for (int i = 0; i < per_code; ++i) unused = unused && syms[i] == NoSymbol;
    XFree(syms);
    if (unused) return static_cast<KeyCode>(code);
  }
  return 0;
}

// F13 is given to a spare keycode only after the hotkey is added, so the fake press matches only
// if the service follows mapping changes. The mapping is cleared afterwards so the shared server
// is left as it was.
TEST_F(X11Service, FollowsAChangeOfTheKeyboardMapping) {
  Display* d = probe_.get();
  KeyCode code = unused_keycode(d);
  ASSERT_NE(code, 0);
  Counter hits;
  service_->add("F13", hits.callback(), false);
  KeySym f13 = XK_F13;
  XChangeKeyboardMapping(d, code, 1, &f13, 1);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(hits.wait_for(1));
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, code, 1, &none, 1);
  XSync(d, False);
}

TEST_F(X11Service, RefusesToSuppressKeysAndRejectsBadTexts) {
  Counter hits;
  // Asking for suppression is refused with a message naming X11, and an unknown key name is
  // rejected.
  EXPECT_THAT([&] { service_->add("F10", hits.callback(), true); },
              testing::ThrowsMessage<HotkeyError>(testing::HasSubstr("suppressing keys is not supported on X11")));
  EXPECT_THROW(service_->add("num plus", hits.callback(), false), HotkeyError);
}

// The service is destroyed right after a press, possibly while that event is still in flight, and
// must stop without hanging. A new service on the same display must then work; the count is read
// first because the earlier press may or may not have counted.
TEST_F(X11Service, StopsCleanlyWhileKeysArrive) {
  Counter hits;
  service_->add("F10", hits.callback(), false);
  press("F10");
  service_.reset();
  service_ = std::make_unique<X11HotkeyService>(server_->display());
  service_->add("F10", hits.callback(), false);
  int before = hits.count();
  press("F10");
  EXPECT_TRUE(hits.wait_for(before + 1));
}

TEST(X11ServiceLifetime, TheProcessSurvivesTheServerGoingAway) {
  // Uses its own server instead of the shared one, because the server is shut down mid-test.
  auto server = std::make_unique<XvfbServer>();
  if (server->display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Reporter reporter;
  auto service = std::make_unique<X11HotkeyService>(server->display());
  service->report_to(reporter);
  std::string display = server->display();
  service->add("F10", [] {}, false);
  server.reset();
  // After the server goes away, the service reports one error naming the display; a later add and
  // the service's destruction must not take the process down.
  reporter.wait_for_lines(10.0);
  EXPECT_EQ(reporter.take_all(),
            std::vector<std::string>{"[ERROR] Hotkey service stopped: lost the X display '" + display + "'"});
  service->add("F11", [] {}, false);
  service.reset();
}

TEST(X11ServiceStart, FailsClearlyWithoutAServer) {
  // No server listens on this display, so construction throws a HotkeyError that names it.
  EXPECT_THAT([] { X11HotkeyService service(":987654"); },
              testing::ThrowsMessage<HotkeyError>(testing::HasSubstr("cannot connect to X display ':987654'")));
}

TEST(X11ServiceStart, FailsClearlyWithoutRecord) {
  // Starts Xvfb with the RECORD extension disabled; the service cannot start without it and says
  // so.
  XvfbServer server({"-extension", "RECORD"});
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  EXPECT_THAT([&] { X11HotkeyService service(server.display()); },
              testing::ThrowsMessage<HotkeyError>(testing::HasSubstr("no RECORD extension")));
}

}  // namespace
}  // namespace wendrel
