#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// Global hotkeys through the desktop's GlobalShortcuts portal on the session bus, the way a
// Wayland desktop offers them: each hotkey becomes a named shortcut with a description and a
// preferred trigger, the user confirms or changes its keys in the desktop's settings, and the
// portal says which shortcut fired. The callbacks of a shortcut run, in the order they were
// added, on the service's callback thread.
//
// Talking to the portal happens on a thread of the service, after the adds and removes have
// settled (see portal_hotkey_service_linux.cpp); a portal that is missing or refuses is reported
// as "[ERROR] Hotkeys unavailable: <reason>" and the hotkeys stay dead until the next change.
class PortalHotkeyService : public HotkeyService {
 public:
  using Report = std::function<void(const std::string&)>;

  // Touches no bus yet: construction cannot fail for a missing portal. Its lines go to `report`,
  // or, without one, to the reporter the service is given (report_to).
  PortalHotkeyService();
  explicit PortalHotkeyService(Report report);
  // Closes the session and stops the thread; waits at most for one portal call to time out.
  ~PortalHotkeyService() override;
  PortalHotkeyService(const PortalHotkeyService&) = delete;
  PortalHotkeyService& operator=(const PortalHotkeyService&) = delete;

  // The shortcut id is made from the text (portal_shortcut_id), the description is the text.
  void add(const std::string& text, std::function<void()> callback, bool suppress) override;
  // Throws HotkeyError for a text that cannot be parsed, and, after reporting "[WARN] Hotkey
  // '<text>' cannot be offered to the desktop portal - skipped", for one that no trigger can
  // express. Registrations that share an id are one shortcut.
  void add_labelled(const std::string& text, const HotkeyLabel& label, std::function<void()> callback,
                    bool suppress) override;
  // Removes the oldest registration of the text. When none is left, returns once the session is
  // closed (or after a quarter second: a bus that does not answer must not hold the host's
  // shutdown), so that a shutdown followed by the exit still ends it.
  void remove(const std::string& text) override;

  // "" once the thread has connected, opened the session and handed the desktop the whole set
  // (its confirmation by the user may come later); else why it could not, or that the session
  // bus did not answer in time. The thread goes on meanwhile, and reports what it finds later
  // itself once nobody waits for it.
  std::string await_binding(double seconds) override;

  // Waits until the thread has acted on every add and remove so far, for tests. False on timeout.
  bool wait_until_settled(double timeout_seconds);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True when the session bus has a desktop portal that offers GlobalShortcuts. Asks once, with a
// timeout of a few seconds (the portal may be started on demand).
bool session_bus_offers_global_shortcuts();

}  // namespace wendrel
