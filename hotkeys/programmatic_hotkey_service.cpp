#include "hotkeys/programmatic_hotkey_service.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrel {

struct ProgrammaticHotkeyService::Impl {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void()>>> bindings;
};

ProgrammaticHotkeyService::ProgrammaticHotkeyService() : impl_(std::make_unique<Impl>()) {}
ProgrammaticHotkeyService::~ProgrammaticHotkeyService() = default;

void ProgrammaticHotkeyService::add(const std::string& text, std::function<void()> callback, bool) {
  if (text.empty()) throw HotkeyError("empty hotkey text");
  std::lock_guard lock(impl_->mutex);
  impl_->bindings.emplace_back(text, std::move(callback));
}

void ProgrammaticHotkeyService::remove(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->bindings.begin(); it != impl_->bindings.end(); ++it) {
    if (it->first == text) {
      impl_->bindings.erase(it);
      return;
    }
  }
  throw HotkeyError("hotkey not bound: " + text);
}

void ProgrammaticHotkeyService::press(const std::string& text) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [t, cb] : impl_->bindings)
      if (t == text) callbacks.push_back(cb);
  }
  for (auto& cb : callbacks) cb();
}

}  // namespace wendrel
