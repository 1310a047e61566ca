#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hotkeys/hotkey_service.h"

namespace wendrel {

// A hotkey service that is made only when hotkeys are first bound, so that a host without a
// display or a keyboard service can still load the engine and use everything else. Until the
// real service has started, adding tries to start it and fails with the reason; removing fails
// as for a text the service does not hold.
class DeferredHotkeyService : public HotkeyService {
 public:
  // `make` builds the real service, or throws (any std::exception) with the reason it cannot.
  explicit DeferredHotkeyService(std::function<std::shared_ptr<HotkeyService>()> make);

  std::string start() override;
  void add(const std::string& text, std::function<void()> callback, bool suppress) override;
  void add_labelled(const std::string& text, const HotkeyLabel& label, std::function<void()> callback,
                    bool suppress) override;
  void remove(const std::string& text) override;
  std::string failure() const override;
  void report_to(Reporter& reporter) noexcept override;

  // The real service once it has started, else null.
  std::shared_ptr<HotkeyService> started() const;

 private:
  std::shared_ptr<HotkeyService> started_or_throw();

  std::function<std::shared_ptr<HotkeyService>()> make_;
  mutable std::mutex mutex_;
  std::shared_ptr<HotkeyService> service_;
  Reporter* reporter_ = nullptr;
};

}  // namespace wendrel
