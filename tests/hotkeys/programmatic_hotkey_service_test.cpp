/*
 * Tests the programmatic hotkey service, whose press() delivers a key text as if its keys were
 * pressed. Log records each callback's name and thread under a mutex, since callbacks run on the
 * service's own thread. The checks right after each press show that press returns only once the
 * matching callbacks have run. The tests cover matching by key set, binding order, the delivering
 * thread, removal by exact text, parse errors, throwing callbacks and a callback that presses
 * again.
 */
#include "hotkeys/programmatic_hotkey_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/reporter.h"

namespace wendrel {
namespace {

// Records which callbacks ran, in order, and on which threads.
class Log {
 public:
  // Each callback appends its name and thread under mutex_. take() returns the names and clears
  // them, so each check sees only what ran since the last one, while threads() keeps growing.
  std::function<void()> callback(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex_);
      names_.push_back(name);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::thread::id> threads_;
};

class ProgrammaticService : public testing::Test {
 protected:
  ProgrammaticHotkeyService service;
  Log log;
};

// "NUM 3 + Num Add" holds the same keys in another order and case, so it fires alongside the first
// binding. Bindings with fewer keys (num add alone) or more keys (ctrl added) do not. Pressing
// F10, which has no binding, runs nothing and does not throw.
TEST_F(ProgrammaticService, RunsEveryCallbackOfTheSameKeysInBindingOrder) {
  service.add("num add+num 3", log.callback("first"), false);
  service.add("num add", log.callback("add alone"), false);
  service.add("NUM 3 + Num Add", log.callback("same keys, other text"), false);
  service.add("ctrl+num add+num 3", log.callback("more keys"), false);
  service.press("num add+num 3");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"first", "same keys, other text"}));
  service.press("num add");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"add alone"}));
  service.press("F10");
  EXPECT_TRUE(log.take().empty());
}

// Presses from the test thread and from a second thread must both be delivered on one other
// thread, the service's.
TEST_F(ProgrammaticService, RunsCallbacksOnItsOwnThreadNotThePressers) {
  service.add("F10", log.callback("stop"), false);
  service.press("F10");
  std::thread([&] { service.press("F10"); }).join();
  std::vector<std::thread::id> threads = log.threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
}

// With two registrations of one text, the first remove takes the earlier one, so only "b" still
// runs; a third remove finds none and throws.
TEST_F(ProgrammaticService, RemovesOneRegistrationOfTheExactTextPerCall) {
  service.add("num add+num 3", log.callback("a"), false);
  service.add("num add+num 3", log.callback("b"), false);
  service.remove("num add+num 3");
  service.press("num add+num 3");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"b"}));
  service.remove("num add+num 3");
  service.press("num add+num 3");
  EXPECT_TRUE(log.take().empty());
  EXPECT_THROW(service.remove("num add+num 3"), HotkeyError);
}

// Removal looks up the text as it was added, so the same keys in another order do not match, and
// the registration is left intact.
TEST_F(ProgrammaticService, RemoveNeedsTheTextAsAddedNotJustTheSameKeys) {
  service.add("num add+num 3", log.callback("a"), false);
  EXPECT_THROW(service.remove("num 3+num add"), HotkeyError);
  EXPECT_THROW(service.remove("F10"), HotkeyError);
  service.press("num add+num 3");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a"}));
}

// press and remove parse their text too, so an unparsable one throws instead of being treated as
// not found.
TEST_F(ProgrammaticService, RejectsTextsItCannotParse) {
  EXPECT_THROW(service.add("num plus+num 3", log.callback("a"), false), HotkeyError);
  EXPECT_THROW(service.add("", log.callback("a"), false), HotkeyError);
  EXPECT_THROW(service.press("num plus"), HotkeyError);
  EXPECT_THROW(service.remove("num plus+num 3"), HotkeyError);
}

// Each callback's exception is caught on its own: a std::exception is reported with its message
// and anything else as "unknown error". The callbacks after it still run on the same press, and
// the second press repeats the whole pattern.
TEST_F(ProgrammaticService, ACallbackThatThrowsIsReportedAndDeliveryGoesOn) {
  Reporter reporter;
  service.report_to(reporter);
  service.add("F10", [] { throw std::runtime_error("slot 3 is busy"); }, false);
  service.add("F10", log.callback("after the failure"), false);
  service.add("F10", [] { throw 42; }, false);
  service.press("F10");
  service.press("F10");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"after the failure", "after the failure"}));
  EXPECT_EQ(reporter.take_all(),
            (std::vector<std::string>{"[ERROR] Hotkey callback failed: slot 3 is busy",
                                      "[ERROR] Hotkey callback failed: unknown error",
                                      "[ERROR] Hotkey callback failed: slot 3 is busy",
                                      "[ERROR] Hotkey callback failed: unknown error"}));
}

// The F10 callback calls press on the service's own thread, and the nested delivery must run, not
// block on the outer one.
TEST_F(ProgrammaticService, ACallbackMayPressAnotherHotkeyWithoutDeadlock) {
  service.add("F11", log.callback("inner"), false);
  service.add("F10", [&] { service.press("F11"); }, false);
  service.press("F10");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"inner"}));
}

}  // namespace
}  // namespace wendrel
