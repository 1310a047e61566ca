#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/reporter.h"

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// A hotkey service that is made only when hotkeys are first bound, so that a host without a
// display or a keyboard service can still load the engine and use everything else. Until the
// real service has started, adding tries to start it and fails with the reason; removing fails
// as for a text the service does not hold.
//
// Making the service talks to a display server or the session bus, which may be stopped (not
// gone) and then never answer: the making runs on a thread of its own, and start() waits for it
// at most `wait`. Past that it says so; the making goes on, a later start() shares it rather than
// begin another, and its outcome is reported with a line when nobody waits for it any more.
class DeferredHotkeyService : public HotkeyService {
 public:
  // `make` builds the real service, or throws (any std::exception) with the reason it cannot.
  // `silent` says what keeps the making waiting ("the X display ':0' does not answer").
  // Half a second: a binding pass also pauses 0.2 s, and the host's call must end within one.
  explicit DeferredHotkeyService(std::function<std::shared_ptr<HotkeyService>()> make, std::string silent = "",
                                 double wait = 0.5);

  std::string start() override;
  void add(const std::string& text, std::function<void()> callback, bool suppress) override;
  void add_labelled(const std::string& text, const HotkeyLabel& label, std::function<void()> callback,
                    bool suppress) override;
  void remove(const std::string& text) override;
  std::string failure() const override;
  std::string await_binding(double seconds) override;
  void report_to(Reporter& reporter) noexcept override;

  // The real service once it has started, else null.
  std::shared_ptr<HotkeyService> started() const;

 private:
  struct Making;

  std::shared_ptr<HotkeyService> started_or_throw();
  // Takes the outcome of a making. Precondition: mutex_ is held.
  std::string take(Making& making);

  std::function<std::shared_ptr<HotkeyService>()> make_;
  const std::string silent_;
  const double wait_;
  mutable std::mutex mutex_;
  std::shared_ptr<HotkeyService> service_;
  std::shared_ptr<Making> making_;  // under way, or ended and not yet taken
  Reporter* reporter_ = nullptr;
};

}  // namespace wendrel
