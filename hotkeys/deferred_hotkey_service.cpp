#include "hotkeys/deferred_hotkey_service.h"

#include <exception>
#include <utility>

namespace wendrel {

DeferredHotkeyService::DeferredHotkeyService(std::function<std::shared_ptr<HotkeyService>()> make)
    : make_(std::move(make)) {}

std::string DeferredHotkeyService::start() {
  std::lock_guard lock(mutex_);
  if (service_) return {};
  try {
    auto service = make_();
    if (!service) return "no hotkey service";
    if (reporter_) service->report_to(*reporter_);
    service_ = std::move(service);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::shared_ptr<HotkeyService> DeferredHotkeyService::started_or_throw() {
  if (std::string reason = start(); !reason.empty()) throw HotkeyError(reason);
  return started();
}

std::shared_ptr<HotkeyService> DeferredHotkeyService::started() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void DeferredHotkeyService::add(const std::string& text, std::function<void()> callback, bool suppress) {
  started_or_throw()->add(text, std::move(callback), suppress);
}

void DeferredHotkeyService::add_labelled(const std::string& text, const HotkeyLabel& label,
                                         std::function<void()> callback, bool suppress) {
  started_or_throw()->add_labelled(text, label, std::move(callback), suppress);
}

void DeferredHotkeyService::remove(const std::string& text) {
  auto service = started();
  if (!service) throw HotkeyError("hotkey '" + text + "' is not bound: the hotkey service has not started");
  service->remove(text);
}

std::string DeferredHotkeyService::failure() const {
  auto service = started();
  return service ? service->failure() : std::string();
}

void DeferredHotkeyService::report_to(Reporter& reporter) noexcept {
  std::lock_guard lock(mutex_);
  reporter_ = &reporter;
  if (service_) service_->report_to(reporter);
}

}  // namespace wendrel
