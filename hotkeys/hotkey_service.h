#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/reporter.h"

namespace wendrel {

class HotkeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a service reports what goes wrong on its own threads (a callback that threw, a lost
// display): the reporter it was given, or standard error until it has one.
class ServiceReports {
 public:
  void report_to(Reporter* reporter) noexcept { reporter_.store(reporter, std::memory_order_release); }
  void line(const std::string& text) noexcept;

 private:
  std::atomic<Reporter*> reporter_{nullptr};
};

// What a hotkey does, for a service that shows the hotkeys to the user (the desktop's shortcut
// settings): an id that stays the same from run to run, and a description in plain words.
struct HotkeyLabel {
  std::string id;
  std::string description;
};

// A global keyboard hook. Callbacks run on a thread of the service, never inside an OS hook
// procedure; an exception thrown by a callback is reported and the service keeps delivering.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Throws HotkeyError when the text cannot be parsed into keys. With suppress false the
  // keys still reach the other applications.
  virtual void add(const std::string& text, std::function<void()> callback, bool suppress) = 0;
  // As add, with the label; a service that shows nothing to the user ignores it.
  virtual void add_labelled(const std::string& text, const HotkeyLabel&, std::function<void()> callback,
                            bool suppress) {
    add(text, std::move(callback), suppress);
  }
  // Throws HotkeyError for a text the service does not hold.
  virtual void remove(const std::string& text) = 0;
  // Empty while the service works; otherwise why it no longer delivers any hotkey (its display
  // is gone, say). Adding and removing still succeed then, but nothing fires any more.
  virtual std::string failure() const { return {}; }
  // Starts the service if it has not started yet: empty once it runs, otherwise why it cannot
  // (no display, say). A service that could not start is tried again at the next call.
  virtual std::string start() { return {}; }

  // Waits at most `seconds` until the service has taken the adds and removes so far as far as it
  // can without the user (a desktop that asks the user to confirm its keys answers later).
  // Returns "" when they are bound or on their way, else why they cannot be; a service that says
  // so here leaves the line to its caller. Services that bind at once return "" at once.
  virtual std::string await_binding(double seconds) {
    (void)seconds;
    return {};
  }

  // The reporter for the service's own lines; it must outlive the service's threads.
  virtual void report_to(Reporter& reporter) noexcept { reports_->report_to(&reporter); }

 protected:
  // Shared with the service's threads, which may outlive the service.
  const std::shared_ptr<ServiceReports>& reports() const { return reports_; }

 private:
  std::shared_ptr<ServiceReports> reports_ = std::make_shared<ServiceReports>();
};

}  // namespace wendrel
